// Conversions of the texts smsd stores in its received-message files to
// UTF-8, the encoding wrenlink receives on the bus.
#pragma once

#include <cstddef>

// Where a conversion writes: cap bytes at data, len of them used so far.
struct utf8_out {
  char *data;
  size_t cap;
  size_t len;
};

// Each returns 0 after appending the UTF-8 of the n bytes at in to *out, or
// -1 with *reason set to a fixed text: the input is not valid in its
// encoding, or out has no room. None of them drops or replaces anything.

// ISO-8859-15 as smsd writes GSM 7-bit texts by default, with the GSM
// alphabet's Greek capitals in the bytes 0x81 to 0x8A.
int iso_to_utf8(const unsigned char *in, size_t n, utf8_out *out, const char **reason);
// One GSM 7-bit default-alphabet character a byte; 0x1B escapes into the
// extension table.
int gsm_to_utf8(const unsigned char *in, size_t n, utf8_out *out, const char **reason);
// UTF-16 big-endian (smsd's UCS2), surrogate pairs for characters beyond
// 16 bits.
int ucs2_to_utf8(const unsigned char *in, size_t n, utf8_out *out, const char **reason);
// UTF-8 copied after a strict check: no overlong forms, surrogates or
// values beyond U+10FFFF.
int utf8_to_utf8(const unsigned char *in, size_t n, utf8_out *out, const char **reason);
