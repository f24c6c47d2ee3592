#include <gtest/gtest.h>
#include <stddef.h>
#include <stdint.h>

#include <climits>
#include <random>
#include <string>
#include <type_traits>

#include "command_parser.h"

#include "log_escape.h"
#include "sms_password.h"
#include "stdout_capture.h"

namespace {

// The record's layout is what the SMS method and any C caller rely on.
static_assert(std::is_same_v<decltype(dio_command::type), int32_t>);
static_assert(sizeof(dio_command::pin) == 16);
static_assert(std::is_same_v<decltype(dio_command::value), int32_t>);
static_assert(std::is_same_v<decltype(dio_command::timeout), int32_t>);
// The two flags must stay single bytes; widening either to int would move the error text for a
// caller built against the old layout.
static_assert(sizeof(dio_command::valid) == 1 && sizeof(dio_command::has_timeout) == 1);
static_assert(sizeof(dio_command::error) == 128);
// Only the order of the fields is fixed here, not their exact offsets, so padding between them is
// left to the compiler.
static_assert(offsetof(dio_command, type) < offsetof(dio_command, pin) &&
              offsetof(dio_command, pin) < offsetof(dio_command, value) &&
              offsetof(dio_command, value) < offsetof(dio_command, timeout) &&
              offsetof(dio_command, timeout) < offsetof(dio_command, valid) &&
              offsetof(dio_command, valid) < offsetof(dio_command, has_timeout) &&
              offsetof(dio_command, has_timeout) < offsetof(dio_command, error));
static_assert(DIO_CMD_SET_OUTPUT == 0 && DIO_CMD_GET_STATUS == 1 && DIO_CMD_INVALID == 2);

const std::string NEED = "ERROR: Need at least 'DO 0' or 'DO 1' or 'get dio status'\n";

struct parse_case {
  const char *name;
  std::string text;
  int32_t type;
  const char *pin;
  int32_t value;
  int32_t timeout;
  int valid;
  int has_timeout;
  std::string printed;     // the one line printed; the record's error is it without
                           // the line end, cut at 127 characters
  std::string error = "";  // when the printed line escapes outside bytes: the record's error
};

parse_case status(const char *name, std::string text) {
  return {name, std::move(text), DIO_CMD_GET_STATUS, "", 0, -1, 1, 0, ""};
}
parse_case set(const char *name, std::string text, int32_t value, int32_t timeout = -1) {
  return {name, std::move(text), DIO_CMD_SET_OUTPUT, "DO", value, timeout, 1, timeout >= 0, ""};
}
parse_case need(const char *name, std::string text) {
  return {name, std::move(text), DIO_CMD_INVALID, "", 0, -1, 0, 0, NEED};
}
parse_case bad_command(const char *name, std::string text, const std::string &shown) {
  return {name, std::move(text), DIO_CMD_INVALID, "", 0, -1, 0, 0, "ERROR: Invalid command '" + shown + "'\n"};
}
parse_case bad_value(const char *name, std::string text, int32_t value, const std::string &shown) {
  return {name,
          std::move(text),
          DIO_CMD_INVALID,
          "DO",
          value,
          -1,
          0,
          0,
          "ERROR: Value must be 0 or 1, got '" + shown + "'\n"};
}
parse_case bad_timeout(const char *name, std::string text, int32_t value, int32_t timeout, const std::string &shown) {
  return {name,
          std::move(text),
          DIO_CMD_INVALID,
          "DO",
          value,
          timeout,
          0,
          0,
          "ERROR: Timeout must be >= 0, got '" + shown + "'\n"};
}

// Needed where escaping changes the text, since the stored error then cannot be derived from the
// printed line.
parse_case with_error(parse_case c, std::string error) {
  c.error = std::move(error);
  return c;
}

// GoogleTest finds this by argument-dependent lookup and names the row in its messages instead of
// dumping the struct's contents.
void PrintTo(const parse_case &c, std::ostream *os) { *os << c.name; }

// Long enough to overflow the error field but not the working copy: the message has 24 characters
// before the word, so the stored error keeps 103 of the 200.
const std::string WORD_200(200, 'w');
// Far beyond int32_t, so the value saturates, and the message's 34 leading characters leave room
// for 93 of these 100 digits in the stored error.
const std::string DIGITS_100 = "2" + std::string(99, '9');

const parse_case CASES[] = {
    status("status", "get dio status"),
    status("status_upper_case", "GET DIO STATUS"),
    status("status_two_spaces", "get  dio status"),
    status("status_tab", "get\tdio status"),
    status("status_crlf", "get dio status\r\n"),
    status("status_every_blank_kind", "get\v\f dio \r\n\tstatus \t"),
    bad_command("status_leading_space", " get dio status", " get"),
    bad_command("status_leading_tab", "\tget dio status", " get"),
    bad_command("status_extra_word", "get dio status please", "get"),
    bad_command("status_nbsp_not_blank", "get dio status\xa0", "get"),

    need("empty", ""),
    need("blanks_only", " \t\r\n\v\f "),
    need("lone_do", "DO"),
    need("lone_do_blanks", "  DO  \r\n"),
    need("lone_hello", "hello"),
    need("nbsp_joins_words",
         "DO\xa0"
         "1"),
    need("nel_joins_words",
         "DO\x85"
         "1"),

    set("do_1", "DO 1", 1),
    set("do_1_lower", "do 1", 1),
    set("do_0_mixed", "Do 0", 0),
    set("do_1_timeout", "DO 1 30", 1, 30),
    set("extra_words_ignored", "DO 1 30 now please", 1, 30),
    set("extra_bad_word_ignored", "DO 1 30 -5", 1, 30),
    set("blanks_around", " \t DO \r\n 1 \v 30 \f", 1, 30),
    set("no_digits_is_0", "DO abc", 0),
    set("digits_then_junk", "DO 1x", 1),
    set("plus_sign", "DO +1", 1),
    set("leading_zeros", "DO 0001 007", 1, 7),
    set("high_byte_after_digit", "DO 1\x85", 1),
    set("timeout_0", "DO 1 0", 1, 0),
    set("timeout_no_digits", "DO 1 abc", 1, 0),
    set("timeout_minus_0", "DO 0 -0", 0, 0),
    set("timeout_int_max", "DO 1 2147483647", 1, INT32_MAX),
    set("timeout_saturates", "DO 1 2147483648", 1, INT32_MAX),
    set("timeout_huge", "DO 0 99999999999999999999999999", 0, INT32_MAX),

    bad_command("set", "SET 1", "set"),
    // The printed line escapes the invalid byte; the error, the sender's reply, keeps it.
    with_error(bad_command("high_byte_not_lowered", "\xc4O 1", "\\xc4o"), "ERROR: Invalid command '\xc4o'"),
    with_error(bad_command("escape_sequence_escaped", "\x1b[2J 1", "\\x1b[2j"), "ERROR: Invalid command '\x1b[2j'"),
    with_error(bad_value("line_separator_escaped", "DO 2\xe2\x80\xa8", 2, "2\\u2028"),
               "ERROR: Value must be 0 or 1, got '2\xe2\x80\xa8'"),
    with_error(bad_timeout("backslash_escaped", "DO 1 -1\\n", 1, -1, "-1\\\\n"),
               "ERROR: Timeout must be >= 0, got '-1\\n'"),
    bad_command("long_first_word", WORD_200 + " 1", WORD_200),
    bad_command("first_word_253", std::string(253, 'X') + " 1", std::string(253, 'x')),
    need("copy_cuts_second_word", std::string(254, 'X') + " 1"),

    bad_value("value_2", "DO 2", 2, "2"),
    bad_value("value_minus_1", "DO -1", -1, "-1"),
    bad_value("value_word_lowered", "DO 2ABC", 2, "2abc"),
    // atoi would wrap these into 1 or 0.
    bad_value("value_2_pow_32_plus_1", "DO 4294967297", INT32_MAX, "4294967297"),
    bad_value("value_2_pow_32", "DO 4294967296", INT32_MAX, "4294967296"),
    bad_value("value_minus_2_pow_32_plus_1", "DO -4294967295", INT32_MIN, "-4294967295"),
    bad_value("value_int_min", "DO -2147483648", INT32_MIN, "-2147483648"),
    bad_value("value_long_word", "DO " + DIGITS_100, INT32_MAX, DIGITS_100),

    bad_timeout("timeout_minus_5", "DO 1 -5", 1, -5, "-5"),
    bad_timeout("timeout_int_min", "DO 0 -2147483648", 0, INT32_MIN, "-2147483648"),
    bad_timeout("timeout_huge_negative", "DO 1 -99999999999999999999", 1, INT32_MIN, "-99999999999999999999"),

    // Only the first 255 characters count: the "-5" lies beyond them.
    set("cut_at_255", "DO 1" + std::string(251, ' ') + "-5", 1),
    bad_timeout("within_255", "DO 1" + std::string(249, ' ') + "-5", 1, -5, "-5"),
};

class ParseTest : public testing::TestWithParam<parse_case> {};

TEST_P(ParseTest, RecordAndPrintedLine) {
  const parse_case &c = GetParam();
  const std::string original = c.text;
  dio_command cmd;
  std::string printed = capture_stdout([&] { cmd = parse_dio_command(c.text.c_str()); });

  EXPECT_EQ(printed, c.printed);
  EXPECT_EQ(cmd.type, c.type);
  EXPECT_STREQ(cmd.pin, c.pin);
  EXPECT_EQ(cmd.value, c.value);
  EXPECT_EQ(cmd.timeout, c.timeout);
  EXPECT_EQ(cmd.valid, c.valid);
  EXPECT_EQ(cmd.has_timeout, c.has_timeout);
  std::string error = !c.error.empty()    ? c.error
                      : c.printed.empty() ? ""
                                          : c.printed.substr(0, c.printed.size() - 1).substr(0, 127);
  EXPECT_EQ(std::string(cmd.error), error);
  EXPECT_EQ(c.text, original);
}

INSTANTIATE_TEST_SUITE_P(Texts, ParseTest, testing::ValuesIn(CASES),
                         [](const testing::TestParamInfo<parse_case> &info) { return info.param.name; });

// While a password is set, every occurrence of it in a quoted word, in any
// case, shows as the mask, in the printed line and in the error alike; a
// word that the working copy cut masks a tail that begins the secret.
TEST(ParseMasked, SecretInAQuotedWordIsMasked) {
  const std::string secret = "Tq7-Barn-42";
  ASSERT_EQ(sms_password_set(secret.data(), secret.size()), 0);
  const struct {
    std::string text;
    std::string printed;
  } cases[] = {
      {"Tq7-Barn-42 DO 1", "ERROR: Invalid command '********'\n"},
      {"xTQ7-BARN-42y DO 1", "ERROR: Invalid command 'x********y'\n"},
      {"DO 5tq7-barn-42", "ERROR: Value must be 0 or 1, got '5********'\n"},
      {"DO 1 -5Tq7-Barn-42Tq7-Barn-42", "ERROR: Timeout must be >= 0, got '-5********'\n"},
      {"DO 5" + std::string(244, '5') + secret,
       "ERROR: Value must be 0 or 1, got '" + std::string(245, '5') + "********'\n"},
      // The same 255 characters, not cut: only a beginning of the secret, shown.
      {"DO 5" + std::string(244, '5') + "Tq7-Bar",
       "ERROR: Value must be 0 or 1, got '" + std::string(245, '5') + "tq7-bar'\n"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.text);
    dio_command cmd;
    std::string printed = capture_stdout([&] { cmd = parse_dio_command(c.text.c_str()); });
    EXPECT_EQ(printed, c.printed);
    EXPECT_EQ(std::string(cmd.error), c.printed.substr(0, c.printed.size() - 1).substr(0, 127));
  }
  sms_password_clear();
}

// A text much longer than the working copy, and one holding every byte value.
TEST(ParseBounds, LongAndBinaryTexts) {
  // The command and its timeout lie at the very start, so they survive the cut, and the run of z
  // is an ignored extra word.
  std::string huge = "DO 1 5 " + std::string(100000, 'z');
  dio_command cmd = parse_dio_command(huge.c_str());
  EXPECT_EQ(cmd.valid, 1);
  EXPECT_EQ(cmd.timeout, 5);

  std::string all;
  // Zero is left out because it would end the C string. Counting down puts 255 to 33 first, a word
  // of 223 bytes that is no known command, before the blank at 32.
  for (int b = 255; b >= 1; b--) all += static_cast<char>(b);
  // Captured only to keep the raw bytes off the test log; the printed text is not checked.
  capture_stdout([&] { cmd = parse_dio_command(all.c_str()); });
  EXPECT_EQ(cmd.valid, 0);
  EXPECT_EQ(cmd.type, DIO_CMD_INVALID);
}

// Random texts from the language's own pieces: whatever the text, the record
// is one of the outcomes and the printed line matches the stored error.
TEST(ParseBounds, RandomTextsGiveConsistentRecords) {
  const char *pieces[] = {"do", "DO", "get",  "dio", "status", "0",    "1",    "-",    "+",         "9999999999",
                          " ",  "\t", "\r\n", "\v",  "x",      "\xa0", "\xff", "\x80", "2147483648"};
  std::mt19937 rng(12345);
  for (int round = 0; round < 3000; round++) {
    std::string text;
    int n = static_cast<int>(rng() % 90);
    for (int i = 0; i < n; i++) text += pieces[rng() % std::size(pieces)];
    dio_command cmd;
    std::string printed = capture_stdout([&] { cmd = parse_dio_command(text.c_str()); });
    SCOPED_TRACE(text);
    ASSERT_LT(strnlen(cmd.error, sizeof cmd.error), sizeof cmd.error);
    ASSERT_LT(strnlen(cmd.pin, sizeof cmd.pin), sizeof cmd.pin);
    if (cmd.valid) {
      ASSERT_TRUE(printed.empty());
      ASSERT_EQ(cmd.error[0], '\0');
      if (cmd.type == DIO_CMD_SET_OUTPUT) {
        ASSERT_TRUE(cmd.value == 0 || cmd.value == 1);
        ASSERT_EQ(cmd.has_timeout, cmd.timeout >= 0);
        ASSERT_GE(cmd.timeout, -1);
      } else {
        ASSERT_EQ(cmd.type, DIO_CMD_GET_STATUS);
      }
    } else {
      ASSERT_EQ(cmd.type, DIO_CMD_INVALID);
      ASSERT_EQ(cmd.has_timeout, 0);
      ASSERT_FALSE(printed.empty());
      ASSERT_EQ(printed.back(), '\n');
      // The printed line is the error escaped (no piece here makes a valid
      // UTF-8 character, so the error's cut cannot split one).
      char shown[LOG_ESCAPE_MAX(sizeof cmd.error)];
      log_escape_str(cmd.error, shown, sizeof shown);
      ASSERT_EQ(printed.compare(0, strlen(shown), shown), 0) << printed;
      ASSERT_EQ(printed.find('\n'), printed.size() - 1);
    }
  }
}

}  // namespace
