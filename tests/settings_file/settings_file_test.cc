// The settings file loader: every keyword valid and malformed, the checks
// across the file, and that a refused line never shows what may be a secret.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "settings_file.h"

#include "subprocess.h"

namespace {

// Each load() writes the content to a new temporary file, runs the loader on it and keeps what
// went to standard error in err_. s_ is not cleared between the loads of one test, so the exact
// counts expected of each case also check that nothing of the case before is left in it.
class SettingsFile : public ::testing::Test {
 protected:
  void TearDown() override {
    settings_clear(&s_);
    if (!path_.empty()) unlink(path_.c_str());
  }
  // The default mode keeps the file to its owner, as the loader refuses a password in a file that
  // others can read. The file of the load before is removed first, so TearDown has just the last
  // one left to remove.
  int load(const std::string &content, mode_t mode = 0600) {
    if (!path_.empty()) unlink(path_.c_str());
    path_ = test_support::write_temp_file("wl-settings", content, mode);
    // EXPECT, not ASSERT: a fatal assertion returns without a value and does not compile in a
    // function that returns int.
    EXPECT_NE(path_, "");
    testing::internal::CaptureStderr();
    int r = settings_file_load(path_.c_str(), &s_);
    err_ = testing::internal::GetCapturedStderr();
    return r;
  }
  wrenlink_settings s_{};
  std::string path_, err_;
};

// The first case has three lines but two senders: the repeated +100 counts once, and 200 needs no
// plus sign. In the second, the '#' inside the password is kept while the blanks after it are
// dropped.
TEST_F(SettingsFile, ValidFilesGiveTheRecord) {
  const struct {
    const char *content;
    settings_commands commands;
    size_t senders;
    const char *password;
  } cases[] = {
      {"+100\n200 # desk\n+100\n", SETTINGS_COMMANDS_LISTED, 2, ""},
      {"password Tq7-Barn#42  \n", SETTINGS_COMMANDS_LISTED, 0, "Tq7-Barn#42"},
      {"+100\nPASSWORD s3cret\n", SETTINGS_COMMANDS_LISTED, 1, "s3cret"},
      {"open\n", SETTINGS_COMMANDS_OPEN, 0, ""},
      {"  Open   # every phone\r\n", SETTINGS_COMMANDS_OPEN, 0, ""},
      {"commands off\n", SETTINGS_COMMANDS_OFF, 0, ""},
      {"Commands\tOFF # alarms only\n", SETTINGS_COMMANDS_OFF, 0, ""},
      {"commands off\n+100\npassword s3cret\n", SETTINGS_COMMANDS_OFF, 1, "s3cret"},
      {"commands on\n+100\n", SETTINGS_COMMANDS_LISTED, 1, ""},
      {"commands on\nopen\n", SETTINGS_COMMANDS_OPEN, 0, ""},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.content);
    ASSERT_EQ(load(c.content), 0) << err_;
    EXPECT_EQ(err_, "");
    EXPECT_EQ(s_.commands, c.commands);
    EXPECT_EQ(s_.sender_count, c.senders);
    // EXPECT_STREQ tells a null pointer from an empty string, so a record without a password must
    // still point to an empty one.
    EXPECT_STREQ(s_.password, c.password);
    EXPECT_EQ(s_.password_len, strlen(c.password));
  }
}

