/*
 * Converts SMS-DELIVER and SMS-SUBMIT units between structs and hex text. An encoder appends the
 * fields in wire order to one octet vector and gives up with an empty string as soon as a helper
 * reports something that cannot be coded. A decoder runs one reader over the octets and tests its
 * failure flag once after the fixed fields, then hands over to the user data step, which does its
 * own checks. The data coding scheme picks the alphabet in both directions. Longer text has to go
 * through split_text first, because the encoders refuse what does not fit one message.
 */
#include "sms_pdu.h"

#include <cstdlib>

#include "gsm_alphabet.h"

namespace modemsim {

namespace {

constexpr uint8_t MTI_MASK = 0x03;
constexpr uint8_t MTI_DELIVER = 0x00;
constexpr uint8_t MTI_SUBMIT = 0x01;
constexpr uint8_t FO_NO_MORE_MESSAGES = 0x04;  // TP-MMS in a DELIVER
constexpr uint8_t FO_UDHI = 0x40;
constexpr uint8_t VPF_MASK = 0x18;
constexpr uint8_t TON_MASK = 0x70;
constexpr uint8_t TON_ALPHANUMERIC = 0x50;
// Both limits describe the same space: 140 octets are 1120 bits, or 160 septets of 7 bits.
constexpr size_t MAX_UD_OCTETS = 140;
constexpr size_t MAX_UD_SEPTETS = 160;

// Indexed by nibble value 0 to 14. The value 15 is the filler and has no character here, so it
// must be caught before indexing.
constexpr const char *SEMI_OCTET_DIGITS = "0123456789*#abc";

// Reads octets of a hex-decoded unit with bounds checks.
struct reader {
  // A reference, not a copy: the vector has to outlive the reader and must not change while it is
  // read.
  const std::vector<uint8_t> &data;
  size_t pos = 0;
  // Set on the first read past the end and not cleared again, so a run of reads can be checked
  // once at its end.
  bool failed = false;

