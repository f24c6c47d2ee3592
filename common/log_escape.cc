/*
 * Escapes text piece by piece: log_escape chooses the form of each character and passes it whole
 * to put, the one place that copies into the output. The sink counts needed and written bytes
 * apart, so the full length is still returned after a cut.
 */
#include "log_escape.h"

#include <string.h>

#include "utf8.h"

namespace {

const char hex_digits[] = "0123456789abcdef";

struct sink {
  char *out;
  size_t size;
  size_t used;     // bytes the whole text needs
  size_t written;  // bytes written to OUT
  bool cut;        // once a piece did not fit, nothing more is written
};

void put(sink *s, const char *piece, size_t n) {
  // Strictly less leaves room for the NUL: with size 5, one "\xHH" fits and any further piece sets
  // cut.
  if (!s->cut && s->written + n < s->size) {
    memcpy(s->out + s->written, piece, n);
    s->written += n;
  } else {
    s->cut = true;
  }
  s->used += n;
}

void put_hex_byte(sink *s, unsigned char b) {
  char e[4] = {'\\', 'x', hex_digits[b >> 4], hex_digits[b & 0xf]};
  put(s, e, 4);
}

void put_unicode(sink *s, unsigned cp) {
  char e[6] = {'\\',
               'u',
               hex_digits[(cp >> 12) & 0xf],
               hex_digits[(cp >> 8) & 0xf],
               hex_digits[(cp >> 4) & 0xf],
               hex_digits[cp & 0xf]};
  put(s, e, 6);
}

}  // namespace

size_t log_escape(const char *in, size_t len, char *out, size_t out_size) {
  sink s = {out, out_size, 0, 0, false};
  const unsigned char *p = reinterpret_cast<const unsigned char *>(in);
  size_t i = 0;
  while (in && i < len) {
    unsigned char c = p[i];
    if (c < 0x80) {
      switch (c) {
        case '\\':
          put(&s, "\\\\", 2);
          break;
        case '\n':
          put(&s, "\\n", 2);
          break;
        case '\r':
          put(&s, "\\r", 2);
          break;
        case '\t':
          put(&s, "\\t", 2);
          break;
        default:
          if (c < 0x20 || c == 0x7f) {
            put_hex_byte(&s, c);
          } else {
            put(&s, reinterpret_cast<const char *>(p + i), 1);
          }
      }
      i++;
      continue;
    }
    uint32_t cp = 0;
    size_t n = utf8_decode(p + i, len - i, &cp);
    // Skips one byte only, so a valid character right after a broken sequence survives: E2 41
    // gives "\xe2A".
    if (n == 0) {
      put_hex_byte(&s, c);
      i++;
    } else if ((cp >= 0x80 && cp <= 0x9f) || cp == 0x2028 || cp == 0x2029) {
      put_unicode(&s, cp);
      i += n;
    } else {
      put(&s, reinterpret_cast<const char *>(p + i), n);
      i += n;
    }
  }
  // A cut ends at the last whole piece written.
  if (out_size > 0) out[s.written] = '\0';
  return s.used;
}

// The null test must come before strlen, which cannot take a null pointer.
size_t log_escape_str(const char *in, char *out, size_t out_size) {
  return log_escape(in, in ? strlen(in) : 0, out, out_size);
}
