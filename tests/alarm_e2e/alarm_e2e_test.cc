// A watched input end to end: the real daemon on the host bus daemon and the
// simulated chip, its settings file naming alarm recipients and lines. The
// input is active-low: the level 1 on the pin is the value 0.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <regex>

#include "case_name.h"
#include "wrenlink_fixture.h"

namespace wrenlink_test {
namespace {

class Alarm : public WrenlinkTest {
 protected:
  // Starts with the input at `value` and waits until it is watched.
  void start_watching(const std::string &settings, int value, unsigned line = DI_LINE) {
    sim_.set_drive(line, value ? 0 : 1);
    start_daemon({"-p", write_config(settings)});
    ASSERT_NE(daemon_->wait_out("Watching the input"), std::string::npos) << daemon_->out() << daemon_->err();
    ASSERT_TRUE(sim_.line(line).rising && sim_.line(line).falling);
  }

  void input(int value, unsigned line = DI_LINE) { sim_.set_drive(line, value ? 0 : 1); }

  // The spool files once there are n of them, oldest first.
  std::vector<std::string> wait_files(size_t n) {
    EXPECT_TRUE(test_support::eventually([&] { return spool_files().size() >= n; }, 30s))
        << "spool files: " << spool_files().size() << "\n"
        << daemon_->out();
    std::vector<std::string> names = spool_files();
    std::vector<std::string> contents;
    std::sort(names.begin(), names.end(), [](const std::string &a, const std::string &b) {
      // sms_<ms>_<index>_<draw>.txt: by time.
      return std::stoull(a.substr(4)) < std::stoull(b.substr(4));
    });
    for (const std::string &f : names) contents.push_back(test_support::read_file(std::string(SPOOL) + "/" + f));
    return contents;
  }
};

const std::regex TIME_TEXT("Door open at \\d{4}-\\d\\d-\\d\\d \\d\\d:\\d\\d:\\d\\d");

TEST_F(Alarm, TwoRecipientsGetOneFileEachWithTheTimeExpanded) {
  start_watching("commands off\nalarm +4915111\nalarm 0170222\nalarm_text_1 Door open at %t\n", 0);
  input(1);
  std::vector<std::string> files = wait_files(2);
  ASSERT_EQ(files.size(), 2u);
  std::smatch m;
  std::string first = files[0], second = files[1];
  EXPECT_EQ(first.rfind("To: +4915111\nAlphabet: ISO\n\n", 0), 0u) << first;
  EXPECT_EQ(second.rfind("To: 0170222\nAlphabet: ISO\n\n", 0), 0u) << second;
  std::string text = first.substr(first.find("\n\n") + 2);
  EXPECT_TRUE(std::regex_match(text, TIME_TEXT)) << text;
  EXPECT_EQ(second.substr(second.find("\n\n") + 2), text);
  // gpio status shows the new value without the monitor's lag.
  EXPECT_EQ(gpio_status().first, 1);
  EXPECT_EQ(stop_daemon(SIGTERM), 0);
}

TEST_F(Alarm, DefaultTextsAndABounceGivesOneAlarm) {
  start_watching("commands off\nalarm +100\nalarm_interval 0\n", 0);
  sim_.bounce(DI_LINE, 7, 1000);  // ends at the level 0: the value 1
  std::vector<std::string> files = wait_files(1);
  ASSERT_EQ(files.size(), 1u);
  EXPECT_EQ(files[0], "To: +100\nAlphabet: ISO\n\nDI changed to 1");
  // A clean change afterwards is the next alarm: nothing came in between.
  input(0);
  files = wait_files(2);
  ASSERT_EQ(files.size(), 2u);
  EXPECT_EQ(files[1], "To: +100\nAlphabet: ISO\n\nDI changed to 0");
}

TEST_F(Alarm, AFallDoesNotAlarmUnderAlarmOn1) {
  start_watching("commands off\nalarm +100\nalarm_on 1\nalarm_interval 0\ndebounce 0\n", 1);
  input(0);
  ASSERT_TRUE(status_becomes(0, 0));
  input(1);
  std::vector<std::string> files = wait_files(1);
  ASSERT_EQ(files.size(), 1u);
  EXPECT_EQ(files[0], "To: +100\nAlphabet: ISO\n\nDI changed to 1");
}

TEST_F(Alarm, ThreeChangesInsideTheIntervalGiveOneAlarmAfterItWithTheCurrentValue) {
  start_watching("commands off\nalarm +100\nalarm_interval 2\ndebounce 0\n", 0);
  input(1);
  ASSERT_EQ(wait_files(1).size(), 1u);
  const auto first = std::chrono::steady_clock::now();
  input(0);
  ASSERT_TRUE(status_becomes(0, 0));
  input(1);
  ASSERT_TRUE(status_becomes(1, 0));
  input(0);
  ASSERT_TRUE(status_becomes(0, 0));
  std::vector<std::string> files = wait_files(2);
  ASSERT_EQ(files.size(), 2u);
  EXPECT_GE(std::chrono::steady_clock::now() - first, 1900ms);
  EXPECT_EQ(files[0], "To: +100\nAlphabet: ISO\n\nDI changed to 1");
  EXPECT_EQ(files[1], "To: +100\nAlphabet: ISO\n\nDI changed to 0");
}

TEST_F(Alarm, AUnicodeTextIsSpooledAsUcs2) {
  start_watching("commands off\nalarm +100\nalarm_text_1 \xD0\x94\xD0\xB0\n", 0);
  input(1);
  std::vector<std::string> files = wait_files(1);
  ASSERT_EQ(files.size(), 1u);
  EXPECT_EQ(files[0], std::string("To: +100\nAlphabet: UCS2\n\n\x04\x14\x04\x30", 29));
}

TEST_F(Alarm, CommandsOffRefusesSmsCommands) {
  start_watching("commands off\nalarm +100\n", 0);
  EXPECT_EQ(sms("DO 1").status, 0);
  EXPECT_EQ(spool_files().size(), 0u);
  EXPECT_EQ(sim_.line(DO_LINE).logical, 0);
}

TEST_F(Alarm, LinesResolveByName) {
  sim_.create_chip({.lines = 8, .names = {"", "", "", "", "", "relay", "door"}});
  start_watching("commands off\nalarm +100\noutput_line relay\ninput_line door\n", 0, 6);
  EXPECT_EQ(sim_.line(5).consumer, "sms_gpio");
  EXPECT_EQ(sim_.line(5).dir, gpiosim::direction::output);
  EXPECT_FALSE(sim_.line(DI_LINE).used);
  input(1, 6);
  ASSERT_EQ(wait_files(1).size(), 1u);
}

// A line's name is a value of the settings file, which may be the password
// mistyped: the message names the file and the line, never the value.
TEST_F(Alarm, AMissingLineStopsTheStart) {
  sim_.create_chip({.lines = 8, .names = {"", "", "relay"}});
  const std::string path = write_config("commands off\noutput_line relay\ninput_line S3cret-window\n");
  start_daemon({"-p", path}, false);
  EXPECT_EQ(daemon_->wait_exit(20s), 1);
  EXPECT_NE(daemon_->err().find(path + ":3: no input line of that name on /dev/gpiochip0\n"), std::string::npos)
      << daemon_->err();
  EXPECT_EQ((daemon_->out() + daemon_->err()).find("S3cret"), std::string::npos) << daemon_->err();
  EXPECT_FALSE(sim_.line(2).used);
}

// A change held back by the interval says so at once, with when it goes out.
TEST_F(Alarm, AHeldAlarmSaysWhenItWillBeSent) {
  start_watching("commands off\nalarm +100\nalarm_interval 60\n", 0);
  input(1);
  ASSERT_EQ(wait_files(1).size(), 1u);
  input(0);
  const std::regex held(
      "Alarm held: input changed to 0; sent at \\d{4}-\\d\\d-\\d\\d \\d\\d:\\d\\d:\\d\\d "
      "\\(alarm_interval 60 s\\)\n");
  EXPECT_TRUE(test_support::eventually([&] { return std::regex_search(daemon_->out(), held); }, 20s)) << daemon_->out();
  EXPECT_EQ(spool_files().size(), 1u);
  EXPECT_EQ(stop_daemon(SIGTERM), 0);
}

// With alarms the daemon promises a text when the input changes: an input it
// cannot watch stops the start with one line naming the line, the chip and
// the reason. Without alarms it runs on as always, and its messages name the
// chip and lines the file chose (the long-standing texts when it chose none).
struct unwatchable_case {
  const char *name;
  std::string settings;
  bool chip_present;
  bool input_held;
  int exit_status;       // -1: the daemon runs on
  std::string err_line;  // a line the daemon's output or error must hold
};

void PrintTo(const unwatchable_case &c, std::ostream *os) { *os << c.name; }

class UnwatchableInput : public WrenlinkTest, public ::testing::WithParamInterface<unwatchable_case> {};

TEST_P(UnwatchableInput, StopsTheStartOnlyWithAlarms) {
  const unwatchable_case &c = GetParam();
  sim_.create_chip({.lines = 8, .present = c.chip_present});
  if (c.input_held) sim_.hold(DI_LINE, "door-sensor");
  start_daemon({"-p", write_config(c.settings)}, c.exit_status < 0);
  if (c.exit_status >= 0) {
    EXPECT_EQ(daemon_->wait_exit(20s), c.exit_status) << daemon_->err();
  } else {
    EXPECT_TRUE(test_support::eventually(
        [&] { return (daemon_->out() + daemon_->err()).find(c.err_line) != std::string::npos; }, 20s));
  }
  EXPECT_NE((daemon_->out() + daemon_->err()).find(c.err_line + "\n"), std::string::npos) << daemon_->err();
  if (c.exit_status < 0) {
    // Served: the loop runs (a SIGTERM before it does is not seen, as with
    // the router's uloop, which starts each run uncancelled).
    gpio_status();
    EXPECT_EQ(stop_daemon(SIGTERM), 0);
  }
}

const unwatchable_case kUnwatchable[] = {
    {"alarms, input held", "commands off\nalarm +100\n", true, true, 1,
     "wrenlink: alarms are configured but the input line 3 of /dev/gpiochip0 cannot be watched: "
     "Device or resource busy; not started"},
    {"alarms, no chip", "commands off\nalarm +100\n", false, false, 1,
     "wrenlink: alarms are configured but the input line 3 of /dev/gpiochip0 cannot be watched: "
     "No such file or directory; not started"},
    {"alarms, chosen line held", "commands off\nalarm +100\ninput_line 3\n", true, true, 1,
     "wrenlink: alarms are configured but the input line 3 of /dev/gpiochip0 cannot be watched: "
     "Device or resource busy; not started"},
    {"alarms and a tunnel, no chip", "commands off\nalarm +100\nalarm_ipsec site\n", false, false, -1,
     "Input alarms off: the input line 3 of /dev/gpiochip0 cannot be watched: No such file or directory "
     "(tunnel alarms only)"},
    {"events only, input held", "commands off\n", true, true, -1,
     "Failed to request input line on chip1 for edge events: Device or resource busy"},
    {"events only, chosen line held", "commands off\ninput_line 3\n", true, true, -1,
     "Failed to request the input line 3 of /dev/gpiochip0 for edge events: Device or resource busy"},
    {"no alarms, chosen chip missing", "commands off\nchip /dev/gpiochip0\n", false, false, -1,
     "Failed to open /dev/gpiochip0: No such file or directory"},
    {"no alarms, no chip, nothing chosen", "commands off\nevents off\n", false, false, -1,
     "Failed to open gpiochip0: No such file or directory"},
};

INSTANTIATE_TEST_SUITE_P(Cases, UnwatchableInput, ::testing::ValuesIn(kUnwatchable), test_support::case_name());

TEST_F(Alarm, ANameAndAnOffsetOfTheSameLineStopTheStart) {
  sim_.create_chip({.lines = 8, .names = {"", "", "", "", "", "relay"}});
  const std::string path = write_config("commands off\nalarm +100\noutput_line relay\ninput_line 5\n");
  start_daemon({"-p", path}, false);
  EXPECT_EQ(daemon_->wait_exit(20s), 1);
  EXPECT_NE(daemon_->err().find(path + ":4: 'output_line' and 'input_line' are the same line of /dev/gpiochip0"),
            std::string::npos)
      << daemon_->err();
  EXPECT_EQ(daemon_->out().find("Watching the input"), std::string::npos);
}

TEST_F(Alarm, EventsOnTheBusWithTheirCauses) {
  start_watching("+100\nevents on\ndebounce 0\n", 0);
  std::unique_ptr<process> listener = start_event_listener({"gpio.input", "gpio.output"}, "gpio.input");
  size_t from = listener->out().size();
  input(1);
  ASSERT_NE(listener->wait_out("\"previous\"", from), std::string::npos);
  EXPECT_EQ(sms("DO 1 1").status, 0);
  // The revert after a second is the timer's.
  ASSERT_NE(listener->wait_out("\"timer\"", from), std::string::npos) << listener->out();
  std::vector<std::string> events = events_after(*listener, from);
  ASSERT_EQ(events.size(), 3u) << listener->out();
  EXPECT_EQ(events[0], "{\"gpio.input\":{\"value\":1,\"previous\":0}}");
  EXPECT_EQ(events[1], "{\"gpio.output\":{\"value\":1,\"previous\":0,\"cause\":\"sms\"}}");
  EXPECT_EQ(events[2], "{\"gpio.output\":{\"value\":0,\"previous\":1,\"cause\":\"timer\"}}");
  // No alarm without a recipient; the reply to the command is the only file.
  EXPECT_EQ(spool_files().size(), 1u);
  listener->signal(SIGTERM);
}

TEST_F(Alarm, EventsOffSendsAlarmsOnly) {
  start_watching("commands off\nalarm +100\nevents off\n", 0);
  std::unique_ptr<process> listener = start_event_listener({"gpio.input", "gpio.output"}, "gpio.input");
  size_t from = listener->out().size();
  input(1);
  ASSERT_EQ(wait_files(1).size(), 1u);
  // The alarm went out on the pass that would have sent the event.
  test_support::run({env_or_die("UBUS_BIN"), "send", "gpio.input", "{\"probe\":2}"});
  ASSERT_NE(listener->wait_out("\"probe\"", from), std::string::npos);
  EXPECT_TRUE(events_after(*listener, from).empty()) << listener->out();
  listener->signal(SIGTERM);
}

TEST_F(Alarm, WithEventsOffAndNoAlarmTheInputIsNotWatched) {
  start_daemon({"-p", write_config("+100\nevents off\n")});
  wait_lines_requested();
  EXPECT_FALSE(sim_.line(DI_LINE).rising || sim_.line(DI_LINE).falling);
  EXPECT_EQ(daemon_->out().find("Watching the input"), std::string::npos);
}

// A chattering input with no interval: every change that comes in while a
// round is written merges into the newest state, the pause holds between any
// two files, and the last recipient is served as well as the first.
TEST_F(Alarm, AChatteringInputServesEveryRecipientInTurnWithThePauseHeld) {
  start_watching("commands off\nalarm +100\nalarm +200\nalarm +300\nalarm_interval 0\ndebounce 0\n", 0);
  sim_.bounce(DI_LINE, 201, 20000);  // about 4 s, ends at the value 1
  const std::string final_text = "DI changed to 1";
  std::vector<std::pair<unsigned long long, std::string>> files;  // (ms, content), by time
  auto newest_to_all = [&] {
    files.clear();
    for (const std::string &f : spool_files())
      files.emplace_back(std::stoull(f.substr(4)), test_support::read_file(std::string(SPOOL) + "/" + f));
    std::sort(files.begin(), files.end());
    if (sim_.line(DI_LINE).logical != 1) return false;
    for (const char *to : {"+100", "+200", "+300"}) {
      std::string last;
      for (const auto &[ms, content] : files)
        if (content.rfind(std::string("To: ") + to + "\n", 0) == 0) last = content;
      if (last.size() < final_text.size() || last.substr(last.size() - final_text.size()) != final_text) return false;
    }
    return true;
  };
  ASSERT_TRUE(test_support::eventually(newest_to_all, 60s)) << files.size() << " files\n" << daemon_->out();
  for (size_t i = 1; i < files.size(); i++) EXPECT_GE(files[i].first - files[i - 1].first, 1900u) << "file " << i;
  for (size_t i = 1; i < files.size(); i++)
    EXPECT_NE(files[i].second.substr(0, 8), files[i - 1].second.substr(0, 8)) << "file " << i;
  EXPECT_EQ(stop_daemon(SIGTERM), 0);
}

}  // namespace
}  // namespace wrenlink_test