  uint8_t octet() {
    if (pos >= data.size()) {
      failed = true;
      return 0;
    }
    return data[pos++];
  }
  std::vector<uint8_t> octets(size_t n) {
    // Asking for 0 octets at the very end succeeds, which a SUBMIT without a validity period
    // relies on when it has no more fields.
    if (pos + n > data.size()) {
      failed = true;
      // Moves to the end so that later reads fail too, instead of picking up the remaining octets
      // as if they were the next field.
      pos = data.size();
      return {};
    }
    std::vector<uint8_t> out(data.begin() + pos, data.begin() + pos + n);
    pos += n;
    return out;
  }
};

// Inverse of SEMI_OCTET_DIGITS that also takes upper case letters; -1 marks a character with no
// semi-octet, such as '+' or a space.
int semi_octet_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  switch (c) {
    case '*':
      return 10;
    case '#':
      return 11;
    case 'a':
    case 'A':
      return 12;
    case 'b':
    case 'B':
      return 13;
    case 'c':
    case 'C':
      return 14;
  }
  return -1;
}

// The first digit of each pair goes in the low nibble, and an odd count is filled with 0xF: "123"
// becomes 0x21 0xF3. On false, the octets of the earlier pairs are already in out, so the caller
// has to discard the whole vector.
bool put_semi_octets(std::string_view digits, std::vector<uint8_t> *out) {
  for (size_t i = 0; i < digits.size(); i += 2) {
    int low = semi_octet_value(digits[i]);
    int high = i + 1 < digits.size() ? semi_octet_value(digits[i + 1]) : 0x0F;
    if (low < 0 || high < 0) return false;
    out->push_back(static_cast<uint8_t>((high << 4) | low));
  }
  return true;
}

// Ends at the digit count, the end of the octets or the first filler nibble, whichever comes
// first. 0x21 0xF3 gives "123" whether 3 or 4 digits are asked for.
std::string get_semi_octets(const std::vector<uint8_t> &octets, size_t digits) {
  std::string out;
  for (size_t i = 0; i < digits && i / 2 < octets.size(); i++) {
    unsigned v = i % 2 ? octets[i / 2] >> 4 : octets[i / 2] & 0x0F;
    if (v == 0x0F) break;
    out += SEMI_OCTET_DIGITS[v];
  }
  return out;
}

// Originator or destination address: length in digits, type, semi-octets.
bool put_address(const sms_address &a, std::vector<uint8_t> *out) {
  // Counts digits, not octets: an 11-digit number has length 11 followed by the type and 6 octets.
  out->push_back(static_cast<uint8_t>(a.digits.size()));
  out->push_back(a.toa);
  return put_semi_octets(a.digits, out);
}

sms_address get_address(reader *r) {
  sms_address a;
  size_t length = r->octet();
  a.toa = r->octet();
  // Rounds up because an odd digit count still occupies the filler nibble's octet.
  auto octets = r->octets((length + 1) / 2);
  // Rounding down drops the padding bits: five letters take 35 bits, sent as 9 semi-octets, and 9
  // * 4 / 7 gives 5 septets again.
  if ((a.toa & TON_MASK) == TON_ALPHANUMERIC) {
    // Alphanumeric senders are 7-bit text; length counts semi-octets.
    auto septets = septets_unpack(octets, length * 4 / 7);
    a.digits = utf8_encode(gsm7_decode(septets));
  } else {
    a.digits = get_semi_octets(octets, length);
  }
  return a;
}

// Service centre address: length in octets (type included), 0 for none.
bool put_smsc(const sms_address &a, std::vector<uint8_t> *out) {
  if (a.digits.empty()) {
    out->push_back(0);
    return true;
  }
  out->push_back(static_cast<uint8_t>(1 + (a.digits.size() + 1) / 2));
  out->push_back(a.toa);
  return put_semi_octets(a.digits, out);
}

sms_address get_smsc(reader *r) {
  sms_address a;
  size_t length = r->octet();
  if (length == 0) {
    // The struct defaults to the international type, so it is reset here to tell an absent address
    // from one that was carried.
    a.toa = 0;
    return a;
  }
  a.toa = r->octet();
  auto octets = r->octets(length - 1);
  // The octet length cannot tell an odd digit count from an even one, so two digits per octet are
  // requested and the filler nibble ends the number.
  a.digits = get_semi_octets(octets, octets.size() * 2);
  return a;
}

// Puts the tens digit in the low nibble and the units in the high one: 26 becomes 0x62. A hundreds
// digit is dropped.
uint8_t bcd_swapped(int value) { return static_cast<uint8_t>(((value % 10) << 4) | ((value / 10) % 10)); }

int from_bcd_swapped(uint8_t octet) { return (octet & 0x0F) * 10 + (octet >> 4); }

void put_timestamp(const sms_timestamp &t, std::vector<uint8_t> *out) {
  out->push_back(bcd_swapped(t.year % 100));
  out->push_back(bcd_swapped(t.month));
  out->push_back(bcd_swapped(t.day));
  out->push_back(bcd_swapped(t.hour));
  out->push_back(bcd_swapped(t.minute));
  out->push_back(bcd_swapped(t.second));
  // The sign is bit 3 of the time zone octet (the tens digit's top bit).
  int q = std::abs(t.quarter_hours);
  // The tens digit sits in the low nibble, so 0x08 is its top bit. An offset of -14 quarter hours
  // gives 0x41, then 0x49 with the sign. That leaves three bits for the tens, so offsets up to 79
  // quarter hours fit.
  out->push_back(static_cast<uint8_t>(bcd_swapped(q) | (t.quarter_hours < 0 ? 0x08 : 0)));
}

sms_timestamp get_timestamp(reader *r) {
  sms_timestamp t;
  auto o = r->octets(7);
  // On a short read the defaults are returned; the caller must look at the reader's flag to know
  // they are not real values.
  if (o.size() != 7) return t;
  // Only two year digits are carried, and they are placed in 2000 to 2099.
  t.year = 2000 + from_bcd_swapped(o[0]);
  t.month = from_bcd_swapped(o[1]);
  t.day = from_bcd_swapped(o[2]);
  t.hour = from_bcd_swapped(o[3]);
  t.minute = from_bcd_swapped(o[4]);
  t.second = from_bcd_swapped(o[5]);
  // The sign bit has to be masked off before the digits are read: 0x49 becomes 0x41, which is 14,
  // and the bit then makes it -14.
  int q = from_bcd_swapped(o[6] & 0xF7);
  t.quarter_hours = o[6] & 0x08 ? -q : q;
  return t;
}

// User data length and user data; false when the text does not fit or has
// no coding in the alphabet.
bool put_user_data(uint8_t dcs, const std::vector<uint8_t> &udh, const std::string &text, std::vector<uint8_t> *out) {
  auto alphabet = alphabet_of_dcs(dcs);
  if (!alphabet) return false;
  std::vector<uint8_t> header;
  if (!udh.empty()) {
    // The udh fields leave out the length octet, so it is added here and counts toward the space
    // used from now on.
    header.push_back(static_cast<uint8_t>(udh.size()));
    header.insert(header.end(), udh.begin(), udh.end());
  }
  if (*alphabet == sms_alphabet::gsm7) {
    std::u32string chars;
    std::vector<uint8_t> septets;
    if (!utf8_decode(text, &chars) || !gsm7_encode(chars, &septets)) return false;
    // The text must start on a septet boundary, so the header is rounded up to whole septets and
    // the gap becomes fill bits. A 6-octet header has 48 bits, which takes 7 septets (49 bits)
    // with 1 fill bit.
    size_t header_septets = (header.size() * 8 + 6) / 7;
    unsigned fill = static_cast<unsigned>(header_septets * 7 - header.size() * 8);
    size_t length = header_septets + septets.size();
    if (length > MAX_UD_SEPTETS) return false;
    // For 7-bit text the length octet counts septets, with header and fill included, and not the
    // octets that follow. With a 7-septet header, 153 septets of text reach the limit of 160.
    out->push_back(static_cast<uint8_t>(length));
    out->insert(out->end(), header.begin(), header.end());
    auto packed = septets_pack(septets, fill);
    out->insert(out->end(), packed.begin(), packed.end());
    return true;
  }
  std::vector<uint8_t> body;
  if (*alphabet == sms_alphabet::ucs2) {
    std::u32string chars;
    if (!utf8_decode(text, &chars)) return false;
    body = ucs2_encode(chars);
  } else {
    // Eight-bit text is a plain byte string and is not checked as UTF-8.
    body.assign(text.begin(), text.end());
  }
  // Outside the 7-bit alphabet both the limit and the length octet are in octets, header included.
  if (header.size() + body.size() > MAX_UD_OCTETS) return false;
  out->push_back(static_cast<uint8_t>(header.size() + body.size()));
  out->insert(out->end(), header.begin(), header.end());
  out->insert(out->end(), body.begin(), body.end());
  return true;
}

// Reads the last field of a unit, with the reader standing on the length octet. It requires the
// user data to end exactly where the unit ends, so both missing and surplus octets are errors. The
// header is returned without its length octet, the form put_user_data takes.
bool get_user_data(reader *r, uint8_t first_octet, uint8_t dcs, std::vector<uint8_t> *udh, std::string *text,
                   std::string *error) {
  auto alphabet = alphabet_of_dcs(dcs);
  if (!alphabet) {
    *error = "unsupported data coding scheme";
    return false;
  }
  size_t length = r->octet();
  bool seven_bit = *alphabet == sms_alphabet::gsm7;
  if (length > (seven_bit ? MAX_UD_SEPTETS : MAX_UD_OCTETS)) {
    *error = "user data length over the maximum";
    return false;
  }
  // Septets are converted to the octets that hold them, rounded up: 160 septets take 140 octets
  // and 1 septet takes 1.
  auto ud = r->octets(seven_bit ? (length * 7 + 7) / 8 : length);
  if (r->failed) {
    *error = "user data shorter than its length";
    return false;
  }
  if (r->pos != r->data.size()) {
    *error = "octets after the user data";
    return false;
  }
  size_t header_octets = 0;
  // Cleared even when no header is flagged, so a struct used for an earlier message does not keep
  // its old header.
  udh->clear();
  if (first_octet & FO_UDHI) {
    // The header's length octet does not count itself, so a value of 5 needs 6 octets. The empty
    // test has to come first because ud[0] is read next.
    if (ud.empty() || ud[0] + 1u > ud.size()) {
      *error = "user data header longer than the user data";
      return false;
    }
    header_octets = ud[0] + 1u;
    udh->assign(ud.begin() + 1, ud.begin() + header_octets);
  }
  std::vector<uint8_t> body(ud.begin() + header_octets, ud.end());
  if (seven_bit) {
    size_t header_septets = (header_octets * 8 + 6) / 7;
    // Fitting in octets is not enough. A length of 6 septets gives 6 octets, which a 6-octet
    // header fills, yet that header needs 7 septets. Without this test the unsigned subtraction
    // below would wrap around.
    if (header_septets > length) {
      *error = "user data header longer than the user data";
      return false;
    }
    unsigned fill = static_cast<unsigned>(header_septets * 7 - header_octets * 8);
    *text = utf8_encode(gsm7_decode(septets_unpack(body, length - header_septets, fill)));
    return true;
  }
  if (*alphabet == sms_alphabet::ucs2) {
    std::u32string chars;
    if (!ucs2_decode(body, &chars)) {
      *error = "malformed UCS2 text";
      return false;
    }
    *text = utf8_encode(chars);
    return true;
  }
  text->assign(body.begin(), body.end());
  return true;
}

// Shared by both directions: the decoder reads this many validity octets and the encoder insists
// on exactly this many. Clear format bits mean no validity field at all.
size_t validity_length(uint8_t first_octet) {
  switch (first_octet & VPF_MASK) {
    case 0x10:
      return 1;  // relative
    case 0x08:
      return 7;  // enhanced
    case 0x18:
      return 7;  // absolute
  }
  return 0;
}

}  // namespace

