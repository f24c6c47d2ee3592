/*
 * Builds and prints big-endian messages for tests. Attributes are made one by one, joined with cat
 * and passed to frame, which puts the header in front.
 */
#include <cctype>
#include <cstring>

#include "wire_bytes.h"

namespace wire {

bytes from_hex(const std::string &hex) {
  bytes out;
  std::string digits;
  for (char ch : hex)
    if (isxdigit(static_cast<unsigned char>(ch))) digits += ch;
  // Digits are paired across separators, and an odd last digit is dropped.
  for (size_t i = 0; i + 1 < digits.size(); i += 2)
    out.push_back(static_cast<uint8_t>(std::stoul(digits.substr(i, 2), nullptr, 16)));
  return out;
}

std::string to_hex(const bytes &b) {
  static const char *digits = "0123456789abcdef";
  std::string s;
  for (size_t i = 0; i < b.size(); i++) {
    if (i && i % 4 == 0) s += ' ';
    s += digits[b[i] >> 4];
    s += digits[b[i] & 15];
  }
  return s;
}

uint32_t be32(const uint8_t *p) {
  return static_cast<uint32_t>(p[0]) << 24 | static_cast<uint32_t>(p[1]) << 16 | static_cast<uint32_t>(p[2]) << 8 |
         p[3];
}

void put_be32(bytes &b, uint32_t v) {
  for (int shift = 24; shift >= 0; shift -= 8) b.push_back(static_cast<uint8_t>(v >> shift));
}

bytes attr(uint8_t id, const bytes &payload) {
  bytes b;
  // Id and length share one word. The length counts these four bytes and the payload but not the
  // padding: 5 payload bytes give length 9 and 12 bytes in all.
  put_be32(b, static_cast<uint32_t>(id) << 24 | static_cast<uint32_t>(4 + payload.size()));
  b.insert(b.end(), payload.begin(), payload.end());
  b.resize((b.size() + 3) & ~size_t{3}, 0);
  return b;
}

bytes attr_u32(uint8_t id, uint32_t v) {
  bytes p;
  put_be32(p, v);
  return attr(id, p);
}

bytes attr_str(uint8_t id, const std::string &s) {
  bytes p(s.begin(), s.end());
  // The terminating zero counts towards the length, so "abc" gives 8.
  p.push_back(0);
  return attr(id, p);
}

bytes cat(std::initializer_list<bytes> parts) {
  bytes out;
  for (const bytes &p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

bytes frame(uint8_t type, uint16_t seq, uint32_t peer, const bytes &attrs, uint8_t version) {
  bytes b{version, type, static_cast<uint8_t>(seq >> 8), static_cast<uint8_t>(seq)};
  put_be32(b, peer);
  // The length includes its own four bytes: 12 bytes of attributes give 16, in a message of 24.
  put_be32(b, static_cast<uint32_t>(4 + attrs.size()));
  b.insert(b.end(), attrs.begin(), attrs.end());
  return b;
}

}  // namespace wire
