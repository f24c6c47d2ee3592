// One escaping for every piece of outside input that reaches a log line
// (SMS text, sender numbers, names and strings from files or peers), so that
// each log line stays one line and a line that looks like the daemon's own
// was written by the daemon:
//   '\' -> "\\";  LF, CR, TAB -> "\n", "\r", "\t";
//   other C0 controls and DEL -> "\xHH";
//   U+0080..U+009F, U+2028, U+2029 -> "\uHHHH";
//   each byte of invalid UTF-8 -> "\xHH";
//   everything else as it is.
// Plain C-style code: the daemons link it and must not need libstdc++.
#pragma once

#include <stddef.h>

// Escapes LEN bytes of IN into OUT (OUT_SIZE bytes, always NUL-terminated
// when OUT_SIZE > 0). Returns the length the whole escaped text needs, not
// counting the NUL, like snprintf: a result >= OUT_SIZE means it was cut, and
// a cut never splits an escape sequence or a UTF-8 character.
size_t log_escape(const char *in, size_t len, char *out, size_t out_size);

// The same for a NUL-terminated string; a null IN escapes as "".
size_t log_escape_str(const char *in, char *out, size_t out_size);

// Worst case: every byte becomes "\xHH".
#define LOG_ESCAPE_MAX(len) ((len)*4 + 1)
