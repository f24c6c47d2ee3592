// Start-up, hardware faults, the bus going away, and sender authorisation.
#include <unistd.h>

#include <fstream>

#include "wrenlink_fixture.h"

namespace wrenlink_test {
namespace {

// The answer to an SMS request, compared to the byte. A refused sender gets the same text, so it
// says nothing about whether the command was obeyed.
const char *const ACK = "{\n\t\"status\": \"Request is being processed!\"\n}\n";

using Lifecycle = WrenlinkTest;

TEST_F(Lifecycle, RegistersBothObjectsInOrderAndExitsCleanlyOnTerm) {
  start_daemon();
  std::string out = daemon_->out();
  size_t dio = out.find("Add 'ubus_dio_obj' to ubus @");
  size_t gpio = out.find("Add 'gpio' to ubus @");
  ASSERT_NE(dio, std::string::npos);
  EXPECT_LT(dio, gpio);
  // Position 0 means that this line opens the log, ahead of anything about the bus.
  EXPECT_EQ(out.find("No configuration file: SMS control is open to every sender.\n"), 0u);
  // The lines must have been taken before the stop, or finding the output unused afterwards would
  // prove nothing.
  wait_lines_requested();
  EXPECT_EQ(stop_daemon(SIGTERM), 0);
  EXPECT_FALSE(sim_.line(DO_LINE).used);
}

// With no bus at the start the daemon gives up with status 1. A bus lost later is waited for
// instead, as the reconnect test shows.
TEST_F(Lifecycle, WithoutBusDaemonItSaysSoAndFails) {
  stop_bus();
  start_daemon({}, false);
  EXPECT_EQ(daemon_->wait_exit(), 1);
  EXPECT_NE(daemon_->out().find("Fail to connect to ubusd!\n"), std::string::npos);
  EXPECT_EQ(daemon_->out().find("Add '"), std::string::npos);
  EXPECT_FALSE(sim_.line(DO_LINE).used) << "lines released";
}

// One fault and what is left working under it. prepare is a plain function pointer, so the lambdas
// in the table may not capture anything.
struct hardware_case {
  const char *name;
  void (*prepare)(gpiosim::control &);
  const char *err_line;
  bool output_works;
  int di_value;  // as "gpio" "status" settles
};

// GoogleTest finds this by argument type and prints the case's name in place of the struct's raw
// bytes.
void PrintTo(const hardware_case &c, std::ostream *os) { *os << c.name; }

// WrenlinkTest already is a test fixture, so the parameter comes from WithParamInterface;
// TestWithParam would bring in a second Test base.
class Hardware : public WrenlinkTest, public ::testing::WithParamInterface<hardware_case> {};

TEST_P(Hardware, ReportsTheFailureAndServesWhatItHas) {
  const hardware_case &c = GetParam();
  c.prepare(sim_);
  start_daemon();
  ASSERT_NE(daemon_->wait_err(c.err_line), std::string::npos) << daemon_->err();
  // The branch for a missing output reads the status just once, so an expected 1 has to have
  // settled before that.
  if (c.di_value) {
    ASSERT_TRUE(status_becomes(c.di_value, 0));
  }
  sms("DO 1");
  if (c.output_works) {
    EXPECT_EQ(only_spool_content(), "To: +100\n\nDO Value 1 Set Successfully");
    EXPECT_TRUE(status_becomes(c.di_value, 1));
  } else {
    EXPECT_EQ(only_spool_content(), "To: +100\n\nError: GPIO Hardware Not Active");
    EXPECT_NE(daemon_->out().find("SET_DIO: pin='DO', value=1 [ERROR] GPIO Output not initialized\n"),
              std::string::npos);
    EXPECT_EQ(gpio_status(), std::make_pair(c.di_value, 0));
  }
  EXPECT_EQ(stop_daemon(SIGTERM), 0);
}

// The case names become part of the test names, so they must be unique and hold no spaces or
// punctuation.
INSTANTIATE_TEST_SUITE_P(
    Cases, Hardware,
    ::testing::Values(hardware_case{"NoChip", [](gpiosim::control &s) { s.remove_chip(); },
                                    "Failed to open gpiochip0: No such file or directory\n", false, 0},
                      hardware_case{"OutputHeld", [](gpiosim::control &s) { s.hold(DO_LINE, "other"); },
                                    "Failed to request output line on chip0: Device or resource busy\n", false, 1},
                      hardware_case{"ThreeLines",
                                    [](gpiosim::control &s) {
                                      // Three lines have the offsets 0 to 2. The default output,
                                      // 2, still exists and the default input, 3, does not, so
                                      // this case alone keeps a working output.
                                      gpiosim::chip_config three;
                                      three.lines = 3;
                                      s.create_chip(three);
                                    },
                                    "Failed to get input line on chip1: Invalid argument\n", true, 0}),
    [](const auto &info) { return std::string(info.param.name); });

TEST_F(Lifecycle, ComesBackAfterTheBusDaemonRestartsAndKeepsPendingToggles) {
  start_daemon();
  wait_lines_requested();
  // The toggle is due in 4 s, so it is pending when the bus goes away.
  sms("DO 1 4");
  size_t from = daemon_->out().size();
  stop_bus();
  ASSERT_NE(daemon_->wait_out("Lost connection to ubusd, reconnecting.\n", from), std::string::npos) << daemon_->out();
  start_bus();
  size_t back = daemon_->wait_out("Reconnected to ubusd.\n", from);
  ASSERT_NE(back, std::string::npos) << daemon_->out();
  // Searched from the reconnect onwards, because the same line was already logged at the first
  // start.
  ASSERT_NE(daemon_->wait_out("Add 'gpio' to ubus @", back), std::string::npos);
  // Searched from the start of the log, since the toggle may fire before the bus is back.
  EXPECT_NE(daemon_->wait_out("Toggled value: 0\n", 0, 30s), std::string::npos) << daemon_->out();
  EXPECT_TRUE(status_becomes(1, 0));
  // The "DO 1 4" command leaves a reply of its own, and the check below expects a single file.
  clear_spool();
  EXPECT_EQ(sms("get dio status").out, ACK);
  EXPECT_EQ(only_spool_content(), "To: +100\n\nDIO STATUS DO: 0, DI: 1");
  EXPECT_EQ(stop_daemon(SIGTERM), 0);
}

// The bus is not started again, so the signal has to end the wait for it, and with the same status
// 0 as an ordinary stop.
TEST_F(Lifecycle, TermWhileWaitingForTheBusEndsIt) {
  start_daemon();
  size_t from = daemon_->out().size();
  stop_bus();
  ASSERT_NE(daemon_->wait_out("Lost connection to ubusd, reconnecting.\n", from), std::string::npos);
  EXPECT_EQ(stop_daemon(SIGTERM), 0);
}

class Senders : public WrenlinkTest {};

TEST_F(Senders, OnlyListedNumbersMayDriveTheOutput) {
  std::string path = write_config("# who may switch the pump\n+100\n+200 # backup phone\n");
  start_daemon({"-p", path});
  wait_lines_requested();
  EXPECT_EQ(daemon_->out().find("path: " + path + "\n"), 0u);

  EXPECT_EQ(sms("DO 1", "+999").out, ACK);
  EXPECT_TRUE(spool_files().empty());
  EXPECT_NE(daemon_->wait_out("Refused: sender '+999' is not authorised, command ignored\n"), std::string::npos);
  EXPECT_EQ(sms("DO 1", "+100,+999").out, ACK);
  EXPECT_TRUE(spool_files().empty()) << "one stranger in the list refuses the whole request";
  // Level 1 is the logical 0: neither refused request moved the output.
  EXPECT_EQ(sim_.line(DO_LINE).phys, 1);

  EXPECT_EQ(sms("DO 1", "+200").out, ACK);
  EXPECT_EQ(only_spool_content(), "To: +200\n\nDO Value 1 Set Successfully");
  EXPECT_EQ(sim_.line(DO_LINE).phys, 0);
  EXPECT_EQ(stop_daemon(SIGTERM), 0);
}

TEST_F(Senders, UnusableConfigurationStopsTheStart) {
  struct {
    std::string content;  // empty: the file does not exist
    const char *err;
  } cases[] = {
      {"", ": No such file or directory\n"},
      // Not a would-be number: not shown, as it could be a secret.
      {"+100\nnot-a-number\n", ":2: neither a sender number nor a known setting (line not shown"},
      {"+100\n+1x\n", ":2: malformed sender number (not shown"},
      {"+100\n+1 2\n", ":2: malformed sender number '+1 2'"},
      {"# nobody\n",
       ": no authorised sender number, password or 'open' (write 'commands off' to obey no SMS command)\n"},
  };
  for (auto &c : cases) {
    // An empty content picks a path that is never written, which gives the missing-file case.
    std::string path = c.content.empty() ? state_file_ + ".missing" : write_config(c.content);
    // Run to its end directly, as the program exits by itself here. The simulator is still loaded,
    // so that the check for an unused output line has something to look at.
    run_result r = test_support::run({env_or_die("WRENLINK_BIN"), "--path=" + path},
                                     {{"LD_PRELOAD", env_or_die("GPIOSIM_LIB")}, {"GPIOSIM_STATE", state_file_}});
    EXPECT_EQ(r.status, 1) << c.err;
    EXPECT_NE(r.err.find(c.err), std::string::npos) << r.err;
    // The path is all that reaches standard output, so the start stopped before any later step
    // logged something.
    EXPECT_EQ(r.out, "path: " + path + "\n");
    EXPECT_FALSE(sim_.line(DO_LINE).used);
  }
}

}  // namespace
}  // namespace wrenlink_test
