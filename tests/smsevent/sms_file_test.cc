// The received-message reader: smsd's headers, every alphabet it writes, the
// sender number and each reason for refusing a file.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <memory>
#include <string>

#include "sms_file.h"

namespace {

// Ends without an empty line, so more headers can follow. Type 91 is what brings the '+':
// 4915112345678 has to come out as +4915112345678.
const std::string INTL = "From: 4915112345678\nFrom_TOA: 91 international, ISDN/telephone\n";

// An empty alphabet leaves the header out altogether instead of writing it with no value. Length
// stays 9 whatever the text is, so the cases hold only if the text runs to the end of the data:
// "DO 1" has 4 bytes.
std::string file(const std::string &headers, const std::string &alphabet, const std::string &text) {
  return headers + "From_SMSC: 4915200000\nSent: 24-05-01 12:00:00\nSubject: GSM1\n" +
         (alphabet.empty() ? "" : "Alphabet: " + alphabet + "\n") + "Length: 9\n\n" + text;
}

// UTF-16 big-endian bytes of a UTF-8 literal, surrogates for non-BMP.
std::string ucs2(const std::u16string &s) {
  // Each UTF-16 unit becomes two bytes, high one first: the euro sign U+20AC gives 20 AC, and
  // U+1F600, held as the units D83D and DE00, gives D8 3D DE 00.
  std::string out;
  for (char16_t c : s) out += static_cast<char>(c >> 8), out += static_cast<char>(c & 0xFF);
  return out;
}

// The size goes along with the pointer, so NUL bytes inside the data reach the parser. Each call
// also checks that the two ways of reporting agree: status 0 exactly when the reason is empty. The
// tests can then look at the reason alone.
std::unique_ptr<sms_message> parse(const std::string &data) {
  auto msg = std::make_unique<sms_message>();
  int rc = sms_file_parse(data.data(), data.size(), msg.get());
  EXPECT_EQ(rc == 0, msg->reason[0] == '\0') << "status " << rc << ", reason '" << msg->reason << "'";
  return msg;
}

struct accepted_case {
  const char *name;
  std::string data;
  std::string number;
  std::string text;  // UTF-8
};

TEST(SmsFile, TextsArriveAsTheUtf8OfWhatWasSent) {
  const accepted_case cases[] = {
      {"plain command", file(INTL, "ISO", "DO 1"), "+4915112345678", "DO 1"},
      {"ISO euro sign", file(INTL, "ISO", "\xA4 5"), "+4915112345678", "€ 5"},
      {"ISO-8859-15 letters beyond Latin-1", file(INTL, "ISO", "\xA6\xA8\xB4\xB8\xBC\xBD\xBE"), "+4915112345678",
       "ŠšŽžŒœŸ"},
      {"ISO accented letters", file(INTL, "ISO", "\xE4\xE9\xF1\xDF\xC7"), "+4915112345678", "äéñßÇ"},
      {"ISO with smsd's Greek bytes", file(INTL, "ISO", "\x81\x82\x83\x84\x85\x86\x87\x88\x89\x8A"), "+4915112345678",
       "ΔΦΓΛΩΠΨΣΘΞ"},
      {"ISO spelled ISO8859-15", file(INTL, "ISO8859-15", "\xA4"), "+4915112345678", "€"},
      {"no Alphabet header is ISO", file(INTL, "", "\xA4"), "+4915112345678", "€"},
      {"Latin is ISO", file(INTL, "Latin", "\xE9"), "+4915112345678", "é"},
      {"UTF-8 as smsd writes it", file(INTL, "UTF-8", "DO 1 € ΔΩ ä"), "+4915112345678", "DO 1 € ΔΩ ä"},
      {"UTF-8 with four-byte characters", file(INTL, "UTF-8", "ok \xF0\x9F\x98\x80"), "+4915112345678",
       "ok \xF0\x9F\x98\x80"},
      {"UCS2 Cyrillic", file(INTL, "UCS2", ucs2(u"Привет")), "+4915112345678", "Привет"},
      {"UCS2 Chinese", file(INTL, "UCS2", ucs2(u"你好")), "+4915112345678", "你好"},
      {"UCS2 surrogate pair", file(INTL, "UCS2", ucs2(u"a\U0001F600b")), "+4915112345678",
       "a\xF0\x9F\x98\x80"
       "b"},
      {"UCS2 euro and line end", file(INTL, "UCS2", ucs2(u"€\r\n")), "+4915112345678", "€\r\n"},
      {"Unicode is UCS2", file(INTL, "Unicode", ucs2(u"do 0")), "+4915112345678", "do 0"},
      {"GSM alphabet with extension", file(INTL, "GSM", std::string("\x00\x01\x10\x1B\x65\x1B\x2F\x1B\x3C", 9)),
       "+4915112345678", "@£Δ€\\["},
      {"quotes, backslashes, percent", file(INTL, "ISO", "\"a\" 'b' \\n %s %d\\"), "+4915112345678",
       "\"a\" 'b' \\n %s %d\\"},
      {"line ends kept, none added", file(INTL, "ISO", "a\nb\r\nc\n"), "+4915112345678", "a\nb\r\nc\n"},
      {"control bytes kept",
       file(INTL, "ISO",
            "a\x01\x07\t\x1B\x7F"
            "b"),
       "+4915112345678",
       "a\x01\x07\t\x1B\x7F"
       "b"},
      {"empty text", file(INTL, "ISO", ""), "+4915112345678", ""},
      {"text that looks like headers", file(INTL, "ISO", "From: 1\n\nTo: 2"), "+4915112345678", "From: 1\n\nTo: 2"},
      {"headers with CRLF", "From: 4915112345678\r\nFrom_TOA: 91 international\r\nAlphabet: ISO\r\n\r\nDO 1",
       "+4915112345678", "DO 1"},
      {"national number with trunk prefix",
       file("From: 015112345678\nFrom_TOA: A1 national, ISDN/telephone\n", "ISO", "DO 0"), "015112345678", "DO 0"},
      {"unknown type of number", file("From: 015112345678\nFrom_TOA: 81 unknown, ISDN/telephone\n", "ISO", "x"),
       "015112345678", "x"},
      {"international without the extension bit", file("From: 4930123456\nFrom_TOA: 11\n", "ISO", "x"), "+4930123456",
       "x"},
      {"no From_TOA: number as written", file("From: 4930123456\n", "ISO", "x"), "4930123456", "x"},
      {"number with '+' kept", file("From: +4930123456\nFrom_TOA: 81 unknown\n", "ISO", "x"), "+4930123456", "x"},
      {"32 digits", file("From: 12345678901234567890123456789012\nFrom_TOA: 91 international\n", "ISO", "x"),
       "+12345678901234567890123456789012", "x"},
      {"first of two From headers", file("From: 111\nFrom: 222\n", "ISO", "x"), "111", "x"},
      {"no headers but From", "From: 4930\n\nx", "4930", "x"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    auto msg = parse(c.data);
    EXPECT_EQ(msg->reason, std::string()) << c.name;
    EXPECT_EQ(msg->number, c.number);
    EXPECT_EQ(std::string(msg->text, msg->text_len), c.text);
    // Equal lengths mean that the text has no NUL inside and ends in one right behind its last
    // byte, so it can be read as a C string too.
    EXPECT_EQ(strlen(msg->text), msg->text_len);
  }
}

struct refused_case {
  const char *name;
  std::string data;
  const char *reason;
};

TEST(SmsFile, FilesThatCannotBePassedOnAreRefusedWithTheReason) {
  // SMS_FILE_MAX bytes by itself, so the headers that file() adds take the data over the limit.
  const std::string big(SMS_FILE_MAX, 'x');
  // Literals with a NUL state their length, since the conversion would otherwise stop there. The
  // odd UCS2 row is 00 61 00: a whole 'a' and half a character. C0 AF is '/' in two bytes where
  // one would do, and ED A0 80 is the surrogate U+D800. The 33 digits stand one past the 32 that
  // the accepted cases allow.
  const refused_case cases[] = {
      {"no From", file("", "ISO", "DO 1"), "no sender number (From: missing or empty)"},
      {"empty From", file("From: \n", "ISO", "DO 1"), "no sender number (From: missing or empty)"},
      {"no empty line", INTL + "Alphabet: ISO\nDO 1", "no empty line after the headers"},
      {"empty file", "", "no empty line after the headers"},
      {"binary alphabet", file(INTL, "binary", "\x01\x02"), "binary message (Alphabet: binary), not a text"},
      {"unknown alphabet", file(INTL, "EBCDIC", "x"), "unknown alphabet 'EBCDIC'"},
      {"over the limit", file(INTL, "ISO", big), "larger than 16384 bytes"},
      {"alphanumeric sender", file("From: Operator\nFrom_TOA: D0 alphanumeric\n", "ISO", "x"),
       "sender 'Operator' is not a phone number (an optional '+' and 1 to 32 digits)"},
      {"33 digits", file("From: 123456789012345678901234567890123\n", "ISO", "x"),
       "sender '123456789012345678901234567890123' is not a phone number (an optional '+' and 1 to 32 digits)"},
      {"grouped number", file("From: 49 151 123\n", "ISO", "x"),
       "sender '49 151 123' is not a phone number (an optional '+' and 1 to 32 digits)"},
      // Outside bytes in a reason are escaped: the line smsd logs stays one line.
      {"sender with a terminal escape", file("From: 49\x1b[2J\\\n", "ISO", "x"),
       "sender '49\\x1b[2J\\\\' is not a phone number (an optional '+' and 1 to 32 digits)"},
      {"sender with a line separator",
       file("From: 49\xe2\x80\xa8"
            "GSM1: ok\n",
            "ISO", "x"),
       "sender '49\\u2028GSM1: ok' is not a phone number (an optional '+' and 1 to 32 digits)"},
      {"alphabet with a C1 control", file(INTL, "IS\xc2\x85O", "x"), "unknown alphabet 'IS\\u0085O'"},
      {"bare plus", file("From: +\n", "ISO", "x"),
       "sender '+' is not a phone number (an optional '+' and 1 to 32 digits)"},
      {"smsd's undecodable PDU", "Error: Cannot decode PDU\nFrom: \nAlphabet: ISO\n\nPDU ERROR",
       "smsd could not decode the message (Error: Cannot decode PDU)"},
      {"NUL in ISO text", file(INTL, "ISO", std::string("DO\0 1", 5)),
       "text holds a NUL character, which a bus string cannot carry"},
      {"NUL in UCS2 text", file(INTL, "UCS2", ucs2(u"a") + std::string("\0\0", 2)),
       "text holds a NUL character, which a bus string cannot carry"},
      {"UCS2 of odd length", file(INTL, "UCS2", std::string("\0a\0", 3)), "UCS2 text of an odd number of bytes"},
      {"UCS2 lone high surrogate", file(INTL, "UCS2", ucs2(u"a") + "\xD8\x3D"), "unpaired surrogate in a UCS2 text"},
      {"UCS2 lone low surrogate", file(INTL, "UCS2", std::string("\xDE\x00", 2) + ucs2(u"a")),
       "unpaired surrogate in a UCS2 text"},
      {"UTF-8 cut short", file(INTL, "UTF-8", "\xE2\x82"), "text is not valid UTF-8"},
      {"UTF-8 overlong", file(INTL, "UTF-8", "\xC0\xAF"), "text is not valid UTF-8"},
      {"UTF-8 surrogate", file(INTL, "UTF-8", "\xED\xA0\x80"), "text is not valid UTF-8"},
      {"Latin-1 in a UTF-8 file", file(INTL, "UTF-8", "\xE9"), "text is not valid UTF-8"},
      {"GSM byte above 0x7F", file(INTL, "GSM", "\x80"), "byte above 0x7F in a GSM 7-bit text"},
      {"GSM escape at the end", file(INTL, "GSM", "a\x1B"), "escape without a character in a GSM 7-bit text"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    auto msg = parse(c.data);
    EXPECT_STREQ(msg->reason, c.reason);
    // A refusal must leave no number and no text length behind, even where the sender was fine and
    // just the text failed, as in the NUL rows.
    EXPECT_STREQ(msg->number, "");
    EXPECT_EQ(msg->text_len, 0u);
  }
}

TEST(SmsFile, TheLimitIsOnTheWholeFile) {
  std::string head = INTL + "Alphabet: ISO\n\n";
  // Headers count towards the limit. They take 78 bytes here, so with the 16384 that the refusal
  // names there is room for 16306 euro signs, which grow to 48918 bytes of UTF-8.
  std::string at_limit = head + std::string(SMS_FILE_MAX - head.size(), '\xA4');
  auto msg = parse(at_limit);
  ASSERT_STREQ(msg->reason, "");
  EXPECT_EQ(msg->text_len, 3 * (SMS_FILE_MAX - head.size())) << "every euro sign is three bytes in UTF-8";
  // The limit itself is still allowed; one byte more is not.
  msg = parse(at_limit + "x");
  EXPECT_STREQ(msg->reason, "larger than 16384 bytes");
}

// The caller unlinks the file. The checks are EXPECT because ASSERT works only in functions that
// return void. The path is an array since mkstemp writes the chosen name over the X's.
std::string temp_file(const std::string &content) {
  char path[] = "/tmp/sms_file_test.XXXXXX";
  int fd = mkstemp(path);
  EXPECT_GE(fd, 0);
  EXPECT_EQ(write(fd, content.data(), content.size()), static_cast<ssize_t>(content.size()));
  close(fd);
  return path;
}

TEST(SmsFile, LoadReadsTheFileOrSaysWhyNot) {
  // One message serves all the loads below, so each load has to set the reason anew and not leave
  // the previous one standing.
  auto msg = std::make_unique<sms_message>();
  std::string path = temp_file(file(INTL, "UCS2", ucs2(u"do 0 €")));
  EXPECT_EQ(sms_file_load(path.c_str(), msg.get()), 0) << msg->reason;
  EXPECT_STREQ(msg->text, "do 0 €");
  EXPECT_STREQ(msg->number, "+4915112345678");
  unlink(path.c_str());

  path = temp_file(file(INTL, "ISO", std::string(SMS_FILE_MAX * 2, 'x')));
  EXPECT_EQ(sms_file_load(path.c_str(), msg.get()), -1);
  EXPECT_STREQ(msg->reason, "larger than 16384 bytes");
  unlink(path.c_str());

  EXPECT_EQ(sms_file_load("/nonexistent/GSM1.abcdef", msg.get()), -1);
  EXPECT_STREQ(msg->reason, "cannot open: No such file or directory");
  // Opening a directory for reading succeeds on Linux and the read then fails with EISDIR, which
  // reaches the failure after a successful open.
  EXPECT_EQ(sms_file_load("/tmp", msg.get()), -1);
  EXPECT_STREQ(msg->reason, "cannot read: Is a directory");
}

}  // namespace
