/*
 * Replaces bus ids in a text with the word ID, leaving values below 1024 as they are. One pass
 * handles signed decimal values behind certain JSON keys, and its result goes through a second
 * pass for 8-digit hex words.
 */
#include <cctype>
#include <cstdint>
#include <cstdlib>

#include "scenario.h"

namespace scenario {

namespace {

// The cast is needed because isalnum is undefined for negative char values, such as UTF-8 bytes
// where char is signed.
bool word_char(char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_'; }
bool hex_digit(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }

// Whole words of exactly 8 lowercase hex digits.
std::string mask_hex(const std::string &in) {
  std::string out;
  size_t i = 0;
  while (i < in.size()) {
    size_t end = i;
    while (end < in.size() && word_char(in[end])) end++;
    if (end == i) {
      out += in[i++];
      continue;
    }
    std::string word = in.substr(i, end - i);
    bool is_id = word.size() == 8;
    for (char c : word) is_id = is_id && hex_digit(c);
    // "0000002a" is 42 and stays, "00000400" is 1024 and becomes ID.
    out += is_id && strtoul(word.c_str(), nullptr, 16) >= 1024 ? "ID" : word;
    i = end;
  }
  return out;
}

// Signed decimal values of the "id", "objid" and "objtype" keys.
std::string mask_decimal(const std::string &in) {
  std::string out;
  size_t i = 0;
  while (i < in.size()) {
    size_t key = std::string::npos;
    for (const char *k : {"\"id\":", "\"objid\":", "\"objtype\":"}) {
      size_t at = in.find(k, i);
      // The nearest of the three keys wins, so no earlier one is skipped.
      if (at != std::string::npos && (key == std::string::npos || at < key)) key = at;
    }
    if (key == std::string::npos) break;
    size_t value = in.find(':', key) + 1;
    size_t end = value + (value < in.size() && in[value] == '-');
    while (end < in.size() && std::isdigit(static_cast<unsigned char>(in[end]))) end++;
    out += in.substr(i, value - i);
    std::string number = in.substr(value, end - value);
    // Ids above 2147483647 are printed as negative numbers; the cast brings them back, so -5
    // becomes 4294967291 and is masked.
    uint32_t v = (uint32_t)strtoll(number.c_str(), nullptr, 10);
    out += !number.empty() && v >= 1024 ? "ID" : number;
    i = end;
  }
  return out + in.substr(i);
}

}  // namespace

// Decimal values first: an 8-digit one would read as a hex id.
std::string mask_ids(const std::string &text) { return mask_hex(mask_decimal(text)); }

}  // namespace scenario
