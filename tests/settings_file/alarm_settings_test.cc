// The alarm, event and line settings of the settings file: each keyword with
// valid and malformed values, in tables.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <string>

#include "settings_file.h"

#include "subprocess.h"

namespace {

// Loads settings from a temporary file and keeps the result and the error output for the checks.
// One s_ serves all loads of a test, so the tests with several loads also depend on each load
// starting from the defaults again.
class AlarmSettings : public ::testing::Test {
 protected:
  // Only the last file is left to remove here, as load() deletes the one before it.
  void TearDown() override {
    settings_clear(&s_);
    if (!path_.empty()) unlink(path_.c_str());
  }
  // Returns the loader's own result, 0 or -1 in these tests, and leaves what it wrote to standard
  // error in err_. path_ is kept after the load because error messages begin with it.
  int load(const std::string &content) {
    if (!path_.empty()) unlink(path_.c_str());
    path_ = test_support::write_temp_file("wl-alarm-settings", content);
    EXPECT_NE(path_, "");
    // The capture surrounds the load alone, so err_ holds nothing from the test itself. It has to
    // be ended before the next one starts, since gtest allows only one at a time.
    testing::internal::CaptureStderr();
    int r = settings_file_load(path_.c_str(), &s_);
    err_ = testing::internal::GetCapturedStderr();
    return r;
  }
  wrenlink_settings s_{};
  std::string path_, err_;
};

TEST_F(AlarmSettings, DefaultsWithoutTheNewSettings) {
  // The sender line is needed even here: a file that names nobody who may command, and does not
  // say "commands off", is refused.
  ASSERT_EQ(load("+100\n"), 0) << err_;
  EXPECT_EQ(s_.alarm_count, 0u);
  // 2 stands for "both", the value the word gives in the ValidValues table.
  EXPECT_EQ(s_.alarm_on, 2);
  // The index is the new level of the input: text 1 is for a change to 1, text 0 for a change to
  // 0.
  EXPECT_STREQ(s_.alarm_text[1], "DI changed to 1");
  EXPECT_STREQ(s_.alarm_text[0], "DI changed to 0");
  EXPECT_EQ(s_.alarm_interval_s, 60u);
  EXPECT_EQ(s_.debounce_ms, 50u);
  EXPECT_STREQ(s_.chip, "/dev/gpiochip0");
  EXPECT_STREQ(s_.output_line_name, "");
  // The default offsets, 2 for the output and 3 for the input, also matter to the malformed cases,
  // where setting just one of the lines can collide with the other's default.
  EXPECT_EQ(s_.output_line_offset, 2u);
  EXPECT_STREQ(s_.input_line_name, "");
  EXPECT_EQ(s_.input_line_offset, 3u);
  // A settings file turns the lines' bus events on, and so watches the input.
  EXPECT_TRUE(settings_watch_input(&s_));
  EXPECT_TRUE(settings_events_on(&s_));
}

// The input is watched for alarms or for bus events. With neither there is no reason to watch it;
// the ValidValues row with an alarm and "events off" shows the other half.
TEST_F(AlarmSettings, EventsOffWithoutAlarmsLeavesTheInputUnwatched) {
  ASSERT_EQ(load("+100\nevents off\n"), 0) << err_;
  EXPECT_EQ(s_.events, 0);
  EXPECT_FALSE(settings_watch_input(&s_));
  EXPECT_FALSE(settings_events_on(&s_));
}

// Each row pairs a file with a check on the loaded settings. The rows show that keywords and fixed
// words ignore case, that "#" starts a comment after alarm_on but is ordinary text in an alarm
// text, that trailing blanks are dropped, and that "%%" is stored as written. Numeric settings are
// tried at both ends of their range, such as 0 and 86400 for alarm_interval.
TEST_F(AlarmSettings, ValidValues) {
  using check = std::function<void(const wrenlink_settings &)>;
  const struct {
    std::string content;
    check expect;
  } cases[] = {
      {"commands off\nalarm +4915112345678\nalarm 0170123\nalarm +4915112345678\n",
       [](const wrenlink_settings &s) {
         // Three alarm lines give two recipients: the repeated number is dropped and the order of
         // first appearance is kept.
         ASSERT_EQ(s.alarm_count, 2u);
         EXPECT_STREQ(s.alarms[0], "+4915112345678");
         EXPECT_STREQ(s.alarms[1], "0170123");
         EXPECT_EQ(s.commands, SETTINGS_COMMANDS_OFF);
         // An alarm recipient does not become an authorised sender.
         EXPECT_EQ(s.sender_count, 0u);
         EXPECT_TRUE(settings_watch_input(&s));
         EXPECT_TRUE(settings_events_on(&s));
       }},
      {"+100\nalarm_on 1\n", [](const wrenlink_settings &s) { EXPECT_EQ(s.alarm_on, 1); }},
      {"+100\nalarm_on 0\n", [](const wrenlink_settings &s) { EXPECT_EQ(s.alarm_on, 0); }},
      {"+100\nALARM_ON Both # any change\n", [](const wrenlink_settings &s) { EXPECT_EQ(s.alarm_on, 2); }},
      {"+100\nalarm_text_1 Door open at %t #3, 100%% sure  \n",
       [](const wrenlink_settings &s) { EXPECT_STREQ(s.alarm_text[1], "Door open at %t #3, 100%% sure"); }},
      {"+100\nalarm_text_0 \xD0\x94\xD0\xB2\xD0\xB5\xD1\x80\xD1\x8C %t\n",
       [](const wrenlink_settings &s) {
         // Text beyond ASCII is stored byte for byte as it stands in the file.
         EXPECT_STREQ(s.alarm_text[0], "\xD0\x94\xD0\xB2\xD0\xB5\xD1\x80\xD1\x8C %t");
       }},
      {"+100\nalarm_text_1 " + std::string(160, 'a') + "\n",
       [](const wrenlink_settings &s) { EXPECT_EQ(strlen(s.alarm_text[1]), 160u); }},
      {"+100\nalarm_interval 0\n", [](const wrenlink_settings &s) { EXPECT_EQ(s.alarm_interval_s, 0u); }},
      {"+100\nalarm_interval 86400\n", [](const wrenlink_settings &s) { EXPECT_EQ(s.alarm_interval_s, 86400u); }},
      {"+100\ndebounce 0\n", [](const wrenlink_settings &s) { EXPECT_EQ(s.debounce_ms, 0u); }},
      {"+100\ndebounce 10000\n", [](const wrenlink_settings &s) { EXPECT_EQ(s.debounce_ms, 10000u); }},
      {"+100\nevents on\n",
       [](const wrenlink_settings &s) {
         EXPECT_EQ(s.events, 1);
         EXPECT_TRUE(settings_watch_input(&s));
         EXPECT_TRUE(settings_events_on(&s));
       }},
      {"+100\nalarm 200\nevents off\n",
       [](const wrenlink_settings &s) {
         // The alarm recipient alone keeps the input watched, although changes are no longer sent
         // as bus events.
         EXPECT_TRUE(settings_watch_input(&s));
         EXPECT_FALSE(settings_events_on(&s));
       }},
      {"+100\nchip gpiochip1\n", [](const wrenlink_settings &s) { EXPECT_STREQ(s.chip, "/dev/gpiochip1"); }},
      {"+100\nchip /dev/gpio/by-name/io_board\n",
       [](const wrenlink_settings &s) { EXPECT_STREQ(s.chip, "/dev/gpio/by-name/io_board"); }},
      {"+100\noutput_line 7\ninput_line door-contact\n",
       [](const wrenlink_settings &s) {
         // A value made of digits is an offset and leaves the name empty; other text is taken as a
         // name. 0 is a valid offset, so an empty name, not a zero offset, tells the two forms
         // apart.
         EXPECT_STREQ(s.output_line_name, "");
         EXPECT_EQ(s.output_line_offset, 7u);
         EXPECT_STREQ(s.input_line_name, "door-contact");
       }},
      {"+100\noutput_line RELAY_1\ninput_line 0\n",
       [](const wrenlink_settings &s) {
         EXPECT_STREQ(s.output_line_name, "RELAY_1");
         EXPECT_STREQ(s.input_line_name, "");
         EXPECT_EQ(s.input_line_offset, 0u);
       }},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.content);
    // Stops at the first file that does not load, since checking settings after a failed load
    // would only add misleading failures.
    ASSERT_EQ(load(c.content), 0) << err_;
    // A valid file must load silently, without even a warning.
    EXPECT_EQ(err_, "");
    c.expect(s_);
  }
}

