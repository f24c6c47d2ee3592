/*
 * Runs byte strings through log_escape and compares the escaped text and the returned length with
 * fixed expectations. The table rows go through escaped(), whose buffer has room for the whole
 * result, so they test the escaping alone. The later tests call the functions directly, to pin
 * down what a short buffer, a missing one and a null string give.
 */
#include <gtest/gtest.h>

#include <string>

#include "log_escape.h"

namespace {

std::string escaped(const std::string &in) {
  char out[LOG_ESCAPE_MAX(256)];
  size_t need = log_escape(in.data(), in.size(), out, sizeof out);
  // The returned length leaves out the closing NUL, so a result equal to the buffer size would
  // already have been cut.
  EXPECT_LT(need, sizeof out);
  // A raw NUL left in the output would end this std::string early, so the comparison also proves
  // that NUL bytes were escaped.
  EXPECT_EQ(need, std::string(out).size());
  return out;
}

struct Case {
  const char *what;
  // A std::string and not a char pointer, because the row with an embedded NUL needs its explicit
  // length of 3.
  std::string in;
  std::string out;
};

TEST(LogEscape, EscapesWhatCouldBreakOrForgeALine) {
  const Case cases[] = {
      {"plain ASCII", "DO 1 600", "DO 1 600"},
      {"backslash", "a\\b", "a\\\\b"},
      {"line feed starting a forged line", "x\nRefused: sender '+1999'", "x\\nRefused: sender '+1999'"},
      {"carriage return and tab", "a\rb\tc", "a\\rb\\tc"},
      {"other C0 controls and DEL", std::string("\x1b[2J\x01\x7f", 6), "\\x1b[2J\\x01\\x7f"},
      {"NUL inside", std::string("a\0b", 3), "a\\x00b"},
      {"C1 control U+0085 (NEL)", "a\xc2\x85z", "a\\u0085z"},
      {"C1 range ends", "\xc2\x80\xc2\x9f\xc2\xa0", "\\u0080\\u009f\xc2\xa0"},
      {"line and paragraph separators", "a\xe2\x80\xa8z\xe2\x80\xa9", "a\\u2028z\\u2029"},
      {"valid UTF-8 kept", "\xe2\x82\xac \xd0\x96 \xe4\xb8\xad \xf0\x9f\x98\x80",
       "\xe2\x82\xac \xd0\x96 \xe4\xb8\xad \xf0\x9f\x98\x80"},
      {"lone continuation byte", "a\x80z", "a\\x80z"},
      {"truncated sequence at the end", "a\xe2\x82", "a\\xe2\\x82"},
      {"overlong form", "\xc0\xaf", "\\xc0\\xaf"},
      {"surrogate", "\xed\xa0\x80", "\\xed\\xa0\\x80"},
      {"past U+10FFFF", "\xf4\x90\x80\x80", "\\xf4\\x90\\x80\\x80"},
      {"ISO-8859 byte", "caf\xe9!", "caf\\xe9!"},
  };
  for (const Case &c : cases) {
    EXPECT_EQ(escaped(c.in), c.out) << c.what;
  }
}

TEST(LogEscape, CutNeverSplitsAnEscapeAndReportsTheFullLength) {
  char out[6];
  // "ab" + "\n" escape (2) fits in 5 bytes; the next "\x01" (4) does not.
  size_t need = log_escape("ab\n\x01z", 5, out, sizeof out);
  // All 9 characters are reported although only 4 are stored, so a caller can tell a cut by
  // comparing the result with its buffer size.
  EXPECT_EQ(need, 2u + 2u + 4u + 1u);
  EXPECT_STREQ(out, "ab\\n");
  // A UTF-8 character that does not fit whole is left out whole.
  char small[3];
  EXPECT_EQ(log_escape("a\xe2\x82\xac", 4, small, sizeof small), 4u);
  EXPECT_STREQ(small, "a");
}

TEST(LogEscape, NullAndEmpty) {
  char out[4] = "zzz";
  EXPECT_EQ(log_escape_str(nullptr, out, sizeof out), 0u);
  EXPECT_STREQ(out, "");
  // Without a buffer the call only measures.
  EXPECT_EQ(log_escape("x", 1, nullptr, 0), 1u);
}

}  // namespace