const char *alphabet_name(sms_alphabet a) {
  switch (a) {
    case sms_alphabet::gsm7:
      return "gsm7";
    case sms_alphabet::eight_bit:
      return "8bit";
    case sms_alphabet::ucs2:
      return "ucs2";
  }
  return "?";
}

// The plus sign has no semi-octet, so it moves into the type: "+49" becomes "49" with
// TOA_INTERNATIONAL. The digits are not checked here; put_semi_octets refuses bad ones when the
// unit is encoded.
sms_address address_from_text(std::string_view number, uint8_t toa_without_plus) {
  if (!number.empty() && number[0] == '+') return {std::string(number.substr(1)), TOA_INTERNATIONAL};
  return {std::string(number), toa_without_plus};
}

// In groups 0 to 7, bits 3-2 choose the alphabet: 0x00 is 7-bit, 0x04 eight-bit and 0x08 UCS2. In
// group 0xF bit 2 alone decides, so 0xF5 is eight-bit. Groups 8 to 0xB give nullopt, which makes
// both encoding and decoding fail.
std::optional<sms_alphabet> alphabet_of_dcs(uint8_t dcs) {
  uint8_t group = dcs >> 4;
  if (group <= 0x07) {
    if (dcs & 0x20) return std::nullopt;  // compressed
    switch ((dcs >> 2) & 0x03) {
      case 0:
        return sms_alphabet::gsm7;
      case 1:
        return sms_alphabet::eight_bit;
      case 2:
        return sms_alphabet::ucs2;
    }
    return std::nullopt;
  }
  if (group == 0x0C || group == 0x0D) return sms_alphabet::gsm7;
  if (group == 0x0E) return sms_alphabet::ucs2;
  if (group == 0x0F) return dcs & 0x04 ? sms_alphabet::eight_bit : sms_alphabet::gsm7;
  return std::nullopt;
}

