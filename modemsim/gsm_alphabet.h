// The GSM 7-bit default alphabet and its extension table (3GPP TS 23.038),
// the septet packing of user data (TS 23.040), UCS2 and UTF-8.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace modemsim {

// Unicode code points of UTF-8 text; false on malformed input.
bool utf8_decode(std::string_view text, std::u32string *out);
std::string utf8_encode(std::u32string_view text);

// GSM 7-bit codes of the text: one code per default-alphabet character, the
// escape 0x1B and a code for characters of the extension table (the euro
// sign, brackets, ...). False when a character has no 7-bit code.
bool gsm7_encode(std::u32string_view text, std::vector<uint8_t> *septets);
// The text of 7-bit codes; an escape before an unknown code reads as the
// default-alphabet character, as TS 23.038 asks of a receiver.
std::u32string gsm7_decode(const std::vector<uint8_t> &septets);
// True when every character has a 7-bit code.
bool gsm7_can_encode(std::u32string_view text);

// Packs septets into octets, least significant bit first, starting fill_bits
// bits into the first octet (the padding after a user data header).
std::vector<uint8_t> septets_pack(const std::vector<uint8_t> &septets, unsigned fill_bits = 0);
// The inverse: count septets from octets, skipping fill_bits first.
std::vector<uint8_t> septets_unpack(const std::vector<uint8_t> &octets, size_t count, unsigned fill_bits = 0);

// UCS2 as carried in a PDU: UTF-16 big-endian (characters outside the basic
// plane as surrogate pairs, as handsets send them).
std::vector<uint8_t> ucs2_encode(std::u32string_view text);
// False on an odd length or a lone surrogate.
bool ucs2_decode(const std::vector<uint8_t> &octets, std::u32string *out);

}  // namespace modemsim
