#include "sms_charset.h"

#include <cstdint>
#include <cstring>

namespace {

const char *const NO_ROOM = "text too long";

int put(utf8_out *out, uint32_t c, const char **reason) {
  char buf[4];
  size_t n;
  if (c < 0x80) {
    buf[0] = static_cast<char>(c);
    n = 1;
  } else if (c < 0x800) {
    buf[0] = static_cast<char>(0xC0 | (c >> 6));
    buf[1] = static_cast<char>(0x80 | (c & 0x3F));
    n = 2;
  } else if (c < 0x10000) {
    buf[0] = static_cast<char>(0xE0 | (c >> 12));
    buf[1] = static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    buf[2] = static_cast<char>(0x80 | (c & 0x3F));
    n = 3;
  } else {
    buf[0] = static_cast<char>(0xF0 | (c >> 18));
    buf[1] = static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    buf[2] = static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    buf[3] = static_cast<char>(0x80 | (c & 0x3F));
    n = 4;
  }
  if (out->cap - out->len < n) {
    *reason = NO_ROOM;
    return -1;
  }
  memcpy(out->data + out->len, buf, n);
  out->len += n;
  return 0;
}

// The GSM alphabet's Greek capitals in smsd's order, Δ Φ Γ Λ Ω Π Ψ Σ Θ Ξ.
constexpr uint16_t SMSD_GREEK[10] = {0x0394, 0x03A6, 0x0393, 0x039B, 0x03A9, 0x03A0, 0x03A8, 0x03A3, 0x0398, 0x039E};

// GSM 03.38 default alphabet; 0x1B (escape) is handled by the caller.
constexpr uint16_t GSM_BASIC[128] = {
    '@',    0x00A3, '$',    0x00A5, 0x00E8, 0x00E9, 0x00F9, 0x00EC, 0x00F2, 0x00C7, '\n',   0x00D8, 0x00F8, '\r',   0x00C5, 0x00E5,
    0x0394, '_',    0x03A6, 0x0393, 0x039B, 0x03A9, 0x03A0, 0x03A8, 0x03A3, 0x0398, 0x039E, 0x00A0, 0x00C6, 0x00E6, 0x00DF, 0x00C9,
    ' ',    '!',    '"',    '#',    0x00A4, '%',    '&',    '\'',   '(',    ')',    '*',    '+',    ',',    '-',    '.',    '/',
    '0',    '1',    '2',    '3',    '4',    '5',    '6',    '7',    '8',    '9',    ':',    ';',    '<',    '=',    '>',    '?',
    0x00A1, 'A',    'B',    'C',    'D',    'E',    'F',    'G',    'H',    'I',    'J',    'K',    'L',    'M',    'N',    'O',
    'P',    'Q',    'R',    'S',    'T',    'U',    'V',    'W',    'X',    'Y',    'Z',    0x00C4, 0x00D6, 0x00D1, 0x00DC, 0x00A7,
    0x00BF, 'a',    'b',    'c',    'd',    'e',    'f',    'g',    'h',    'i',    'j',    'k',    'l',    'm',    'n',    'o',
    'p',    'q',    'r',    's',    't',    'u',    'v',    'w',    'x',    'y',    'z',    0x00E4, 0x00F6, 0x00F1, 0x00FC, 0x00E0,
};

uint32_t gsm_extension(unsigned char c) {
  switch (c) {
    case 0x0A: return '\f';
    case 0x14: return '^';
    case 0x28: return '{';
    case 0x29: return '}';
    case 0x2F: return '\\';
    case 0x3C: return '[';
    case 0x3D: return '~';
    case 0x3E: return ']';
    case 0x40: return '|';
    case 0x65: return 0x20AC;
    default: return GSM_BASIC[c];  // as GSM 03.38 asks for an unknown escape
  }
}

uint32_t iso_8859_15(unsigned char c) {
  switch (c) {
    case 0xA4: return 0x20AC;
    case 0xA6: return 0x0160;
    case 0xA8: return 0x0161;
    case 0xB4: return 0x017D;
    case 0xB8: return 0x017E;
    case 0xBC: return 0x0152;
    case 0xBD: return 0x0153;
    case 0xBE: return 0x0178;
    default: break;
  }
  if (c >= 0x81 && c <= 0x8A) return SMSD_GREEK[c - 0x81];
  return c;
}

}  // namespace

int iso_to_utf8(const unsigned char *in, size_t n, utf8_out *out, const char **reason) {
  for (size_t i = 0; i < n; i++)
    if (put(out, iso_8859_15(in[i]), reason) < 0) return -1;
  return 0;
}

int gsm_to_utf8(const unsigned char *in, size_t n, utf8_out *out, const char **reason) {
  for (size_t i = 0; i < n; i++) {
    if (in[i] > 0x7F) {
      *reason = "byte above 0x7F in a GSM 7-bit text";
      return -1;
    }
    uint32_t c;
    if (in[i] != 0x1B) {
      c = GSM_BASIC[in[i]];
    } else if (i + 1 < n && in[i + 1] <= 0x7F && in[i + 1] != 0x1B) {
      c = gsm_extension(in[++i]);
    } else {
      *reason = "escape without a character in a GSM 7-bit text";
      return -1;
    }
    if (put(out, c, reason) < 0) return -1;
  }
  return 0;
}

int ucs2_to_utf8(const unsigned char *in, size_t n, utf8_out *out, const char **reason) {
  if (n % 2 != 0) {
    *reason = "UCS2 text of an odd number of bytes";
    return -1;
  }
  for (size_t i = 0; i < n; i += 2) {
    uint32_t c = static_cast<uint32_t>(in[i]) << 8 | in[i + 1];
    if (c >= 0xD800 && c <= 0xDBFF && i + 3 < n) {
      uint32_t low = static_cast<uint32_t>(in[i + 2]) << 8 | in[i + 3];
      if (low >= 0xDC00 && low <= 0xDFFF) {
        c = 0x10000 + ((c - 0xD800) << 10) + (low - 0xDC00);
        i += 2;
      }
    }
    if (c >= 0xD800 && c <= 0xDFFF) {
      *reason = "unpaired surrogate in a UCS2 text";
      return -1;
    }
    if (put(out, c, reason) < 0) return -1;
  }
  return 0;
}

int utf8_to_utf8(const unsigned char *in, size_t n, utf8_out *out, const char **reason) {
  for (size_t i = 0; i < n;) {
    unsigned char b = in[i];
    size_t follow;
    uint32_t c, min;
    if (b < 0x80) {
      follow = 0, c = b, min = 0;
    } else if ((b & 0xE0) == 0xC0) {
      follow = 1, c = b & 0x1F, min = 0x80;
    } else if ((b & 0xF0) == 0xE0) {
      follow = 2, c = b & 0x0F, min = 0x800;
    } else if ((b & 0xF8) == 0xF0) {
      follow = 3, c = b & 0x07, min = 0x10000;
    } else {
      *reason = "text is not valid UTF-8";
      return -1;
    }
    if (n - i - 1 < follow) {
      *reason = "text is not valid UTF-8";
      return -1;
    }
    for (size_t k = 1; k <= follow; k++) {
      if ((in[i + k] & 0xC0) != 0x80) {
        *reason = "text is not valid UTF-8";
        return -1;
      }
      c = c << 6 | (in[i + k] & 0x3F);
    }
    if (c < min || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) {
      *reason = "text is not valid UTF-8";
      return -1;
    }
    if (put(out, c, reason) < 0) return -1;
    i += follow + 1;
  }
  return 0;
}