// Walks the elements as identifier, length and value, and returns the first concatenation element
// with the expected length. Others are stepped over by their own length, so it need not come first
// in the header.
std::optional<sms_concat> concat_of_udh(const std::vector<uint8_t> &udh) {
  for (size_t i = 0; i + 1 < udh.size();) {
    uint8_t iei = udh[i], len = udh[i + 1];
    // An element that claims more octets than remain ends the search, which keeps the value reads
    // below inside the vector.
    if (i + 2 + len > udh.size()) break;
    const uint8_t *v = udh.data() + i + 2;
    if (iei == 0x00 && len == 3) return sms_concat{v[0], v[1], v[2]};
    if (iei == 0x08 && len == 4) return sms_concat{static_cast<unsigned>((v[0] << 8) | v[1]), v[2], v[3]};
    i += 2 + len;
  }
  return std::nullopt;
}

// Returns the element without the header's length octet, ready for a udh field. References up to
// 255 take the 5-octet form, larger ones the 6-octet form with the high octet first.
std::vector<uint8_t> udh_of_concat(const sms_concat &c) {
  if (c.reference > 0xFF)
    return {0x08,
            0x04,
            static_cast<uint8_t>(c.reference >> 8),
            static_cast<uint8_t>(c.reference & 0xFF),
            static_cast<uint8_t>(c.total),
            static_cast<uint8_t>(c.sequence)};
  return {0x00, 0x03, static_cast<uint8_t>(c.reference), static_cast<uint8_t>(c.total),
          static_cast<uint8_t>(c.sequence)};
}

