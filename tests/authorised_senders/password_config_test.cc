// The password line of the configuration file, and the file's mode.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "authorised_senders.h"
#include "sms_password.h"
#include "subprocess.h"

namespace {

class PasswordConfig : public ::testing::Test {
 protected:
  void TearDown() override {
    authorised_senders_clear();
    if (!path_.empty()) unlink(path_.c_str());
  }
  // The default mode is 0600 because a password in a file that group or others may read is
  // refused. The file of an earlier call is removed first, so one test can load many contents.
  int load(const std::string &content, mode_t mode = 0600) {
    if (!path_.empty()) unlink(path_.c_str());
    path_ = test_support::write_temp_file("wl-password", content, mode);
    EXPECT_NE(path_, "");
    testing::internal::CaptureStderr();
    int r = authorised_senders_load(path_.c_str());
    err_ = testing::internal::GetCapturedStderr();
    return r;
  }
  // The password the loader kept, found by checking it.
  static bool accepts(const std::string &word) {
    const char *command = nullptr;
    // The password is the first word of the message, followed by a blank and the command. Only the
    // verdict matters here; the command is not looked at.
    return sms_password_check((word + " DO 1").c_str(), &command) == SMS_PASSWORD_OK;
  }
  std::string path_, err_;
};

TEST_F(PasswordConfig, ReadsTheSecretToTheEndOfTheLine) {
  const struct {
    const char *content;
    // Null marks a row that must be refused: everything after the keyword belongs to the secret,
    // so a trailing remark puts blanks into it.
    const char *secret;
    int enforced;  // a number list as well
  } cases[] = {
      {"password s3cret\n", "s3cret", 0},
      {"  password\t \tPa55#word  \t\r\n", "Pa55#word", 0},  // '#' is part of it
      {"password ab#c\n", "ab#c", 0},
      {"# the operators\n+100\npassword s3cret # not a comment\n", nullptr, 0},
      {"+100\npassword s3cret\n200\n", "s3cret", 1},
      {"password s3cret", "s3cret", 0},  // no line end
      {"PassWord s3cret\n", "s3cret", 0},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.content);
    int r = load(c.content);
    if (!c.secret) {
      EXPECT_EQ(r, -1) << "blanks in the secret";
      // The password stands on the third line of that content; comment lines count too.
      EXPECT_NE(err_.find(":3: the password must be 4 to 64 printable ASCII characters without blanks\n"),
                std::string::npos)
          << err_;
      continue;
    }
    ASSERT_EQ(r, 0) << err_;
    EXPECT_EQ(err_, "");
    EXPECT_EQ(sms_password_active(), 1);
    EXPECT_TRUE(accepts(c.secret));
    // One character more must fail, so a match on the beginning alone is not enough.
    EXPECT_FALSE(accepts(std::string(c.secret) + "#"));
    EXPECT_EQ(authorised_senders_enforced(), c.enforced);
  }
}

TEST_F(PasswordConfig, BadPasswordLinesStopTheLoadAndNeverEchoTheSecret) {
  // 65 characters are one over the limit, as "abc" is one under it.
  const std::string too_long = "password " + std::string(65, 'x') + "\n";
  const struct {
    std::string content;
    const char *message;
    const char *secret;  // never on standard error
  } cases[] = {
      {"password abc\n", ":1: the password must be 4 to 64", "abc"},
      {"+100\npassword\n", ":2: the password must be 4 to 64", nullptr},
      {"password    \n", ":1: the password must be 4 to 64", nullptr},
      {too_long, ":1: the password must be 4 to 64", "xxxx"},
      {"password two words\n", ":1: the password must be 4 to 64", "two"},
      {"password p\xc3\xa4sswort\n", ":1: the password must be 4 to 64", "sswort"},
      {"password first1\npassword second2\n", ":2: a second password line\n", "first1"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.content);
    EXPECT_EQ(load(c.content), -1);
    EXPECT_NE(err_.find(c.message), std::string::npos) << err_;
    if (c.secret) {
      // The search starts behind the path that opens the message, as the random part of the file
      // name could contain a short secret such as "abc" by chance.
      EXPECT_EQ(err_.find(c.secret, path_.size()), std::string::npos) << err_;
    }
    EXPECT_EQ(sms_password_active(), 0);
    // The second row has a valid number above its bad password line; that number must be gone as
    // well.
    EXPECT_EQ(authorised_senders_enforced(), 0);
  }
}

// Only the read bits of group and others decide. 0620 and 0602 give them write access alone and
// pass, while 0640 and 0604 each have one read bit and are refused.
TEST_F(PasswordConfig, PasswordInAFileOthersMayReadIsRefused) {
  const struct {
    mode_t mode;
    const char *shown;  // nullptr: accepted
  } cases[] = {
      {0600, nullptr}, {0400, nullptr}, {0700, nullptr}, {0620, nullptr}, {0602, nullptr},
      {0640, "0640"},  {0604, "0604"},  {0644, "0644"},  {0444, "0444"},
  };
  for (const auto &c : cases) {
    // The trace prints the mode in decimal: 0640 shows as 416.
    SCOPED_TRACE(c.mode);
    int r = load("+100\npassword s3cret\n", c.mode);
    if (!c.shown) {
      EXPECT_EQ(r, 0) << err_;
      continue;
    }
    EXPECT_EQ(r, -1);
    // The whole message is compared, so nothing else, the secret included, can be in it.
    EXPECT_EQ(err_,
              path_ + ": holds a password but its mode " + c.shown + " lets group or others read it (chmod 600 it)\n");
    EXPECT_EQ(sms_password_active(), 0);
    EXPECT_EQ(authorised_senders_enforced(), 0) << "the numbers are dropped too";
  }
}

TEST_F(PasswordConfig, ANumberListMayStillBeReadableByAll) {
  ASSERT_EQ(load("+100\n", 0644), 0) << err_;
  EXPECT_EQ(authorised_senders_enforced(), 1);
  EXPECT_EQ(sms_password_active(), 0);
}

// A load replaces what was there: the second file has no password line, so no password is left.
TEST_F(PasswordConfig, ReloadingForgetsTheOldPassword) {
  ASSERT_EQ(load("password s3cret\n"), 0);
  ASSERT_EQ(load("+100\n"), 0);
  EXPECT_EQ(sms_password_active(), 0);
}

}  // namespace