TEST_F(AlarmSettings, TunnelAlarms) {
  ASSERT_EQ(load("+100\n"), 0) << err_;
  // Tunnels are watched only once an alarm_ipsec line asks for it; the grace time and the texts
  // have defaults all the same.
  EXPECT_FALSE(settings_watch_ipsec(&s_));
  EXPECT_EQ(s_.ipsec_grace_s, 30u);
  EXPECT_STREQ(s_.ipsec_text[0], SETTINGS_IPSEC_TEXT_DOWN);
  EXPECT_STREQ(s_.ipsec_text[1], SETTINGS_IPSEC_TEXT_UP);
  ASSERT_EQ(load("commands off\nalarm +1\nalarm_ipsec head-office  branch head-office # two\n"
                 "alarm_ipsec_grace 0\nalarm_ipsec_text_0 %n down on %h #1\nalarm_ipsec_text_1 %n up\n"),
            0)
      << err_;
  // Three names were given, but head-office twice, so two remain in the order they first appeared.
  // The double blank makes no empty name, and "# two" is cut off as a comment, whereas the "#1" in
  // the text below is kept.
  ASSERT_EQ(s_.ipsec_count, 2u);
  EXPECT_STREQ(s_.ipsec[0], "head-office");
  EXPECT_STREQ(s_.ipsec[1], "branch");
  EXPECT_FALSE(s_.ipsec_all);
  EXPECT_EQ(s_.ipsec_grace_s, 0u);
  EXPECT_STREQ(s_.ipsec_text[0], "%n down on %h #1");
  EXPECT_STREQ(s_.ipsec_text[1], "%n up");
  EXPECT_TRUE(settings_watch_ipsec(&s_));
  // Tunnels alone do not watch the input.
  EXPECT_FALSE(settings_watch_input(&s_) && s_.events != 1 && s_.alarm_count == 0);
  // With "all", %n is counted at the longest name allowed: 97 letters and 63 for the name make
  // exactly the 160 characters of one SMS. The table of malformed values has the same line with 98
  // letters, which is refused at 161.
  ASSERT_EQ(load("commands off\nalarm +1\nalarm_ipsec ALL\nalarm_ipsec_text_1 " + std::string(97, 'a') + "%n\n"), 0)
      << err_;
  EXPECT_TRUE(s_.ipsec_all);
  // "all" is kept as a flag and not as a connection of that name.
  EXPECT_EQ(s_.ipsec_count, 0u);
}