std::string hex_encode(const std::vector<uint8_t> &octets) {
  static constexpr char digits[] = "0123456789ABCDEF";
  std::string out;
  for (uint8_t o : octets) {
    out += digits[o >> 4];
    out += digits[o & 0x0F];
  }
  return out;
}

// Takes either letter case. Empty input counts as valid hex and gives no octets, so the decoders
// report it as truncated. On a bad digit, out holds the octets decoded so far.
bool hex_decode(std::string_view hex, std::vector<uint8_t> *out) {
  out->clear();
  if (hex.size() % 2) return false;
  auto nibble = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
  };
  for (size_t i = 0; i < hex.size(); i += 2) {
    int h = nibble(hex[i]), l = nibble(hex[i + 1]);
    if (h < 0 || l < 0) return false;
    out->push_back(static_cast<uint8_t>((h << 4) | l));
  }
  return true;
}

std::string encode_deliver(const sms_deliver &m) {
  std::vector<uint8_t> out;
  if (!put_smsc(m.smsc, &out)) return "";
  uint8_t fo = MTI_DELIVER;
  // The bit has the opposite sense of the field: it is set when no more messages are waiting.
  if (!m.more_messages) fo |= FO_NO_MORE_MESSAGES;
  if (!m.udh.empty()) fo |= FO_UDHI;
  out.push_back(fo);
  if (!put_address(m.originator, &out)) return "";
  out.push_back(m.pid);
  out.push_back(m.dcs);
  put_timestamp(m.scts, &out);
  if (!put_user_data(m.dcs, m.udh, m.text, &out)) return "";
  return hex_encode(out);
}

std::string encode_submit(const sms_submit &m) {
  std::vector<uint8_t> out;
  if (!put_smsc(m.smsc, &out)) return "";
  // The caller's validity format and remaining flag bits are kept, while the type and header bits
  // are worked out here. A first octet of 0x51 without a header goes out as 0x11.
  uint8_t fo = static_cast<uint8_t>((m.first_octet & ~(MTI_MASK | FO_UDHI)) | MTI_SUBMIT);
  if (!m.udh.empty()) fo |= FO_UDHI;
  // A validity of the wrong size would shift the fields after it, so the receiver would take part
  // of it as the user data length, or the reverse.
  if (m.validity.size() != validity_length(fo)) return "";
  out.push_back(fo);
  out.push_back(m.message_reference);
  if (!put_address(m.destination, &out)) return "";
  out.push_back(m.pid);
  out.push_back(m.dcs);
  out.insert(out.end(), m.validity.begin(), m.validity.end());
  if (!put_user_data(m.dcs, m.udh, m.text, &out)) return "";
  return hex_encode(out);
}

// Fills out field by field while reading, so on false it may hold part of the message and should
// not be used.
bool decode_deliver(std::string_view hex, sms_deliver *out, std::string *error) {
  std::vector<uint8_t> data;
  if (!hex_decode(hex, &data)) {
    *error = "not hex";
    return false;
  }
  reader r{data};
  out->smsc = get_smsc(&r);
  uint8_t fo = r.octet();
  if (!r.failed && (fo & MTI_MASK) != MTI_DELIVER) {
    *error = "not an SMS-DELIVER";
    return false;
  }
  out->more_messages = !(fo & FO_NO_MORE_MESSAGES);
  out->originator = get_address(&r);
  out->pid = r.octet();
  out->dcs = r.octet();
  out->scts = get_timestamp(&r);
  // One check covers all the reads above; the values taken after the data ran out are only zeros
  // and defaults.
  if (r.failed) {
    *error = "truncated";
    return false;
  }
  return get_user_data(&r, fo, out->dcs, &out->udh, &out->text, error);
}

