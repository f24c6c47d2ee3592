/*
 * These tests check the conversions between UTF-8 text and the two SMS character codings. For the
 * 7-bit alphabet, UTF-8 goes to code points, then to septets, then to packed octets, and the way
 * back is checked against the same table. UCS-2 and UTF-8 decoding are tested on their own, mainly
 * for what they must refuse.
 */
#include <gtest/gtest.h>

#include "gsm_alphabet.h"

#include "sms_pdu.h"

namespace modemsim {
namespace {

std::u32string u32(const std::string &utf8) {
  std::u32string out;
  EXPECT_TRUE(utf8_decode(utf8, &out)) << utf8;
  return out;
}

// The fill shifts the septets up by that many bits: "hi" gives 0x68 | 0x69<<7 = 0x34E8, and one
// fill bit makes it 0x69D0, stored as D0 69.
std::string packed_hex(const std::string &utf8, unsigned fill = 0) {
  std::vector<uint8_t> septets;
  EXPECT_TRUE(gsm7_encode(u32(utf8), &septets)) << utf8;
  return hex_encode(septets_pack(septets, fill));
}

struct packing_case {
  const char *text;
  unsigned fill;
  const char *hex;
};

// Worked by hand from the packing rule: septet n starts at bit 7n (plus the
// fill), least significant bit first.
const packing_case packing_cases[] = {
    {"hellohello", 0, "E8329BFD4697D9EC37"},
    {"A", 0, "41"},
    {"AB", 0, "4121"},      // 0x41 | 0x42<<7 = 0x2141
    {"\u20AC", 0, "9B32"},  // escape 1B, then 65
    {"[]", 0, "1BDEC607"},  // 1B 3C 1B 3E
    {"@", 0, "00"},
    {"hi", 1, "D069"},                  // after a 6-octet header: one fill bit
    {"12345678", 0, "31D98C56B3DD70"},  // eight septets fill seven octets
};

TEST(GsmAlphabet, PacksSeptetsByTheRule) {
  for (auto &c : packing_cases) EXPECT_EQ(packed_hex(c.text, c.fill), c.hex) << c.text;
}

TEST(GsmAlphabet, UnpackingInvertsPacking) {
  for (auto &c : packing_cases) {
    std::vector<uint8_t> septets, octets;
    ASSERT_TRUE(gsm7_encode(u32(c.text), &septets));
    ASSERT_TRUE(hex_decode(c.hex, &octets));
    // The septet count must be passed in, since octets alone are ambiguous: seven septets and
    // eight both take seven octets.
    EXPECT_EQ(septets_unpack(octets, septets.size(), c.fill), septets) << c.text;
    EXPECT_EQ(utf8_encode(gsm7_decode(septets)), c.text);
  }
}

TEST(GsmAlphabet, EveryDefaultAndExtensionCharacterRoundTrips) {
  std::string all =
      "@\u00A3$\u00A5\u00E8\u00E9\u00F9\u00EC\u00F2\u00C7\n\u00D8\u00F8\r\u00C5\u00E5"
      "\u0394_\u03A6\u0393\u039B\u03A9\u03A0\u03A8\u03A3\u0398\u039E\u00C6\u00E6\u00DF\u00C9"
      " !\"#\u00A4%&'()*+,-./0123456789:;<=>?"
      "\u00A1ABCDEFGHIJKLMNOPQRSTUVWXYZ\u00C4\u00D6\u00D1\u00DC\u00A7"
      "\u00BFabcdefghijklmnopqrstuvwxyz\u00E4\u00F6\u00F1\u00FC\u00E0"
      "\f^{}\\[~]|\u20AC";
  std::vector<uint8_t> septets;
  ASSERT_TRUE(gsm7_encode(u32(all), &septets));
  EXPECT_EQ(septets.size(), 127u + 2 * 10);  // 127 defaults, 10 escaped
  auto back = septets_unpack(septets_pack(septets), septets.size());
  EXPECT_EQ(utf8_encode(gsm7_decode(back)), all);
}

// The backquote and the circumflexed a look ordinary but have no code here, so a text with either
// needs another alphabet.
TEST(GsmAlphabet, RefusesCharactersWithoutSevenBitCode) {
  for (const char *text : {"\u041F", "\u4F60", "\u00E2", "`", "\U0001F600"})
    EXPECT_FALSE(gsm7_can_encode(u32(text))) << text;
}

// An escape before a code with no extension character is skipped, and an escape at the very end
// reads as a space.
TEST(GsmAlphabet, EscapeBeforeUnknownCodeReadsAsDefaultCharacter) {
  EXPECT_EQ(utf8_encode(gsm7_decode({0x1B, 0x41})), "A");
  EXPECT_EQ(utf8_encode(gsm7_decode({0x41, 0x1B})), "A ");
}

TEST(Ucs2, BigEndianUnitsWithSurrogatePairs) {
  EXPECT_EQ(hex_encode(ucs2_encode(u32("\u041F\u0440\u0438\u0432\u0435\u0442"))), "041F04400438043204350442");
  EXPECT_EQ(hex_encode(ucs2_encode(u32("\u4F60\u597D"))), "4F60597D");
  // U+1F600 less 0x10000 is 0xF600; its upper ten bits 0x3D give D83D and its lower ten 0x200 give
  // DE00.
  EXPECT_EQ(hex_encode(ucs2_encode(u32("\U0001F600"))), "D83DDE00");
  std::u32string back;
  ASSERT_TRUE(ucs2_decode({0xD8, 0x3D, 0xDE, 0x00, 0x00, 0x41}, &back));
  EXPECT_EQ(back, U"\U0001F600A");
  // Refused are an odd octet count, a low surrogate on its own, and a high surrogate followed by
  // an ordinary unit.
  EXPECT_FALSE(ucs2_decode({0x00}, &back));
  EXPECT_FALSE(ucs2_decode({0xDE, 0x00}, &back));
  EXPECT_FALSE(ucs2_decode({0xD8, 0x3D, 0x00, 0x41}, &back));
}

TEST(Utf8, RejectsMalformedInput) {
  std::u32string out;
  // In order: a sequence cut short, an overlong slash, an encoded surrogate, a five-byte form and
  // a lone continuation byte.
  for (const char *bad : {"\xC3", "\xC0\xAF", "\xED\xA0\x80", "\xF8\x88\x80\x80\x80", "\x80"})
    EXPECT_FALSE(utf8_decode(bad, &out)) << bad;
}

}  // namespace
}  // namespace modemsim
