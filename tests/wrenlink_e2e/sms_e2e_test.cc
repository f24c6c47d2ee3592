// SMS commands through the bus, from the caller's JSON to the spool file and
// the simulated pins.
#include <gpiod.h>
#include <sys/stat.h>

#include <chrono>

#include "wrenlink_fixture.h"

namespace wrenlink_test {
namespace {

// Sends commands over the bus to a daemon without a settings file, which obeys every sender, and
// checks the answer to the caller, the spool file, the log and the simulated pins. SetUp starts
// the daemon and waits until it holds its lines, so each test begins with the output at logical 0.
// Both lines are active-low: logical 1 is level 0 on the pin. The reply is in the spool before the
// caller is answered, so it can be read right after sms(), while log lines may come later and are
// waited for.
const char *const ACK = "{\n\t\"status\": \"Request is being processed!\"\n}\n";

class Sms : public WrenlinkTest {
 protected:
  void SetUp() override {
    WrenlinkTest::SetUp();
    start_daemon();
    wait_lines_requested();
  }
};

TEST_F(Sms, SetWithoutTimeoutDrivesTheLowLevelAndRepliesToTheSender) {
  EXPECT_EQ(sim_.line(DO_LINE).phys, 1) << "active-low output starts at logical 0";
  size_t from = daemon_->out().size();
  run_result r = sms("DO 1");
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, ACK);
  EXPECT_EQ(only_spool_content(), "To: +100\n\nDO Value 1 Set Successfully");
  EXPECT_EQ(sim_.line(DO_LINE).phys, 0);
  auto line = sim_.line(DO_LINE);
  EXPECT_EQ(line.flags, GPIOD_LINE_REQUEST_FLAG_ACTIVE_LOW);
  // The line is requested with logical 0 as its first value, so taking it over does not switch the
  // output on.
  EXPECT_EQ(line.default_val, 0);