// Each refused file: the message after "<file>", and a secret that must not
// reach standard error. Nothing of a refused file is kept.
TEST_F(SettingsFile, RefusedFilesNameFileLineAndWhatIsWrong) {
  const std::string secret = "Tq7-Barn-42";
  const struct {
    std::string content;
    std::string message;
  } cases[] = {
      {"password=" + secret + "\n", ":1: 'password' must be followed by a blank and the secret, not by '='"},
      {"+100\nPassword:" + secret + "\n", ":2: 'password' must be followed by a blank and the secret, not by ':'"},
      {"passwd " + secret + "\n", ":1: neither a sender number nor a known setting (line not shown"},
      {"pasword " + secret + "\n", ":1: neither a sender number nor a known setting (line not shown"},
      {secret + "\n", ":1: neither a sender number nor a known setting (line not shown"},
      {"\xef\xbb\xbfpassword " + secret + "\n", ":1: begins with a UTF-8 byte-order mark (save the file without it)"},
      {"\xef\xbb\xbf+100\n", ":1: begins with a UTF-8 byte-order mark"},
      {"+100\n1234" + secret + "\n", ":2: malformed sender number (not shown, as it may hold the password"},
      {"+10 0\n", ":1: malformed sender number '+10 0' (expected an optional '+' and 1 to 32 digits)"},
      {"++100\n", ":1: malformed sender number '++100'"},
      {"+1\t2\v3\n", ":1: malformed sender number '+1\\t2\\x0b3'"},
      {"open\n+100\n", ":1: 'open' contradicts the sender numbers or the password"},
      {"password " + secret + "\nopen\n", ":2: 'open' contradicts the sender numbers or the password"},
      {"open\ncommands off\n", ":1: 'open' contradicts 'commands off' on line 2"},
      {"open yes\n", ":1: 'open' takes no value"},
      {"open\nopen\n", ":2: a second open line"},
      {"commands\n", ":1: 'commands' takes 'on' or 'off'"},
      {"commands " + secret + "\n", ":1: 'commands' takes 'on' or 'off'"},
      {"commands off\ncommands off\n", ":2: a second commands line"},
      {"password " + secret + "\npassword " + secret + "x\n", ":2: a second password line"},
      {"password abc\n", ":1: the password must be 4 to 64 printable ASCII characters without blanks"},
      {"", ": no authorised sender number, password or 'open' (write 'commands off' to obey no SMS command)"},
      {"commands on\n# nobody\n", ": no authorised sender number, password or 'open'"},
      {"+100\n" + std::string(600, '1') + "\n", ":2: line too long"},
      {std::string("+100\n+2\0"
                   "00\n",
                   10),
       ":2: holds a NUL byte"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.content);
    EXPECT_EQ(load(c.content), -1);
    // rfind from position 0 is a prefix test, so a case may give just the beginning of a long
    // message.
    EXPECT_EQ(err_.rfind(path_ + c.message, 0), 0u) << err_;
    EXPECT_EQ(std::count(err_.begin(), err_.end(), '\n'), 1) << err_;
    // Looks for the first three characters of the secret, so a message that showed it cut short
    // would be caught as well.
    EXPECT_EQ(err_.find("Tq7"), std::string::npos) << err_;
    EXPECT_EQ(s_.sender_count, 0u);
    EXPECT_EQ(s_.password_len, 0u);
    EXPECT_EQ(s_.open_line, 0);
  }
}

TEST_F(SettingsFile, PasswordReadableByOthersIsRefusedWithoutALineNumber) {
  EXPECT_EQ(load("password s3cret\n", 0640), -1);
  EXPECT_EQ(err_, path_ + ": holds a password but its mode 0640 lets group or others read it (chmod 600 it)\n");
  EXPECT_EQ(load("commands off\n", 0644), 0) << "no password: may be read by all";
}

// Calls the loader without load(), since the file must not exist; path_ stays empty and TearDown
// has nothing to unlink. The line feed in the path must come out as a backslash and an n, which
// keeps the message on one line.
TEST_F(SettingsFile, UnreadableFileAndEscapedPath) {
  testing::internal::CaptureStderr();
  EXPECT_EQ(settings_file_load("/nonexistent/a\nb.conf", &s_), -2) << "unreadable, not bad";
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "Cannot read configuration file /nonexistent/a\\nb.conf: No such file or directory\n");
}

TEST_F(SettingsFile, OneHundredAndTwentyEightNumbersAtMost) {
  std::string content;
  for (int i = 0; i < 128; i++) content += "+" + std::to_string(1000 + i) + "\n";
  ASSERT_EQ(load(content), 0) << err_;
  EXPECT_EQ(s_.sender_count, 128u);
  EXPECT_EQ(load(content + "+99\n"), -1);
  EXPECT_EQ(err_, path_ + ":129: more than 128 sender numbers\n");
}

}  // namespace
