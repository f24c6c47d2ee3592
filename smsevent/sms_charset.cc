#include "sms_charset.h"

#include <cstdint>
#include <cstring>

#include "gsm_tables.h"
#include "utf8.h"

namespace {

const char *const NO_ROOM = "text too long";

// Room is checked before the copy, so a character is written whole or not at all. The subtraction
// relies on len not exceeding cap when the conversion starts.
int put(utf8_out *out, uint32_t c, const char **reason) {
  char buf[4];
  size_t n = utf8_encode(c, buf);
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

uint32_t gsm_extension(unsigned char septet) {
  uint32_t c = gsm_extension_code_point(septet);
  return c ? c : GSM_BASIC[septet];  // as GSM 03.38 asks for an unknown escape
}

uint32_t iso_8859_15(unsigned char c) {
  switch (c) {
    case 0xA4:
      return 0x20AC;
    case 0xA6:
      return 0x0160;
    case 0xA8:
      return 0x0161;
    case 0xB4:
      return 0x017D;
    case 0xB8:
      return 0x017E;
    case 0xBC:
      return 0x0152;
    case 0xBD:
      return 0x0153;
    case 0xBE:
      return 0x0178;
    default:
      break;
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
    if (in[i] != GSM_ESCAPE) {
      c = GSM_BASIC[in[i]];
    } else if (i + 1 < n && in[i + 1] <= 0x7F && in[i + 1] != GSM_ESCAPE) {
      // The index moves to the second byte here and past it in the loop header, so the pair yields
      // one character.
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
    // n is even, so i + 3 < n means a whole second unit follows. 0xD83D 0xDEAA gives 0x10000 +
    // 0xF400 + 0x2AA = U+1F6AA. A half without its partner stays in c and is refused below.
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
    uint32_t c;
    size_t len = utf8_decode(in + i, n - i, &c);
    if (len == 0) {
      *reason = "text is not valid UTF-8";
      return -1;
    }
    if (put(out, c, reason) < 0) return -1;
    i += len;
  }
  return 0;
}
