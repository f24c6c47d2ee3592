// Text from charon made fit for the bus. VICI values are opaque bytes, but
// blobmsg strings and the JSON made of them must be UTF-8: every byte that
// does not begin a valid UTF-8 character, and every NUL, becomes U+FFFD,
// and a text cut to fit a field is cut before a whole character. One rule
// for every text sablewatch builds from VICI ("sas", "conns", "version",
// the "ipsec.*" events), so that a name reads the same everywhere.
#pragma once

#include <stddef.h>

// A connection's or CHILD SA's name holds at most this many bytes, as a
// VICI section name does; the buffer for one takes its terminating zero too.
constexpr size_t VICI_NAME_MAX = 255;
constexpr size_t VICI_NAME_SIZE = VICI_NAME_MAX + 1;

// Length of the cleaned text of DATA, not cut.
size_t vici_text_length(const char *data, size_t len);

// Writes the cleaned text of DATA into OUT (SIZE > 0 bytes), cut before the
// first character that would not leave room for the terminating zero;
// returns the length written, zero not counted.
size_t vici_text_copy(char *out, size_t size, const char *data, size_t len);