  std::string file = spool_files()[0];
  // This is the last piece logged for the message, written after the reply was spooled; waiting
  // for it makes the whole block available to the comparison below.
  size_t end = daemon_->wait_out(" (no timeout)\n", from);
  ASSERT_NE(end, std::string::npos) << daemon_->out();
  // The SET_DIO text has no newline of its own. Its timeout part is printed only after the
  // spooling, which is why the spooler's lines stand in the middle of it.
  EXPECT_EQ(daemon_->out().substr(from, end - from),
            "Receive msg from caller: MSG='DO 1'\n"
            "Phone Number='+100'\n"
            "SET_DIO: pin='DO', value=1Processing SMS for: +100\n"
            "Sending to: +100\n"
            "Created: /var/spool/sms/outgoing/" +
                file +
                "\n"
                " (no timeout)\n");
  // The status comes from a cache that the monitor refreshes, so it may follow the pin with a
  // delay and has to be polled. The arguments are DI, then DO.
  EXPECT_TRUE(status_becomes(1, 1));
}

TEST_F(Sms, TimedSetRevertsAfterTheTimeout) {
  run_result r = sms("DO 1 2");
  EXPECT_EQ(r.out, ACK);
  EXPECT_EQ(only_spool_content(), "To: +100\n\nDO Value 1 Set Successfully");
  ASSERT_NE(daemon_->wait_out(",toggle timeout=2\n"), std::string::npos);
  EXPECT_EQ(sim_.line(DO_LINE).phys, 0);
  // The toggle inverts the value found when the time is up, here 1 to 0. The 30 s are only a
  // generous limit for a timer of 2 s.
  size_t at = daemon_->wait_out("Toggling DO......\nCurrent value: 1\nToggled value: 0\n", 0, 30s);
  ASSERT_NE(at, std::string::npos) << daemon_->out();
  EXPECT_EQ(sim_.line(DO_LINE).phys, 1);
  EXPECT_TRUE(status_becomes(1, 0));
}

TEST_F(Sms, StatusReportComesFromTheCache) {
  sim_.set_drive(DI_LINE, 0);  // low level: logical 1
  // The reply is built from the cache, so the new input value must have arrived there before the
  // command is sent.
  ASSERT_TRUE(status_becomes(1, 0));
  run_result r = sms("get dio status");
  EXPECT_EQ(r.out, ACK);
  EXPECT_EQ(only_spool_content(), "To: +100\n\nDIO STATUS DO: 0, DI: 1");
  sim_.set_drive(DI_LINE, 1);
  EXPECT_TRUE(status_becomes(0, 0));
  EXPECT_NE(daemon_->out().find("GET_STATUS\n"), std::string::npos);
}

TEST_F(Sms, InvalidTextsAreAnsweredWithTheReason) {
  struct {
    const char *msg;
    const char *reply;
  } cases[] = {
      {"hello", "[ERROR] INVALID COMMAND: ERROR: Need at least 'DO 0' or 'DO 1' or 'get dio status'"},
      {"SET 1", "[ERROR] INVALID COMMAND: ERROR: Invalid command 'set'"},
      {"DO 3", "[ERROR] INVALID COMMAND: ERROR: Value must be 0 or 1, got '3'"},
      {"DO 1 -5", "[ERROR] INVALID COMMAND: ERROR: Timeout must be >= 0, got '-5'"},
  };
  for (auto &c : cases) {
    clear_spool();
    run_result r = sms(c.msg);
    EXPECT_EQ(r.status, 0) << c.msg;
    EXPECT_EQ(r.out, ACK) << c.msg;
    EXPECT_EQ(only_spool_content(), std::string("To: +100\n\n") + c.reply) << c.msg;
  }
  // One line for each case above, so the count has to change along with the table.
  EXPECT_EQ(test_support::count_occurrences(daemon_->out(), "Command is INVALID\n"), 4);
  EXPECT_EQ(sim_.line(DO_LINE).phys, 1) << "nothing was driven";
}

// The sender's own words come back in an error reply with each C0 control
// and DEL as '?': the reply stays GSM 7-bit and as long as it was.
TEST_F(Sms, ControlBytesInARepliedWordBecomeQuestionMarks) {
  struct {
    std::string msg;
    const char *reply;
  } cases[] = {
      {"SET\x1b[2J\x07 1", "[ERROR] INVALID COMMAND: ERROR: Invalid command 'set?[2j?'"},
      {"DO 2\x01\x7f",
       "[ERROR] INVALID COMMAND: ERROR: Value must be 0 or 1, got '2?"
       "?'"},
      {"DO 1 -5\x1f\x1b",
       "[ERROR] INVALID COMMAND: ERROR: Timeout must be >= 0, got '-5?"
       "?'"},
  };
  for (auto &c : cases) {
    clear_spool();
    EXPECT_EQ(sms(c.msg).status, 0);
    EXPECT_EQ(only_spool_content(), std::string("To: +100\n\n") + c.reply);
  }
}

TEST_F(Sms, MalformedRequestsAreRejectedWithoutReply) {
  struct {
    const char *json;
    const char *line;
  } cases[] = {
      {"{\"msg\":\"DO 1\"}", "Receive msg from caller: Missing msg or number fields\n"},
      {"{\"msg\":5,\"number\":\"+100\"}", "Receive msg from caller: Missing msg or number fields\n"},
      {"", "Failed to parse incoming data\n"},
  };
  for (auto &c : cases) {
    size_t from = daemon_->out().size();
    run_result r = call("ubus_dio_obj", "ubus_dio_method", c.json);
    EXPECT_EQ(r.status, 254) << c.json;  // invalid argument, as the client reports it to scripts
    EXPECT_NE(r.err.find("(Invalid argument)"), std::string::npos) << r.err;
    EXPECT_EQ(r.out, "") << c.json;
    ASSERT_NE(daemon_->wait_out(c.line, from), std::string::npos) << c.json << "\n" << daemon_->out();
  }
  EXPECT_TRUE(spool_files().empty());
}

TEST_F(Sms, EveryRecipientGetsAFileBeforeTheCallerIsAnswered) {
  auto start = std::chrono::steady_clock::now();
  run_result r = sms("DO 0", "+100,+200");
  auto took = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(r.out, ACK);
  // With two recipients the caller waits at least 4 s for the acknowledgement, so whoever calls
  // the method needs a longer time limit than that.
  EXPECT_GE(took, 4s);
  auto files = spool_files();
  ASSERT_EQ(files.size(), 2u);
  // The order of the two files is not fixed, so their contents are joined and each reply is
  // searched for in the whole.
  std::string both = test_support::read_file(std::string(SPOOL) + "/" + files[0]) +
                     test_support::read_file(std::string(SPOOL) + "/" + files[1]);
  EXPECT_NE(both.find("To: +100\n\nDO Value 0 Set Successfully"), std::string::npos);
  EXPECT_NE(both.find("To: +200\n\nDO Value 0 Set Successfully"), std::string::npos);
}

TEST_F(Sms, TimeoutBeyondTheTimerRangeIsRefused) {
  // One second above the limit and then the limit itself. The refused value leaves the output
  // alone altogether: the command is not carried out without its timeout.
  run_result r = sms("DO 1 4294968");
  EXPECT_EQ(r.out, ACK);
  EXPECT_EQ(only_spool_content(),
            "To: +100\n\nError: Timeout 4294968 s is above the largest of 4294967 s; DO not changed");
  EXPECT_EQ(sim_.line(DO_LINE).phys, 1);
  clear_spool();
  sms("DO 1 4294967");
  EXPECT_EQ(only_spool_content(), "To: +100\n\nDO Value 1 Set Successfully");
  EXPECT_NE(daemon_->out().find(",toggle timeout=4294967\n"), std::string::npos);
}

TEST_F(Sms, TermWithAPendingToggleLeavesTheOutputAndReleasesTheLines) {
  sms("DO 1 30");
  EXPECT_EQ(sim_.line(DO_LINE).phys, 0);
  // Counted after the set, so any write made during the shutdown would raise it.
  unsigned long sets = sim_.line(DO_LINE).sets;
  EXPECT_EQ(stop_daemon(SIGTERM), 0);
  EXPECT_EQ(daemon_->out().find("Toggling DO"), std::string::npos);
  auto line = sim_.line(DO_LINE);
  // The released line shows the outside level, so count the writes instead.
  EXPECT_EQ(line.sets, sets) << "not inverted";
  EXPECT_FALSE(line.used);
  EXPECT_FALSE(sim_.line(DI_LINE).used);
}

TEST_F(Sms, FailedReadsKeepTheCachedValue) {
  sms("DO 1");
  ASSERT_TRUE(status_becomes(1, 1));
  sim_.inject(DO_LINE, gpiosim::fault::get, EIO);
  sim_.inject(DI_LINE, gpiosim::fault::get, EIO);
  // The level changes only after the faults are in place; otherwise a monitor pass in between
  // could read the new value into the cache.
  sim_.set_drive(DI_LINE, 1);
  // Failed reads are counted too, so two more of them show that the monitor went on trying.
  unsigned long gets = sim_.line(DI_LINE).gets;
  // Two more monitor passes see only failing reads.
  ASSERT_TRUE(sim_.wait_until([&](const gpiosim::chip_status &c) { return c.line[DI_LINE].gets >= gets + 2; }, 20s));
  EXPECT_EQ(gpio_status(), std::make_pair(1, 1));
  // Only the input recovers. The output still fails to read, so the 1 expected for it below comes
  // from the cache.
  sim_.inject(DI_LINE, gpiosim::fault::get, 0);
  EXPECT_TRUE(status_becomes(0, 1));
}

}  // namespace
}  // namespace wrenlink_test
