// Alarm texts: the %t and %% expansion, the one-SMS fit (GSM septets with
// the extension table counting two, else UTF-16 units) and the spool bytes.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "alarm_text.h"

namespace {

// The time behind %t in the expansion tests. struct tm counts years from 1900 and months from 0,
// so tm_mon 11 is December; the one-digit hour, minute and second show the zero padding.
struct tm sample_time() {
  struct tm t = {};
  t.tm_year = 2026 - 1900;
  t.tm_mon = 11;
  t.tm_mday = 17;
  t.tm_hour = 9;
  t.tm_min = 5;
  t.tm_sec = 7;
  return t;
}

struct expand_case {
  const char *tmpl;
  const char *expected;  // null: refused
};

// No row uses %h or %n, so the loop passes null for the names. A % before a blank, at the end or
// before an unknown letter refuses the whole text.
const expand_case expand_cases[] = {
    {"DI changed to 1", "DI changed to 1"},
    {"Door open at %t", "Door open at 2026-12-17 09:05:07"},
    {"%t", "2026-12-17 09:05:07"},
    {"100%% sure at %t!", "100% sure at 2026-12-17 09:05:07!"},
    {"%%t is literal", "%t is literal"},
    {"", ""},
    {"50% off", nullptr},
    {"ends in %", nullptr},
    {"%d", nullptr},
};

TEST(alarm_text, expands_as_listed) {
  struct tm when = sample_time();
  for (const expand_case &c : expand_cases) {
    char out[ALARM_TEXT_SIZE];
    // Starts null so that a refusal which gives no reason fails the test.
    const char *reason = nullptr;
    int rc = alarm_text_expand(c.tmpl, &when, nullptr, out, sizeof out, &reason);
    if (c.expected) {
      EXPECT_EQ(rc, 0) << c.tmpl;
      EXPECT_STREQ(out, c.expected) << c.tmpl;
    } else {
      EXPECT_EQ(rc, -1) << c.tmpl;
      EXPECT_NE(reason, nullptr) << c.tmpl;
    }
  }
}

TEST(alarm_text, expansion_refuses_a_short_buffer) {
  struct tm when = sample_time();
  // Room for nine characters and the NUL. "at %t" needs 3 + 19 = 22 characters, "123456789" fills
  // the buffer exactly, and a tenth character leaves no place for the NUL.
  char out[10];
  const char *reason = nullptr;
  EXPECT_EQ(alarm_text_expand("at %t", &when, nullptr, out, sizeof out, &reason), -1);
  EXPECT_EQ(alarm_text_expand("123456789", &when, nullptr, out, sizeof out, &reason), 0);
  EXPECT_EQ(alarm_text_expand("1234567890", &when, nullptr, out, sizeof out, &reason), -1);
}

std::string times(const std::string &s, size_t n) {
  std::string out;
  for (size_t i = 0; i < n; i++) out += s;
  return out;
}

// alphabet and units are compared only where fits is true; refused rows carry 0 there as filler.
struct fit_case {
  const char *name;
  std::string text;
  bool fits;
  int alphabet;
  size_t units;
};

// These constants are built at start-up in the order written, so they must stay above fit_cases,
// whose rows are built from them.
const std::string EURO = "\xE2\x82\xAC";       // extension table: two septets
const std::string UMLAUT = "\xC3\xBC";         // ü, basic table
const std::string DELTA = "\xCE\x94";          // Δ, basic table
const std::string CYRILLIC = "\xD0\x96";       // Ж, outside the alphabet
const std::string EMOJI = "\xF0\x9F\x9A\xAA";  // door, two UTF-16 units

// One SMS holds 160 septets, or 70 UTF-16 units as soon as a single character is outside the GSM
// alphabet. So 79 brackets and "ab" make 158 + 2 = 160 and fit, while one Cyrillic letter and 70
// plain ones make 71 and do not.
const fit_case fit_cases[] = {
    {"160 plain characters fit", times("a", 160), true, ALARM_ALPHABET_GSM, 160},
    {"161 plain characters do not", times("a", 161), false, 0, 0},
    {"GSM letters beyond ASCII count one", times(UMLAUT, 80) + times(DELTA, 80), true, ALARM_ALPHABET_GSM, 160},
    {"80 euro signs are 160 septets", times(EURO, 80), true, ALARM_ALPHABET_GSM, 160},
    {"80 euro signs and one more do not fit", times(EURO, 80) + "a", false, 0, 0},
    {"brackets count two", times("[", 79) + "ab", true, ALARM_ALPHABET_GSM, 160},
    {"brackets past 160 septets", times("{", 79) + "abc", false, 0, 0},
    {"70 Cyrillic fit as Unicode", times(CYRILLIC, 70), true, ALARM_ALPHABET_UCS2, 70},
    {"one Cyrillic among 69 plain fits", CYRILLIC + times("a", 69), true, ALARM_ALPHABET_UCS2, 70},
    {"one Cyrillic among 70 plain does not", CYRILLIC + times("a", 70), false, 0, 0},
    {"an emoji counts two units", EMOJI + times("a", 68), true, ALARM_ALPHABET_UCS2, 70},
    {"an emoji and 69 more do not fit", EMOJI + times("a", 69), false, 0, 0},
    {"the euro counts one unit in Unicode", CYRILLIC + times(EURO, 69), true, ALARM_ALPHABET_UCS2, 70},
    // The escape septet has no character: neither U+FFFF nor the no-break
    // space a reader shows for it is in the alphabet.
    {"U+FFFF is not a GSM character", "a\xEF\xBF\xBF", true, ALARM_ALPHABET_UCS2, 2},
    {"a no-break space is not a GSM character", "a\xC2\xA0", true, ALARM_ALPHABET_UCS2, 2},
    {"broken UTF-8 is refused", "a\xC3", false, 0, 0},
    {"an overlong form is refused", "\xC0\xAF", false, 0, 0},
    {"a surrogate is refused", "\xED\xA0\x80", false, 0, 0},
};

TEST(alarm_text, fit_as_listed) {
  for (const fit_case &c : fit_cases) {
    int alphabet = -1;
    size_t units = 0;
    const char *reason = nullptr;
    int rc = alarm_text_fit(c.text.c_str(), &alphabet, &units, &reason);
    if (c.fits) {
      EXPECT_EQ(rc, 0) << c.name;
      EXPECT_EQ(alphabet, c.alphabet) << c.name;
      EXPECT_EQ(units, c.units) << c.name;
    } else {
      EXPECT_EQ(rc, -1) << c.name;
      EXPECT_NE(reason, nullptr) << c.name;
    }
  }
}

// The check gets the template without a time, so it has to count %t at its fixed width. It refuses
// a bad placeholder as well as a text that is too long.
TEST(alarm_text, start_up_check_counts_the_expanded_time) {
  const char *reason = nullptr;
  // %t is 19 characters: 141 more fit, 142 do not.
  EXPECT_EQ(alarm_text_check((times("a", 141) + "%t").c_str(), nullptr, &reason), 0);
  EXPECT_EQ(alarm_text_check((times("a", 142) + "%t").c_str(), nullptr, &reason), -1);
  // %% is one character.
  EXPECT_EQ(alarm_text_check(times("%%", 160).c_str(), nullptr, &reason), 0);
  EXPECT_EQ(alarm_text_check("DI changed to 1", nullptr, &reason), 0);
  EXPECT_EQ(alarm_text_check("bad %x", nullptr, &reason), -1);
}

TEST(alarm_text, host_and_connection_names_expand_where_allowed) {
  struct tm when = sample_time();
  // The first member is what %h expands to, the second what %n does. A null second member makes %n
  // a refused placeholder, while null for the whole struct turns %h into nothing: "on %h" gives
  // "on ".
  const alarm_text_vars tunnel = {"gw-north", "head-office"};
  const alarm_text_vars input = {"gw-north", nullptr};
  const struct {
    const char *tmpl;
    const alarm_text_vars *vars;
    const char *expected;  // null: refused
  } cases[] = {
      {"%h: tunnel %n down at %t", &tunnel, "gw-north: tunnel head-office down at 2026-12-17 09:05:07"},
      {"%n%n %%n", &tunnel, "head-officehead-office %n"},
      {"Door open on %h", &input, "Door open on gw-north"},
      {"Door %n", &input, nullptr},
      {"on %h", nullptr, "on "},
  };
  for (const auto &c : cases) {
    char out[ALARM_TEXT_SIZE];
    const char *reason = nullptr;
    int rc = alarm_text_expand(c.tmpl, &when, c.vars, out, sizeof out, &reason);
    if (c.expected) {
      EXPECT_EQ(rc, 0) << c.tmpl;
      EXPECT_STREQ(out, c.expected) << c.tmpl;
    } else {
      EXPECT_EQ(rc, -1) << c.tmpl;
      // The message leaves %n out because the one refused row has no connection name to put there.
      EXPECT_STREQ(reason, "only %t, %h and %% may follow a %") << c.tmpl;
    }
  }
  const char *reason = nullptr;
  // The names count: 63 characters of a name and 97 more fill one SMS.
  const alarm_text_vars longest = {"", "nnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnn"};
  EXPECT_EQ(alarm_text_check((times("a", 97) + "%n").c_str(), &longest, &reason), 0);
  EXPECT_EQ(alarm_text_check((times("a", 98) + "%n").c_str(), &longest, &reason), -1);
}

// The cut works in place on a writable, NUL-terminated buffer and returns 1 if it shortened the
// text, 0 if it left it alone.
TEST(alarm_text, a_text_too_long_is_cut_at_a_character_boundary) {
  std::string gsm = times("a", 170);
  EXPECT_EQ(alarm_text_cut(gsm.data()), 1);
  // The string object still has its size of 170; strlen stops at the NUL that the cut put in.
  EXPECT_EQ(strlen(gsm.c_str()), 160u);
  // Two bytes each, seventy fit.
  std::string cyrillic = times("\xD0\x94", 75);
  EXPECT_EQ(alarm_text_cut(cyrillic.data()), 1);
  // Rebuilt from c_str() for the same reason: the text must end after 70 letters, or 140 bytes,
  // with no letter split.
  EXPECT_EQ(std::string(cyrillic.c_str()), times("\xD0\x94", 70));
  std::string fits = "DI changed to 1";
  EXPECT_EQ(alarm_text_cut(fits.data()), 0);
  EXPECT_EQ(fits, "DI changed to 1");
}

TEST(alarm_text, spool_bytes_name_their_alphabet) {
  // UCS2 bytes can hold zeros: "A" is 00 41, so that literal needs its length of 4 spelled out,
  // and the output is compared by len and not up to a NUL. The emoji U+1F6AA becomes the surrogate
  // pair D83D DEAA, high byte first.
  struct enc_case {
    std::string text;
    const char *header;
    std::string bytes;
  } cases[] = {
      {"Door open", "ISO", "Door open"},
      // UTF-8 as configured: the SMS service reads it in ISO texts.
      {"5" + EURO + " " + UMLAUT + DELTA, "ISO", "5" + EURO + " " + UMLAUT + DELTA},
      {"A" + CYRILLIC, "UCS2", std::string("\x00\x41\x04\x16", 4)},
      {EMOJI, "UCS2", "\xD8\x3D\xDE\xAA"},
  };
  for (const enc_case &c : cases) {
    char out[ALARM_TEXT_SIZE];
    size_t len = 0;
    const char *header = nullptr, *reason = nullptr;
    ASSERT_EQ(alarm_text_encode(c.text.c_str(), &header, out, sizeof out, &len, &reason), 0) << c.text;
    EXPECT_STREQ(header, c.header) << c.text;
    EXPECT_EQ(std::string(out, len), c.bytes) << c.text;
  }
  char out[ALARM_TEXT_SIZE];
  size_t len = 0;
  const char *header = nullptr, *reason = nullptr;
  // 161 septets: the encoder refuses a text that is too long and does not cut it.
  EXPECT_EQ(alarm_text_encode(times("a", 161).c_str(), &header, out, sizeof out, &len, &reason), -1);
}

}  // namespace
