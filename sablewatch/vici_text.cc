// UTF-8 cleaning and character-boundary cuts of charon's texts.
#include "vici_text.h"

#include "utf8.h"

#include <cstring>

namespace {

const char REPLACEMENT[] = "\xef\xbf\xbd";  // U+FFFD
constexpr size_t REPLACEMENT_LEN = sizeof REPLACEMENT - 1;

// The character at DATA: its length in the input, and in *OUT_LEN its
// length in the output (the replacement's for a byte that is none).
size_t next_character(const char *data, size_t len, size_t *out_len) {
  uint32_t code_point;
  size_t n = utf8_decode(reinterpret_cast<const unsigned char *>(data), len, &code_point);
  if (n == 0 || code_point == 0) {
    *out_len = REPLACEMENT_LEN;
    return 1;
  }
  *out_len = n;
  return n;
}

}  // namespace

size_t vici_text_length(const char *data, size_t len) {
  size_t total = 0;
  for (size_t at = 0; at < len;) {
    size_t out_len;
    at += next_character(data + at, len - at, &out_len);
    total += out_len;
  }
  return total;
}

size_t vici_text_copy(char *out, size_t size, const char *data, size_t len) {
  size_t written = 0;
  for (size_t at = 0; at < len;) {
    size_t out_len;
    size_t in_len = next_character(data + at, len - at, &out_len);
    if (written + out_len > size - 1) break;
    if (out_len == in_len)
      memcpy(out + written, data + at, in_len);
    else
      memcpy(out + written, REPLACEMENT, REPLACEMENT_LEN);
    written += out_len;
    at += in_len;
  }
  out[written] = '\0';
  return written;
}
