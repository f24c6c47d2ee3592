/*
 * Checks a password kept in process-wide state: which secrets it takes, how a message's first word
 * is judged against it, and how the secret is blotted out of text meant for showing. The tests
 * first store a secret through the fixture's helper, then call the check or mask functions, which
 * take only the text and use the stored secret. Because that state outlives a test, the fixture
 * clears it after each one. Tables of cases drive most tests, and each case is named in its
 * failure message by the text it used.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "sms_password.h"

namespace {

class SmsPassword : public ::testing::Test {
 protected:
  // The last test needs to begin with no password set, so a secret left over from an earlier test
  // would break it.
  void TearDown() override { sms_password_clear(); }
  // Passing the length lets a secret with an embedded NUL arrive whole; a plain C string would end
  // at "nul".
  static int set(const std::string &s) { return sms_password_set(s.data(), s.size()); }
};

TEST_F(SmsPassword, AcceptsFourToSixtyFourPrintableCharactersWithoutBlanks) {
  // The last secret is split into two literals because "c" is a hex digit and would otherwise be
  // read as part of the \x7f escape.
  const struct {
    std::string secret;
    int result;
  } cases[] = {
      {"abcd", 0},
      {std::string(64, 'x'), 0},
      {"!#~'\"\\$%", 0},  // every printable character but the space
      {"abc", -1},
      {"", -1},
      {std::string(65, 'x'), -1},
      {"two words", -1},
      {"tab\there", -1},
      {std::string("nul\0byte", 8), -1},
      {"p\xc3\xa4ssword", -1},  // not ASCII
      {"del\x7f"
       "char",
       -1},
  };
  for (const auto &c : cases) {
    EXPECT_EQ(set(c.secret), c.result) << c.secret;
    // Nothing is cleared between cases, so "abc" right after an accepted secret also shows that a
    // refusal drops the old one.
    EXPECT_EQ(sms_password_active(), c.result == 0) << c.secret;
  }
}

TEST_F(SmsPassword, RefusedSecretLeavesNoPasswordBehind) {
  ASSERT_EQ(set("first-secret"), 0);
  EXPECT_EQ(set("no"), -1);
  EXPECT_EQ(sms_password_active(), 0);
}

// Offsets and lengths count bytes: " \t\r\ns3cret\tDO" has four blanks, so start is 4 and len 6,
// and the two-byte "\xc3\xa4" gives len 2. With blanks only, start is the text's end and len 0.
TEST_F(SmsPassword, FirstWordSkipsLeadingBlanks) {
  const struct {
    const char *text;
    size_t start, len;
  } cases[] = {
      {"s3cret DO 1", 0, 6}, {" \t\r\ns3cret\tDO", 4, 6}, {"s3cret", 0, 6}, {"", 0, 0},
      {" \v\f ", 4, 0},      {"\xc3\xa4 x", 0, 2},
  };
  for (const auto &c : cases) {
    sms_first_word w = sms_password_first_word(c.text);
    EXPECT_EQ(w.start, c.start) << c.text;
    EXPECT_EQ(w.len, c.len) << c.text;
  }
}

// A first word that is a command word in any letter case, or no word at all, gives MISSING; other
// mismatches give WRONG, so "dos" is WRONG. On OK the blanks after the password are skipped, but
// those inside and after the command stay.
TEST_F(SmsPassword, ChecksTheFirstWordAndHandsOnTheRest) {
  ASSERT_EQ(set("Pa55#word"), 0);
  const struct {
    const char *text;
    sms_password_verdict verdict;
    const char *command;  // on SMS_PASSWORD_OK
  } cases[] = {
      {"Pa55#word DO 1", SMS_PASSWORD_OK, "DO 1"},
      {"  Pa55#word \t get  dio status ", SMS_PASSWORD_OK, "get  dio status "},
      {"Pa55#word", SMS_PASSWORD_OK, ""},
      {"Pa55#word   ", SMS_PASSWORD_OK, ""},
      {"pa55#word DO 1", SMS_PASSWORD_WRONG, nullptr},  // case matters
      {"Pa55#wor DO 1", SMS_PASSWORD_WRONG, nullptr},   // a prefix
      {"Pa55#wordd DO 1", SMS_PASSWORD_WRONG, nullptr},
      {"Pa55#word1", SMS_PASSWORD_WRONG, nullptr},
      {"Xa55#word DO 1", SMS_PASSWORD_WRONG, nullptr},
      {"1 Pa55#word DO 1", SMS_PASSWORD_WRONG, nullptr},
      {"DO 1", SMS_PASSWORD_MISSING, nullptr},
      {"  get dio status", SMS_PASSWORD_MISSING, nullptr},
      {"Get", SMS_PASSWORD_MISSING, nullptr},
      {"", SMS_PASSWORD_MISSING, nullptr},
      {" \t ", SMS_PASSWORD_MISSING, nullptr},
      {"dos 1", SMS_PASSWORD_WRONG, nullptr},
  };
  for (const auto &c : cases) {
    // The marker shows that the command pointer is written only on SMS_PASSWORD_OK.
    const char *command = "untouched";
    EXPECT_EQ(sms_password_check(c.text, &command), c.verdict) << c.text;
    if (c.command) {
      EXPECT_STREQ(command, c.command) << c.text;
    } else {
      EXPECT_STREQ(command, "untouched") << c.text;
    }
  }
}

TEST_F(SmsPassword, LongestPasswordAndLongerWords) {
  const std::string secret(SMS_PASSWORD_MAX, 'k');
  ASSERT_EQ(set(secret), 0);
  const char *command = nullptr;
  // Held in a named string so that it is still alive when command is read after the check.
  const std::string text = secret + " DO 0";
  EXPECT_EQ(sms_password_check(text.c_str(), &command), SMS_PASSWORD_OK);
  EXPECT_STREQ(command, "DO 0");
  EXPECT_EQ(sms_password_check((secret + "k DO 0").c_str(), &command), SMS_PASSWORD_WRONG);
  EXPECT_EQ(sms_password_check(std::string(1000, 'k').c_str(), &command), SMS_PASSWORD_WRONG);
}

TEST_F(SmsPassword, MaskIsFixedAndNoPasswordCanBeACommandWord) {
  EXPECT_STREQ(SMS_PASSWORD_MASK, "********");
  // "get" has three letters, so a secret of the minimum length or more can't equal it or the
  // shorter "do".
  EXPECT_GT(SMS_PASSWORD_MIN, strlen("get"));
}

std::string masked(const std::string &text, unsigned flags) {
  std::string out;
  // The masker hands out text in pieces, so the callback appends; it captures nothing and reaches
  // the string through ctx.
  sms_password_mask(
      text.data(), text.size(), flags,
      [](void *ctx, const char *piece, size_t len) { static_cast<std::string *>(ctx)->append(piece, len); }, &out);
  return out;
}

// Every shape of message that can carry the secret, each again with the
// secret in other letter cases: the first word and every occurrence are
// masked, nothing else.
TEST_F(SmsPassword, MasksTheFirstWordAndEveryOccurrenceInAnyCase) {
  ASSERT_EQ(set("Tq7-Barn-42"), 0);
  const struct {
    std::string text;  // "@" stands for the secret
    std::string shown;
  } cases[] = {
      {"@ DO 1", "******** DO 1"},
      {"Hello @ DO 1", "******** ******** DO 1"},
      {"DO 1 @", "******** 1 ********"},
      {"@ @ DO 1", "******** ******** DO 1"},
      {"please @", "******** ********"},
      {"  x@y DO 1", "  ******** DO 1"},  // first word, the secret inside it
      {"DO x@y", "******** x********y"},  // inside a longer word
      {"DO @@", "******** ********"},     // adjacent: one stretch
      {"DO @\n@\tx", "******** ********\n********\tx"},
      {"DO Tq7-Barn-4", "******** Tq7-Barn-4"},  // not the whole secret
      {"", ""},
      {"   ", "   "},
  };
  const char *spellings[] = {"Tq7-Barn-42", "TQ7-BARN-42", "tq7-barn-42", "tQ7-bArN-42"};
  for (const auto &c : cases) {
    for (const char *spelling : spellings) {
      std::string text = c.text;
      // Ends because no spelling contains "@".
      for (size_t at; (at = text.find('@')) != std::string::npos;) text.replace(at, 1, spelling);
      SCOPED_TRACE(text);
      EXPECT_EQ(masked(text, SMS_MASK_FIRST_WORD), c.shown);
      // Deliberately shorter than some results: "******** ******** DO 1" has 22 characters, so the
      // call returns 22 while the buffer gets the first 15 and a NUL.
      char buf[16];
      EXPECT_EQ(sms_password_mask_into(text.data(), text.size(), SMS_MASK_FIRST_WORD, buf, sizeof buf), c.shown.size());
      EXPECT_EQ(std::string(buf), c.shown.substr(0, sizeof buf - 1));
    }
  }
}

TEST_F(SmsPassword, OverlappingOccurrencesAndCutTextsLeaveNothingOfTheSecret) {
  ASSERT_EQ(set("abab"), 0);
  // "abab" occurs at offsets 1 and 3; the overlapping stretch 1 to 6 becomes one mask. In the next
  // text only "ABAB" matches, which leaves the last "A".
  EXPECT_EQ(masked("xababab y", 0), "x******** y");
  EXPECT_EQ(masked("x ABABA", 0), "x ********A");
  ASSERT_EQ(set("1234"), 0);
  EXPECT_EQ(masked("DO 1 123", 0), "DO 1 123") << "not cut: only a beginning";
  EXPECT_EQ(masked("DO 1 123", SMS_MASK_CUT), "DO 1 ********") << "cut: may be the secret";
  EXPECT_EQ(masked("DO 1 12", SMS_MASK_CUT), "DO 1 ********");
  // The "x" after "12" means the text no longer ends in a beginning of "1234", so nothing is
  // masked even when cut.
  EXPECT_EQ(masked("DO 1 12x", SMS_MASK_CUT), "DO 1 12x");
}

TEST_F(SmsPassword, WithoutAPasswordNothingIsMasked) {
  EXPECT_EQ(masked("secret DO 1", SMS_MASK_FIRST_WORD | SMS_MASK_CUT), "secret DO 1");
}

}  // namespace
