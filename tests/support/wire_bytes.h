// The bus's wire format written by hand, independently of the daemon's and
// the library's code: what the tests and benchmarks that speak to either
// byte for byte build their frames from.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <string>
#include <vector>

namespace wire {

using bytes = std::vector<uint8_t>;

bytes from_hex(const std::string &hex);  // "00 05 | a8fb": spaces and '|' are ignored
std::string to_hex(const bytes &b);      // in groups of four bytes
uint32_t be32(const uint8_t *p);
void put_be32(bytes &b, uint32_t v);

// A message attribute, padded to four bytes; the id's top bit marks an
// extended one.
bytes attr(uint8_t id, const bytes &payload);
bytes attr_u32(uint8_t id, uint32_t v);
bytes attr_str(uint8_t id, const std::string &s);
bytes cat(std::initializer_list<bytes> parts);
// A whole message: the header, then the attributes as one blob.
bytes frame(uint8_t type, uint16_t seq, uint32_t peer, const bytes &attrs, uint8_t version = 0);

}  // namespace wire