bool decode_submit(std::string_view hex, sms_submit *out, std::string *error) {
  std::vector<uint8_t> data;
  if (!hex_decode(hex, &data)) {
    *error = "not hex";
    return false;
  }
  reader r{data};
  out->smsc = get_smsc(&r);
  uint8_t fo = r.octet();
  // After a failed read fo is 0, which would look like the wrong type. Testing the flag first lets
  // short input be reported as truncated further down.
  if (!r.failed && (fo & MTI_MASK) != MTI_SUBMIT) {
    *error = "not an SMS-SUBMIT";
    return false;
  }
  out->first_octet = fo;
  out->message_reference = r.octet();
  out->destination = get_address(&r);
  out->pid = r.octet();
  out->dcs = r.octet();
  out->validity = r.octets(validity_length(fo));
  if (r.failed) {
    *error = "truncated";
    return false;
  }
  return get_user_data(&r, fo, out->dcs, &out->udh, &out->text, error);
}

// The first octet gives the size of the service centre address after it: 28 octets starting with
// 07 leave 28 - 1 - 7 = 20. The result is 0 for bad hex, empty input or an address longer than the
// data.
size_t tpdu_length(std::string_view hex) {
  std::vector<uint8_t> data;
  if (!hex_decode(hex, &data) || data.empty() || data[0] + 1u > data.size()) return 0;
  return data.size() - 1 - data[0];
}

std::vector<std::string> split_text(std::string_view text, sms_alphabet alphabet) {
  if (alphabet == sms_alphabet::eight_bit) {
    if (text.size() <= MAX_UD_OCTETS) return {std::string(text)};
    std::vector<std::string> parts;
    // Six octets are left for the header with its length octet, so 300 bytes split into 134, 134
    // and 32.
    for (size_t i = 0; i < text.size(); i += MAX_UD_OCTETS - 6) parts.emplace_back(text.substr(i, MAX_UD_OCTETS - 6));
    return parts;
  }
  std::u32string chars;
  // Text that is not valid UTF-8 comes back whole; encoding it in these alphabets then fails in
  // put_user_data, which reports it.
  if (!utf8_decode(text, &chars)) return {std::string(text)};
  // Units each character takes: septets, or UTF-16 code units.
  auto units = [&](char32_t ch) -> size_t {
    if (alphabet == sms_alphabet::ucs2) return ch >= 0x10000 ? 2 : 1;
    std::vector<uint8_t> s;
    // A character without a coding counts as one unit here, and its part is refused later when it
    // is encoded.
    return gsm7_encode(std::u32string_view(&ch, 1), &s) ? s.size() : 1;
  };
  size_t single = alphabet == sms_alphabet::ucs2 ? 70 : 160;
  // What remains beside a 6-octet header: 134 octets hold 67 UCS2 units, and 160 - 7 septets leave
  // 153. That is the header udh_of_concat yields for references up to 255.
  size_t per_part = alphabet == sms_alphabet::ucs2 ? 67 : 153;
  size_t total = 0;
  for (char32_t ch : chars) total += units(ch);
  if (total <= single) return {std::string(text)};
  std::vector<std::string> parts;
  std::u32string part;
  size_t used = 0;
  for (char32_t ch : chars) {
    size_t u = units(ch);
    // Characters move whole. With 152 septets used, one that needs two would reach 154, so the
    // part closes at 152 and the character opens the next.
    if (used + u > per_part) {
      parts.push_back(utf8_encode(part));
      part.clear();
      used = 0;
    }
    part += ch;
    used += u;
  }
  if (!part.empty()) parts.push_back(utf8_encode(part));
  return parts;
}

}  // namespace modemsim
