/*
 * These tests check the coding of SMS units as hex strings, in both directions. Two tables of
 * known units drive the delivery and submission tests, and further tests round-trip generated
 * texts, with and without a user data header. Encoding reports failure as an empty string,
 * decoding as false with a reason, and the malformed cases pin the reason's wording. The rest
 * covers the helpers that choose an alphabet, count octets, split long texts and read addresses,
 * whose limits follow from the 140 octets of user data in one message.
 */
#include <gtest/gtest.h>

#include "sms_pdu.h"

namespace modemsim {
namespace {

const sms_address SMSC{"491722270333", TOA_INTERNATIONAL};

// One unit in both forms, used by the encoding and the decoding test alike, so a new row must hold
// in both directions.
struct deliver_case {
  const char *name;
  const char *from;
  uint8_t from_toa;
  uint8_t dcs;
  // The last member counts quarter hours from UTC. UTC-4 is -16, written 69: the digits 1 and 6
  // swapped, with the sign bit 8 added to the 1.
  sms_timestamp scts;
  // Held without its length octet, which the encoder puts in front: 00 03 07 02 01 appears as 05
  // 00 03 07 02 01.
  std::vector<uint8_t> udh;
  const char *text;
  const char *pdu;  // worked out by hand from the field rules
};

// Address digits are stored in swapped pairs, with F filling an odd end: thirteen digits give
// length 0D and end in F8. The user data length counts septets for 7-bit text but octets for
// UCS-2, so ten letters give 0A and six Cyrillic letters 0C. With a header, its six octets are 48
// bits and take up seven septets, so "hi" after it gives 09.
const deliver_case deliver_cases[] = {
    {"international 7-bit",
     "4915112345678",
     TOA_INTERNATIONAL,
     0x00,
     {2026, 12, 16, 20, 22, 1, 0},
     {},
     "hellohello",
     "0791947122723033"
     "04"
     "0D91945111325476F8"
     "00"
     "00"
     "62216102221000"
     "0A"
     "E8329BFD4697D9EC37"},
    {"national UCS2, zone UTC-4",
     "015112345678",
     TOA_NATIONAL,
     0x08,
     {2026, 1, 2, 3, 4, 5, -16},
     {},
     "\u041F\u0440\u0438\u0432\u0435\u0442",
     "0791947122723033"
     "04"
     "0CA1101521436587"
     "00"
     "08"
     "62102030405069"
     "0C"
     "041F04400438043204350442"},
    {"unknown type, euro sign",
     "015112345678",
     TOA_UNKNOWN,
     0x00,
     {2026, 12, 16, 20, 22, 1, 0},
     {},
     "\u20AC"
     "5",
     "0791947122723033"
     "04"
     "0C81101521436587"
     "00"
     "00"
     "62216102221000"
     "03"
     "9B720D"},
    {"part of a concatenated message",
     "4915112345678",
     TOA_INTERNATIONAL,
     0x00,
     {2026, 12, 16, 20, 22, 1, 0},
     {0x00, 0x03, 0x07, 0x02, 0x01},
     "hi",
     "0791947122723033"
     "44"
     "0D91945111325476F8"
     "00"
     "00"
     "62216102221000"
     "09"
     "050003070201D069"},
};

TEST(SmsDeliver, EncodesKnownUnits) {
  for (auto &c : deliver_cases) {
    sms_deliver m;
    m.smsc = SMSC;
    m.originator = {c.from, c.from_toa};
    m.dcs = c.dcs;
    m.scts = c.scts;
    m.udh = c.udh;
    m.text = c.text;
    EXPECT_EQ(encode_deliver(m), c.pdu) << c.name;
  }
}

TEST(SmsDeliver, DecodesKnownUnits) {
  for (auto &c : deliver_cases) {
    sms_deliver m;
    std::string error;
    ASSERT_TRUE(decode_deliver(c.pdu, &m, &error)) << c.name << ": " << error;
    EXPECT_EQ(m.smsc.digits, SMSC.digits);
    EXPECT_EQ(m.originator.digits, c.from) << c.name;
    EXPECT_EQ(m.originator.toa, c.from_toa) << c.name;
    EXPECT_EQ(m.dcs, c.dcs);
    EXPECT_EQ(m.scts.year, c.scts.year);
    EXPECT_EQ(m.scts.second, c.scts.second);
    EXPECT_EQ(m.scts.quarter_hours, c.scts.quarter_hours) << c.name;
    EXPECT_EQ(m.udh, c.udh) << c.name;
    EXPECT_EQ(m.text, c.text) << c.name;
    // The first octets 04 and 44 both have bit 2 set, which in a delivery means that no more
    // messages are waiting.
    EXPECT_FALSE(m.more_messages);
  }
}

// The expected result of decoding pdu, which must also encode back to the same digits.
struct submit_case {
  const char *name;
  const char *pdu;
  const char *to;
  uint8_t toa;
  uint8_t dcs;
  // Empty when the first octet announces no validity period, as with 01 and 41; with 11 it holds
  // the single relative octet.
  std::vector<uint8_t> validity;
  std::vector<uint8_t> udh;
  // A std::string because 8-bit content may hold a zero octet. That row gives its length 3
  // explicitly and splits the literal, or the A would be read as part of the hex escape.
  std::string text;
};

const submit_case submit_cases[] = {
    // As smsd 3.1.21 sends a reply file's text.
    {"smsd's own unit",
     "0011000D91945111325476F80000FF1BC427C81A66D7CBA018685AA683A6F5F1B83C9F9BEB6C761E",
     "4915112345678",
     TOA_INTERNATIONAL,
     0x00,
     {0xFF},
     {},
     "DO Value 1 Set Successfully"},
    {"7-bit after a concatenation header",
     "0041000D91945111325476F8000009050003CC0201D069",
     "4915112345678",
     TOA_INTERNATIONAL,
     0x00,
     {},
     {0x00, 0x03, 0xCC, 0x02, 0x01},
     "hi"},
    {"8-bit data",
     "0001000D91945111325476F800040300FF41",
     "4915112345678",
     TOA_INTERNATIONAL,
     0x04,
     {},
     {},
     std::string("\x00\xFF"
                 "A",
                 3)},
    {"national UCS2 with a relative validity",
     "0011050CA11015214365870008A7044F60597D",
     "015112345678",
     TOA_NATIONAL,
     0x08,
     {0xA7},
     {},
     "\u4F60\u597D"},
};

TEST(SmsSubmit, DecodesKnownUnits) {
  for (auto &c : submit_cases) {
    sms_submit m;
    std::string error;
    ASSERT_TRUE(decode_submit(c.pdu, &m, &error)) << c.name << ": " << error;
    EXPECT_EQ(m.destination.digits, c.to) << c.name;
    EXPECT_EQ(m.destination.toa, c.toa) << c.name;
    EXPECT_EQ(m.dcs, c.dcs) << c.name;
    EXPECT_EQ(m.validity, c.validity) << c.name;
    EXPECT_EQ(m.udh, c.udh) << c.name;
    EXPECT_EQ(m.text, c.text) << c.name;
    // These units start with 00, a service centre of length zero, so no digits come out.
    EXPECT_TRUE(m.smsc.digits.empty());
    // And back to the same octets.
    EXPECT_EQ(encode_submit(m), c.pdu) << c.name;
  }
}

// Each element is an identifier, a length and its data. Identifier 00 holds an 8-bit reference and
// 08 a 16-bit one, followed by the total and the part number. Other elements, such as 24 here, are
// stepped over by their length, and a header without either gives no result. Reference 0x1234 does
// not fit 8 bits, so it is written in the 08 form.
TEST(SmsSubmit, ConcatenationElementOfTheHeader) {
  auto c = concat_of_udh({0x00, 0x03, 0xCC, 0x02, 0x01});
  ASSERT_TRUE(c);
  EXPECT_EQ(c->reference, 0xCCu);
  EXPECT_EQ(c->total, 2u);
  EXPECT_EQ(c->sequence, 1u);
  // 16-bit reference, after another element.
  c = concat_of_udh({0x24, 0x01, 0x01, 0x08, 0x04, 0x12, 0x34, 0x03, 0x02});
  ASSERT_TRUE(c);
  EXPECT_EQ(c->reference, 0x1234u);
  EXPECT_EQ(c->sequence, 2u);
  EXPECT_FALSE(concat_of_udh({0x24, 0x01, 0x01}));
  EXPECT_EQ(udh_of_concat({0x1234, 3, 2}), (std::vector<uint8_t>{0x08, 0x04, 0x12, 0x34, 0x03, 0x02}));
}

TEST(SmsPdu, RoundTripsEveryAlphabetWithAndWithoutHeader) {
  struct text_case {
    uint8_t dcs;
    std::string text;
  } texts[] = {
      {0x00, "DO 1"},
      {0x00, "quote \" backslash \\ line\nend % \u20AC{}[]~^|"},
      {0x00, std::string(160, 'x')},
      {0x08, "\u043F\u0440\u0438\u0432\u0435\u0442 \u4F60\u597D \U0001F600"},
      {0x04, std::string("\x00\x01\xFE\xFF", 4)},
      {0x00, ""},
  };
  for (auto &t : texts) {
    for (bool header : {false, true}) {
      std::vector<uint8_t> udh;
      std::string text = t.text;
      if (header) {
        udh = udh_of_concat({9, 3, 2});
        // 160 septets fill the 140 octets alone, so the long text must shrink once a header takes
        // some of them. The texts with multi-byte characters are shorter than 100 bytes and are
        // not cut.
        if (text.size() > 100) text.resize(100);
      }
      sms_deliver d;
      d.originator = {"4915112345678", TOA_INTERNATIONAL};
      d.dcs = t.dcs;
      d.udh = udh;
      d.text = text;
      std::string pdu = encode_deliver(d);
      // An empty string means failure, so even the empty text must give a unit with its other
      // fields.
      ASSERT_FALSE(pdu.empty()) << text;
      sms_deliver back;
      std::string error;
      ASSERT_TRUE(decode_deliver(pdu, &back, &error)) << error;
      EXPECT_EQ(back.text, text);
      EXPECT_EQ(back.udh, udh);

      sms_submit s;
      s.destination = {"015112345678", TOA_NATIONAL};
      s.dcs = t.dcs;
      s.udh = udh;
      s.text = text;
      // A value other than the default shows that the reference really passes through the unit.
      s.message_reference = 42;
      pdu = encode_submit(s);
      ASSERT_FALSE(pdu.empty()) << text;
      sms_submit sback;
      ASSERT_TRUE(decode_submit(pdu, &sback, &error)) << error;
      EXPECT_EQ(sback.text, text);
      EXPECT_EQ(sback.udh, udh);
      EXPECT_EQ(sback.destination.digits, "015112345678");
      EXPECT_EQ(sback.message_reference, 42);
    }
  }
}

TEST(SmsPdu, RefusesWhatDoesNotFitOrDoesNotCode) {
  sms_deliver d;
  d.originator = {"4915112345678", TOA_INTERNATIONAL};
  // One septet over the 160 that fit.
  d.text = std::string(161, 'x');
  EXPECT_EQ(encode_deliver(d), "");
  d.text = "\u4F60";  // not in the 7-bit alphabet
  EXPECT_EQ(encode_deliver(d), "");
  // With UCS-2 the letters themselves can be coded, so the length alone causes the refusal: 71
  // units take 142 octets, two too many.
  d.dcs = 0x08;
  d.text = std::string(71, 'x');
  EXPECT_EQ(encode_deliver(d), "");
}

TEST(SmsPdu, DecodeRejectsMalformedUnits) {
  // A unit must end exactly where its length says. Length 1B is 27 septets, or 24 octets, and the
  // first case has only six. A1 is 161 septets, one over the limit. In the last case the header
  // claims six octets while the user data has one.
  struct bad {
    const char *pdu;
    const char *reason;
  } cases[] = {
      {"0011000D91945111325476F80000FF1BC427C81A66D7", "user data shorter than its length"},
      {"0011000D91945111325476F80000FF1BC427C81A66D7CBA018685AA683A6F5F1B83C9F9BEB6C761E00",
       "octets after the user data"},
      {"0011000D9194511132", "truncated"},
      {"001", "not hex"},
      {"0000000D91945111325476F80000FF00", "not an SMS-SUBMIT"},
      {"0001000D91945111325476F80000A1", "user data length over the maximum"},
      {"0001000D91945111325476F800240100", "unsupported data coding scheme"},
      {"0041000D91945111325476F800040106", "user data header longer than the user data"},
  };
  for (auto &c : cases) {
    sms_submit m;
    std::string error;
    EXPECT_FALSE(decode_submit(c.pdu, &m, &error)) << c.pdu;
    EXPECT_EQ(error, c.reason) << c.pdu;
  }
  sms_deliver d;
  std::string error;
  // The unit is a submission, and the decoder for the other direction must refuse it by its type
  // bits.
  EXPECT_FALSE(decode_deliver("0011000D91945111325476F80000FF00", &d, &error));
  EXPECT_EQ(error, "not an SMS-DELIVER");
}

// In the values below 0x80, bits 2 and 3 choose the alphabet: 0, 4 and 8 are valid and C is not.
// Bit 0x10 does not change the choice, while 0x20 marks compressed text, which is not supported.
// From 0xC0 up, the upper digit matters too: E0 is UCS-2, and in the F group bit 2 selects 8-bit
// data.
TEST(SmsPdu, DataCodingSchemeGroups) {
  struct dcs_case {
    uint8_t dcs;
    std::optional<sms_alphabet> alphabet;
  } cases[] = {
      {0x00, sms_alphabet::gsm7},
      {0x04, sms_alphabet::eight_bit},
      {0x08, sms_alphabet::ucs2},
      {0x10, sms_alphabet::gsm7},
      {0x18, sms_alphabet::ucs2},
      {0x0C, std::nullopt},
      {0x20, std::nullopt},
      {0x48, sms_alphabet::ucs2},
      {0x80, std::nullopt},
      {0xC0, sms_alphabet::gsm7},
      {0xE0, sms_alphabet::ucs2},
      {0xF0, sms_alphabet::gsm7},
      {0xF4, sms_alphabet::eight_bit},
  };
  // The cast makes a failure print the scheme as a number; a uint8_t would print as a character.
  for (auto &c : cases) EXPECT_EQ(alphabet_of_dcs(c.dcs), c.alphabet) << std::hex << int(c.dcs);
}

// The first octet gives the length of the service centre that follows. The submission has 40
// octets and starts with 00, so 39 remain; the delivery has 37 and starts with 07, so 29 remain. A
// unit that ends inside its service centre gives 0.
TEST(SmsPdu, LengthCountsOctetsAfterTheServiceCentre) {
  EXPECT_EQ(tpdu_length(submit_cases[0].pdu), 39u);  // what smsd gave AT+CMGS
  EXPECT_EQ(tpdu_length(deliver_cases[0].pdu), 29u);
  EXPECT_EQ(tpdu_length("07"), 0u);
}

TEST(SmsPdu, SplitsLongTextsIntoParts) {
  // Sizes are in UTF-8 bytes, not characters, so the Cyrillic parts below count two for each
  // letter.
  auto sizes = [](const std::vector<std::string> &parts) {
    std::vector<size_t> out;
    for (auto &p : parts) out.push_back(p.size());
    return out;
  };
  EXPECT_EQ(sizes(split_text(std::string(160, 'a'), sms_alphabet::gsm7)), (std::vector<size_t>{160}));
  // A part's header takes seven of the 160 septets and leaves 153.
  EXPECT_EQ(sizes(split_text(std::string(161, 'a'), sms_alphabet::gsm7)), (std::vector<size_t>{153, 8}));
  // The euro sign takes two septets and is never cut in half.
  auto parts = split_text(std::string(152, 'a') + "\u20AC" + std::string(10, 'a'), sms_alphabet::gsm7);
  // The euro sign would bring the first part to 154 septets, one too many, so it moves whole to
  // the second.
  ASSERT_EQ(parts.size(), 2u);
  EXPECT_EQ(parts[0], std::string(152, 'a'));
  EXPECT_EQ(parts[1], "\u20AC" + std::string(10, 'a'));
  std::string cyrillic;
  for (int i = 0; i < 71; i++) cyrillic += "\u041F";
  // Without a header 70 units fit, so 71 must be split. The six header octets leave 134 octets, or
  // 67 units, in the first part and four letters for the second.
  EXPECT_EQ(sizes(split_text(cyrillic, sms_alphabet::ucs2)), (std::vector<size_t>{67 * 2, 4 * 2}));
}

// The type passed in is a default for plain digits; a leading plus overrides it and is removed
// from the digits.
TEST(SmsPdu, AddressFromText) {
  auto a = address_from_text("+4915112345678", TOA_NATIONAL);
  EXPECT_EQ(a.digits, "4915112345678");
  EXPECT_EQ(a.toa, TOA_INTERNATIONAL);
  a = address_from_text("015112345678", TOA_NATIONAL);
  EXPECT_EQ(a.digits, "015112345678");
  EXPECT_EQ(a.toa, TOA_NATIONAL);
}

}  // namespace
}  // namespace modemsim
