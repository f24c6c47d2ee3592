/*
 * These tests cover the one-line text records and the SMS data carried in them. format_record()
 * and parse_record() must invert each other for awkward text. On top of them, submit_record()
 * turns a submission into a log line, while parse_delivery() reads a request that delivery_pdus()
 * turns into one or more PDUs. The delivery tests decode those PDUs again to see that text and
 * sender survived.
 */
#include <gtest/gtest.h>

#include "line_codec.h"

#include "sms_log.h"

namespace modemsim {
namespace {

TEST(LineCodec, RecordsKeepAnyTextOnOneLine) {
  // The text holds the characters that could break a record: space, newline, percent sign, equals
  // sign, quote and a control character.
  std::string awkward("quote \" back\\slash\nline % \x01 \u20AC=x");
  std::string line = format_record("submit", {{"text", awkward}, {"to", "4915112345678"}});
  EXPECT_EQ(line.find('\n'), std::string::npos);
  record r;
  ASSERT_TRUE(parse_record(line, &r));
  EXPECT_EQ(r.kind, "submit");
  EXPECT_EQ(r.get("text"), awkward);
  EXPECT_EQ(r.get("to"), "4915112345678");
  EXPECT_EQ(r.get("missing", "-"), "-");
}

// A field needs an equals sign and complete hex escapes, and an empty line has no kind. A kind
// alone with its newline is accepted.
TEST(LineCodec, RejectsMalformedFields) {
  record r;
  EXPECT_FALSE(parse_record("", &r));
  EXPECT_FALSE(parse_record("submit novalue", &r));
  EXPECT_FALSE(parse_record("submit text=%4", &r));
  EXPECT_FALSE(parse_record("submit text=%ZZ", &r));
  EXPECT_TRUE(parse_record("status\n", &r));
}

TEST(SmsLog, SubmitRecordNamesTheDecodedFields) {
  // The PDU's own reference octet is 00, so the logged 7 comes from the modem's answer. The header
  // CC 02 01 becomes 204/1/2: reference, part, total. The udh field keeps the length octet 05.
  modem_output::submit s{"0041000D91945111325476F8000009050003CC0201D069", 7, ""};
  record r;
  ASSERT_TRUE(parse_record(submit_record(s, 123), &r));
  EXPECT_EQ(r.kind, "submit");
  EXPECT_EQ(r.get("t"), "123");
  EXPECT_EQ(r.get("mr"), "7");
  EXPECT_EQ(r.get("to"), "4915112345678");
  EXPECT_EQ(r.get("toa"), "91");
  EXPECT_EQ(r.get("alphabet"), "gsm7");
  EXPECT_EQ(r.get("concat"), "204/1/2");
  EXPECT_EQ(r.get("udh"), "050003CC0201");
  EXPECT_EQ(r.get("text"), "hi");

  // Eight-bit content is logged as hex under data, since its octets need not be text.
  ASSERT_TRUE(parse_record(submit_record({"0001000D91945111325476F800040300FF41", 8, ""}, 1), &r));
  EXPECT_EQ(r.get("alphabet"), "8bit");
  EXPECT_EQ(r.get("data"), "00FF41");

  // Reference -1 changes the kind to refused and carries the error as the reason.
  ASSERT_TRUE(parse_record(submit_record({"00", -1, "truncated"}, 1), &r));
  EXPECT_EQ(r.kind, "refused");
  EXPECT_EQ(r.get("reason"), "truncated");
}

// Without an alphabet field, 7-bit is chosen if the text fits it, as the euro sign does, and UCS-2
// otherwise. A leading plus gives type 91 and is dropped from the digits; without it the type is
// 81 unless toa names one.
TEST(SmsLog, DeliveryRequestsChooseAlphabetAndAddressType) {
  struct request_case {
    const char *line;
    const char *digits;
    uint8_t toa;
    const char *alphabet;
  } cases[] = {
      {"deliver from=+4915112345678 text=hi", "4915112345678", 0x91, "gsm7"},
      {"deliver from=+4915112345678 text=%E2%82%AC", "4915112345678", 0x91, "gsm7"},
      {"deliver from=+4915112345678 text=%D0%9F", "4915112345678", 0x91, "ucs2"},
      {"deliver from=+4915112345678 text=hi alphabet=ucs2", "4915112345678", 0x91, "ucs2"},
      {"deliver from=015112345678 text=hi", "015112345678", 0x81, "gsm7"},
      {"deliver from=015112345678 text=hi toa=A1", "015112345678", 0xA1, "gsm7"},
  };
  for (auto &c : cases) {
    delivery_request d;
    std::string error;
    ASSERT_TRUE(parse_delivery(c.line, &d, &error)) << c.line << ": " << error;
    EXPECT_EQ(d.from.digits, c.digits);
    EXPECT_EQ(d.from.toa, c.toa) << c.line;
    EXPECT_EQ(d.alphabet, c.alphabet) << c.line;
    auto pdus = delivery_pdus(d, 1, &error);
    ASSERT_EQ(pdus.size(), 1u) << error;
    sms_deliver m;
    ASSERT_TRUE(decode_deliver(pdus[0], &m, &error)) << error;
    EXPECT_EQ(m.text, d.text);
    EXPECT_EQ(m.originator.toa, c.toa);
  }
  // In order: no sender, a letter outside the forced alphabet, a sender that is not digits, text
  // that is not UTF-8, and no text.
  for (const char *bad : {"deliver text=hi", "deliver from=+49 text=%D0%9F alphabet=gsm7", "deliver from=abc text=hi",
                          "deliver from=+49 text=%FF", "deliver from=+49"}) {
    delivery_request d;
    std::string error;
    EXPECT_FALSE(parse_delivery(bad, &d, &error)) << bad;
    EXPECT_FALSE(error.empty());
  }
}

// One message holds 160 septets, so 200 letters need two parts. Both carry the given reference 77,
// and sequence numbers start at 1.
TEST(SmsLog, LongDeliveriesBecomeConcatenatedParts) {
  delivery_request d;
  std::string error;
  ASSERT_TRUE(parse_delivery("deliver from=+4915112345678 text=" + std::string(200, 'a'), &d, &error));
  auto pdus = delivery_pdus(d, 77, &error);
  ASSERT_EQ(pdus.size(), 2u);
  std::string joined;
  for (size_t i = 0; i < pdus.size(); i++) {
    sms_deliver m;
    ASSERT_TRUE(decode_deliver(pdus[i], &m, &error)) << error;
    auto c = concat_of_udh(m.udh);
    ASSERT_TRUE(c);
    EXPECT_EQ(c->reference, 77u);
    EXPECT_EQ(c->total, 2u);
    EXPECT_EQ(c->sequence, i + 1);
    joined += m.text;
  }
  EXPECT_EQ(joined, std::string(200, 'a'));
}

}  // namespace
}  // namespace modemsim
