#include "log_escape.h"

#include <string.h>

namespace {

const char hex_digits[] = "0123456789abcdef";

// Length of the valid UTF-8 sequence at P (at most N bytes), 0 if invalid.
// Overlong forms, surrogates and code points past U+10FFFF are invalid.
size_t utf8_sequence(const unsigned char *p, size_t n, unsigned *code_point) {
  unsigned c = p[0];
  size_t len;
  unsigned cp, min;
  if (c >= 0xc2 && c <= 0xdf) {
    len = 2; cp = c & 0x1f; min = 0x80;
  } else if (c >= 0xe0 && c <= 0xef) {
    len = 3; cp = c & 0x0f; min = 0x800;
  } else if (c >= 0xf0 && c <= 0xf4) {
    len = 4; cp = c & 0x07; min = 0x10000;
  } else {
    return 0;
  }
  if (n < len) return 0;
  for (size_t i = 1; i < len; i++) {
    if ((p[i] & 0xc0) != 0x80) return 0;
    cp = (cp << 6) | (p[i] & 0x3f);
  }
  if (cp < min || cp > 0x10ffff || (cp >= 0xd800 && cp <= 0xdfff)) return 0;
  *code_point = cp;
  return len;
}

struct sink {
  char *out;
  size_t size;
  size_t used;     // bytes the whole text needs
  size_t written;  // bytes written to OUT
  bool cut;        // once a piece did not fit, nothing more is written
};

void put(sink *s, const char *piece, size_t n) {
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
  char e[6] = {'\\', 'u', hex_digits[(cp >> 12) & 0xf], hex_digits[(cp >> 8) & 0xf],
               hex_digits[(cp >> 4) & 0xf], hex_digits[cp & 0xf]};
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
        case '\\': put(&s, "\\\\", 2); break;
        case '\n': put(&s, "\\n", 2); break;
        case '\r': put(&s, "\\r", 2); break;
        case '\t': put(&s, "\\t", 2); break;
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
    unsigned cp = 0;
    size_t n = utf8_sequence(p + i, len - i, &cp);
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

size_t log_escape_str(const char *in, char *out, size_t out_size) {
  return log_escape(in, in ? strlen(in) : 0, out, out_size);
}