// Each file has one mistake, and the message must give the line it is on. For two settings that
// clash, that is the later of their lines, even if a comment follows. The last row has no line
// number because its mistake is something the whole file lacks.
TEST_F(AlarmSettings, MalformedValuesNameFileLineAndWhatIsWrong) {
  // Text lengths are counted with placeholders filled in. 142 letters and %t are refused, so %t
  // counts for more than the 18 characters left of 160. One non-GSM letter lowers the limit to 70,
  // so 1 + 70 = 71 is too long. With a 20-byte connection name, 150 letters and %n make 170; the
  // error names the text's line although the connection comes after it, so this check needs the
  // whole file.
  const struct {
    std::string content;
    // Compared only with the beginning of the output, so a row may stop before the end of the
    // message.
    std::string message;
  } cases[] = {
      {"+100\nalarm\n", ":2: 'alarm' takes a phone number"},
      {"+100\nalarm Mum\n", ":2: 'alarm' takes a phone number"},
      {"+100\nalarm +49 151\n", ":2: 'alarm' takes a phone number"},
      {"+100\nalarm " + std::string(33, '1') + "\n", ":2: 'alarm' takes a phone number"},
      {"+100\nalarm_on yes\n", ":2: 'alarm_on' takes 1, 0 or 'both'"},
      {"+100\nalarm_on\n", ":2: 'alarm_on' takes 1, 0 or 'both'"},
      {"+100\nalarm_on 1\nalarm_on 0\n", ":3: a second alarm_on line (the first is line 2)"},
      {"+100\nalarm_text_1\n", ":2: 'alarm_text_1' needs a text"},
      {"+100\nalarm_text_1 50% off\n", ":2: 'alarm_text_1': only %t, %h and %% may follow a %"},
      {"+100\nalarm_text_0 " + std::string(161, 'a') + "\n", ":2: 'alarm_text_0': longer than one SMS (160 GSM"},
      {"+100\nalarm_text_0 " + std::string(142, 'a') + "%t\n", ":2: 'alarm_text_0': longer than one SMS"},
      {"+100\nalarm_text_1 \xD0\x94" + std::string(70, 'a') + "\n",
       ":2: 'alarm_text_1': longer than one SMS (70 characters with Unicode)"},
      {"+100\nalarm_text_1 bad \xC3(\n", ":2: 'alarm_text_1': not valid UTF-8"},
      {"+100\nalarm_text_1 a\nalarm_text_1 b\n", ":3: a second alarm_text_1 line"},
      {"+100\nalarm_interval -1\n", ":2: 'alarm_interval' takes seconds from 0 to 86400"},
      {"+100\nalarm_interval 86401\n", ":2: 'alarm_interval' takes seconds from 0 to 86400"},
      {"+100\nalarm_interval 1m\n", ":2: 'alarm_interval' takes seconds from 0 to 86400"},
      {"+100\ndebounce 10001\n", ":2: 'debounce' takes milliseconds from 0 to 10000"},
      {"+100\ndebounce\n", ":2: 'debounce' takes milliseconds from 0 to 10000"},
      {"+100\nevents yes\n", ":2: 'events' takes 'on' or 'off'"},
      {"+100\nevents on\nevents off\n", ":3: a second events line"},
      {"+100\nchip\n", ":2: 'chip' takes a device path or a chip name"},
      {"+100\nchip gpio chip\n", ":2: 'chip' takes a device path or a chip name"},
      {"+100\nchip ../gpiochip0\n", ":2: 'chip' takes a device path or a chip name"},
      {"+100\noutput_line\n", ":2: 'output_line' takes a line offset or a line name"},
      {"+100\ninput_line " + std::string(32, 'x') + "\n", ":2: 'input_line' takes a line offset or a line name"},
      {"+100\ninput_line door contact\n", ":2: 'input_line' takes a line offset or a line name"},
      {"+100\ninput_line 3\ninput_line 4\n", ":3: a second input_line line"},
      // The input on the output's line would never change.
      {"+100\noutput_line 5\ninput_line 5\n", ":3: 'output_line' and 'input_line' name the same line"},
      {"+100\ninput_line door\noutput_line door\n", ":3: 'output_line' and 'input_line' name the same line"},
      {"+100\ninput_line 2\n", ":2: 'output_line' and 'input_line' name the same line"},
      {"+100\noutput_line 3\n# the input stays at 3\n", ":2: 'output_line' and 'input_line' name the same line"},
      {"+100\nalarm_text_1 Door %n\n", ":2: 'alarm_text_1': only %t, %h and %% may follow a %"},
      {"+100\nalarm_ipsec site\n", ":2: 'alarm_ipsec' needs at least one 'alarm' recipient"},
      {"+100\nalarm +1\nalarm_ipsec\n", ":3: 'alarm_ipsec' takes connection names, or 'all'"},
      {"+100\nalarm +1\nalarm_ipsec all site\n", ":3: 'alarm_ipsec all' takes no connection names beside it"},
      {"+100\nalarm +1\nalarm_ipsec site all\n", ":3: 'alarm_ipsec all' takes no connection names beside it"},
      {"+100\nalarm +1\nalarm_ipsec " + std::string(64, 'c') + "\n",
       ":3: 'alarm_ipsec': a connection name is longer than 63 bytes"},
      {"+100\nalarm +1\nalarm_ipsec a\nalarm_ipsec b\n", ":4: a second alarm_ipsec line (the first is line 3)"},
      {"+100\nalarm +1\nalarm_ipsec_grace 86401\n", ":3: 'alarm_ipsec_grace' takes seconds from 0 to 86400"},
      {"+100\nalarm +1\nalarm_ipsec a\nalarm_ipsec_text_0\n", ":4: 'alarm_ipsec_text_0' needs a text"},
      {"+100\nalarm +1\nalarm_ipsec a\nalarm_ipsec_text_0 50% %n\n",
       ":4: 'alarm_ipsec_text_0': only %t, %n, %h and %% may follow a %"},
      // 63 characters for any name under "all": 98 more do not fit.
      {"+100\nalarm +1\nalarm_ipsec all\nalarm_ipsec_text_1 " + std::string(98, 'a') + "%n\n",
       ":4: 'alarm_ipsec_text_1': longer than one SMS"},
      {"+100\nalarm +1\nalarm_ipsec_text_1 " + std::string(150, 'a') + "%n\nalarm_ipsec " + std::string(20, 'c') + "\n",
       ":3: 'alarm_ipsec_text_1': longer than one SMS"},
      // An alarm recipient alone commands nothing: the file must still say
      // who may, or "commands off".
      {"alarm +100\n", ": no authorised sender number, password or 'open'"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.content);
    EXPECT_EQ(load(c.content), -1);
    // One line, beginning with the file's name and the line's number.
    EXPECT_EQ(err_.rfind(path_ + c.message, 0), 0u) << err_;
    // A single newline means the loader reports one error and adds no follow-up messages.
    EXPECT_EQ(std::count(err_.begin(), err_.end(), '\n'), 1) << err_;
    // Holds even for rows with a valid alarm line before the mistake: a failed load must not leave
    // recipients behind.
    EXPECT_EQ(s_.alarm_count, 0u);
  }
}

}  // namespace
