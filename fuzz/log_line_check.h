// What every log line made from outside text must be, whatever the text:
// one line of valid UTF-8 holding no control character, no C1 control and
// no Unicode line or paragraph separator, every backslash starting one of
// the escapes of log_escape.h. log_unescape gives back the bytes a line
// stands for, so that a harness can check what it shows.
#pragma once

#include <stddef.h>

#include <string>

namespace fuzz_log {

inline int hex(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

inline void put_utf8(std::string *out, unsigned cp) {
  if (cp < 0x80) {
    *out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    *out += static_cast<char>(0xc0 | (cp >> 6));
    *out += static_cast<char>(0x80 | (cp & 0x3f));
  } else {
    *out += static_cast<char>(0xe0 | (cp >> 12));
    *out += static_cast<char>(0x80 | ((cp >> 6) & 0x3f));
    *out += static_cast<char>(0x80 | (cp & 0x3f));
  }
}

// True when s (without its line end) is a safe log line; *raw gets the
// bytes it stands for.
inline bool line_safe(const std::string &s, std::string *raw) {
  raw->clear();
  for (size_t i = 0; i < s.size();) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x20 || c == 0x7f) return false;
    if (c == '\\') {
      if (i + 1 >= s.size()) return false;
      char k = s[i + 1];
      if (k == '\\' || k == 'n' || k == 'r' || k == 't') {
        *raw += k == '\\' ? '\\' : k == 'n' ? '\n' : k == 'r' ? '\r' : '\t';
        i += 2;
      } else if (k == 'x' && i + 3 < s.size() && hex(s[i + 2]) >= 0 && hex(s[i + 3]) >= 0) {
        *raw += static_cast<char>(hex(s[i + 2]) * 16 + hex(s[i + 3]));
        i += 4;
      } else if (k == 'u' && i + 5 < s.size() && hex(s[i + 2]) >= 0 && hex(s[i + 3]) >= 0 && hex(s[i + 4]) >= 0 &&
                 hex(s[i + 5]) >= 0) {
        put_utf8(raw,
                 static_cast<unsigned>(hex(s[i + 2]) << 12 | hex(s[i + 3]) << 8 | hex(s[i + 4]) << 4 | hex(s[i + 5])));
        i += 6;
      } else {
        return false;
      }
      continue;
    }
    if (c < 0x80) {
      *raw += static_cast<char>(c);
      i++;
      continue;
    }
    // A valid UTF-8 character, not a C1 control, U+2028 or U+2029.
    size_t len = c >= 0xc2 && c <= 0xdf ? 2 : c >= 0xe0 && c <= 0xef ? 3 : c >= 0xf0 && c <= 0xf4 ? 4 : 0;
    if (len == 0 || i + len > s.size()) return false;
    unsigned cp = c & (len == 2 ? 0x1f : len == 3 ? 0x0f : 0x07);
    for (size_t k = 1; k < len; k++) {
      unsigned char b = static_cast<unsigned char>(s[i + k]);
      if ((b & 0xc0) != 0x80) return false;
      cp = cp << 6 | (b & 0x3f);
    }
    unsigned min = len == 2 ? 0x80 : len == 3 ? 0x800 : 0x10000;
    if (cp < min || cp > 0x10ffff || (cp >= 0xd800 && cp <= 0xdfff)) return false;
    if (cp <= 0x9f || cp == 0x2028 || cp == 0x2029) return false;
    raw->append(s, i, len);
    i += len;
  }
  return true;
}

}  // namespace fuzz_log
