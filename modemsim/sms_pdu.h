// SMS-DELIVER and SMS-SUBMIT transfer units (3GPP TS 23.040) as a modem
// exchanges them in PDU mode: hex text, led by the service centre address.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace modemsim {

// Type-of-address octets: bit 7 set, type of number in bits 6-4, numbering
// plan (1: ISDN/telephone) in bits 3-0.
constexpr uint8_t TOA_UNKNOWN = 0x81;
constexpr uint8_t TOA_INTERNATIONAL = 0x91;
constexpr uint8_t TOA_NATIONAL = 0xA1;

enum class sms_alphabet { gsm7, eight_bit, ucs2 };

const char *alphabet_name(sms_alphabet a);

struct sms_address {
  std::string digits;  // semi-octet digits (0-9 * # a b c), no '+'
  uint8_t toa = TOA_INTERNATIONAL;
};

// "+4915..." is international, anything else as given with the type given.
sms_address address_from_text(std::string_view number, uint8_t toa_without_plus);

// Concatenation information element (8-bit or 16-bit reference).
struct sms_concat {
  unsigned reference = 0;
  unsigned total = 0;
  unsigned sequence = 0;
};

struct sms_timestamp {
  int year = 2026, month = 1, day = 1, hour = 0, minute = 0, second = 0;
  int quarter_hours = 0;  // time zone offset from UTC, signed
};

struct sms_deliver {
  sms_address smsc{"491722270333", TOA_INTERNATIONAL};
  sms_address originator;
  uint8_t pid = 0;
  uint8_t dcs = 0;
  sms_timestamp scts;
  std::vector<uint8_t> udh;  // without its length octet; empty: none
  // The text as UTF-8 for gsm7 and ucs2; raw octets for eight_bit.
  std::string text;
  bool more_messages = false;
};

struct sms_submit {
  sms_address smsc;  // empty digits: the SIM's own (SCA octet 00)
  uint8_t first_octet = 0x01;
  uint8_t message_reference = 0;
  sms_address destination;
  uint8_t pid = 0;
  uint8_t dcs = 0;
  std::vector<uint8_t> validity;  // as carried: 0, 1 or 7 octets
  std::vector<uint8_t> udh;
  std::string text;
};

// The alphabet the data coding scheme selects (general data coding and the
// message-class groups); compressed or reserved codings give nullopt.
std::optional<sms_alphabet> alphabet_of_dcs(uint8_t dcs);

// The concatenation element of a user data header, if it has one.
std::optional<sms_concat> concat_of_udh(const std::vector<uint8_t> &udh);
std::vector<uint8_t> udh_of_concat(const sms_concat &c);

std::string hex_encode(const std::vector<uint8_t> &octets);
bool hex_decode(std::string_view hex, std::vector<uint8_t> *out);

// Encodes a transfer unit as hex with its service centre address first; the
// text must fit one message (see split_text). Empty string when the text
// does not fit or cannot be coded in the alphabet of dcs.
std::string encode_deliver(const sms_deliver &m);
std::string encode_submit(const sms_submit &m);

// Decodes hex led by the service centre address. False with a reason when
// the unit is malformed or of another type.
bool decode_deliver(std::string_view hex, sms_deliver *out, std::string *error);
bool decode_submit(std::string_view hex, sms_submit *out, std::string *error);

// Number of octets after the service centre address: what AT+CMGS and the
// +CMGL/+CMGR lines count.
size_t tpdu_length(std::string_view hex);

// Splits UTF-8 text into the texts of the parts of a concatenated message in
// the alphabet (160/153 septets, escapes never split, or 70/67 UCS2 units,
// surrogate pairs never split). One part when it fits a single message.
std::vector<std::string> split_text(std::string_view text, sms_alphabet alphabet);

}  // namespace modemsim
