// Hex helpers for comparing encoded attributes with byte dumps.
#pragma once

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

// The libubox headers have no extern "C" of their own.
extern "C" {
#include <libubox/blob.h>
}

// "0000000c 82000008" style: 4-byte words separated by spaces.
inline std::string hex_words(const void *data, size_t len) {
  const auto *p = static_cast<const uint8_t *>(data);
  std::string out;
  for (size_t i = 0; i < len; i++) {
    if (i && i % 4 == 0) out += ' ';
    char b[3];
    std::snprintf(b, sizeof(b), "%02x", p[i]);
    out += b;
  }
  return out;
}

// The whole padded top-level attribute of a buffer.
inline std::string hex_of(const struct blob_buf &b) { return hex_words(b.head, blob_pad_len(b.head)); }

// Bytes from a dump; spaces and '|' are ignored. Kept 8-byte aligned.
inline std::vector<uint64_t> bytes_of(const std::string &hex, size_t *len) {
  std::vector<uint8_t> raw;
  for (size_t i = 0; i < hex.size();) {
    if (hex[i] == ' ' || hex[i] == '|') {
      i++;
      continue;
    }
    raw.push_back(static_cast<uint8_t>(std::stoi(hex.substr(i, 2), nullptr, 16)));
    i += 2;
  }
  *len = raw.size();
  std::vector<uint64_t> words((raw.size() + 7) / 8 + 1, 0);
  if (!raw.empty()) std::memcpy(words.data(), raw.data(), raw.size());
  return words;
}
