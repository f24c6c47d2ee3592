/*
 * Checks how a list of sender numbers is read from a file and how a comma-separated set of numbers
 * is then tested against it. The fixture writes each content to a temporary file, loads it with
 * standard error captured, and keeps the path and the message for the test. The loaded list is
 * shared by the whole process, since the calls take no handle, so it is cleared after each test.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "authorised_senders.h"

namespace {

class AuthorisedSenders : public ::testing::Test {
 protected:
  void TearDown() override {
    authorised_senders_clear();
    if (!path_.empty()) unlink(path_.c_str());
  }
  // Writes content to a fresh file and loads it; returns the load result.
  int load(const std::string &content) {
    char tmpl[] = "/tmp/senders.XXXXXX";
    int fd = mkstemp(tmpl);
    // Not fatal, because gtest allows ASSERT_ only in functions that return void and this one
    // returns the load result.
    EXPECT_GE(fd, 0);
    path_ = tmpl;
    EXPECT_EQ(write(fd, content.data(), content.size()), (ssize_t)content.size());
    close(fd);
    testing::internal::CaptureStderr();
    int r = authorised_senders_load(path_.c_str());
    err_ = testing::internal::GetCapturedStderr();
    return r;
  }
  std::string path_, err_;
};

TEST_F(AuthorisedSenders, NothingLoadedMeansNothingEnforced) { EXPECT_EQ(authorised_senders_enforced(), 0); }

TEST_F(AuthorisedSenders, ReadsNumbersSkippingBlanksAndComments) {
  ASSERT_EQ(load("# operators\n\n+100\n  200  # night shift\r\n\t+300\n+100\n"), 0) << err_;
  EXPECT_EQ(authorised_senders_enforced(), 1);
  struct {
    const char *numbers;
    int allowed;
    const char *refused;
  } cases[] = {
      {"+100", 1, ""},       {"+100, 200,+300", 1, ""},
      {",,+100,,", 1, ""},   {"+100,+999", 0, "+999"},
      {"100", 0, "100"},      // the '+' is part of the number
      {"+100 ", 0, "+100 "},  // trailing space kept, as the spooler keeps it
      {"", 0, ""},            // no number at all is never a sender
      {"   ", 0, ""},        {",", 0, ""},
      {"+1000", 0, "+1000"},  // no prefix match
      {"+10", 0, "+10"},
  };
  for (auto &c : cases) {
    // The junk shows that the buffer is written even when the numbers are allowed: it must come
    // back empty.
    char refused[64] = "junk";
    EXPECT_EQ(authorised_senders_allow(c.numbers, refused, sizeof refused), c.allowed) << c.numbers;
    EXPECT_STREQ(refused, c.refused) << c.numbers;
  }
}

TEST_F(AuthorisedSenders, RefusedNumberIsCutToTheBuffer) {
  ASSERT_EQ(load("+100\n"), 0);
  // Four characters and the NUL, so "+1234567890" comes back as "+123".
  char refused[5];
  EXPECT_EQ(authorised_senders_allow("+1234567890", refused, sizeof refused), 0);
  EXPECT_STREQ(refused, "+123");
}

// A bad line drops the good ones before it too: "+100" in the first row is not kept. Nothing is
// enforced after a refused load, so a caller has to act on the -1.
TEST_F(AuthorisedSenders, BadFilesAreRefusedAndNeverOpenUp) {
  const std::string long_line(600, '1');
  struct {
    const char *content;
    const char *message;
  } cases[] = {
      {"+100\nabc\n", ":2: neither a sender number nor a known setting"},  // not shown: may be a secret
      {"+10 0\n", ":1: malformed sender number '+10 0'"},
      {"++100\n", "malformed"},
      {"+\n", "malformed"},
      {"123456789012345678901234567890123\n", "malformed"},  // 33 digits
      {"", "no authorised sender number"},
      {"# only a comment\n\n", "no authorised sender number"},
      {long_line.c_str(), "line too long"},
  };
  for (auto &c : cases) {
    EXPECT_EQ(load(c.content), -1) << c.content;
    EXPECT_NE(err_.find(c.message), std::string::npos) << err_;
    EXPECT_EQ(authorised_senders_enforced(), 0);
    // load() overwrites path_ in each round and TearDown removes only the last file, so each one
    // goes here.
    unlink(path_.c_str());
  }
}

TEST_F(AuthorisedSenders, MissingFileIsAnError) {
  testing::internal::CaptureStderr();
  EXPECT_EQ(authorised_senders_load("/nonexistent/senders.conf"), -1);
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("/nonexistent/senders.conf: No such file or directory"), std::string::npos) << err;
}

// The '+' is not counted among the 32 digits.
TEST_F(AuthorisedSenders, ThirtyTwoDigitsIsTheLongestNumber) {
  ASSERT_EQ(load("+12345678901234567890123456789012\n"), 0) << err_;
  char refused[64];
  EXPECT_EQ(authorised_senders_allow("+12345678901234567890123456789012", refused, sizeof refused), 1);
}

}  // namespace
