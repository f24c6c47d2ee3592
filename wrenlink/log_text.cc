#include "log_text.h"

#include <cstdio>
#include <cstring>

#include "log_escape.h"

namespace {

constexpr size_t PIECE = 256;

bool is_continuation(char c) { return (static_cast<unsigned char>(c) & 0xc0) == 0x80; }

}  // namespace

void log_put(const char *text, size_t len) {
  char out[LOG_ESCAPE_MAX(PIECE)];
  while (len > 0) {
    size_t n = len < PIECE ? len : PIECE;
    if (n < len) {
      // End the piece before a byte that starts a character. When four bytes
      // in a row continue one, no valid character spans the cut anyway.
      size_t cut = n;
      while (cut > n - 3 && is_continuation(text[cut])) cut--;
      if (!is_continuation(text[cut])) n = cut;
    }
    log_escape(text, n, out, sizeof out);
    fputs(out, stdout);
    text += n;
    len -= n;
  }
}

void log_put_str(const char *text) { log_put(text, text ? strlen(text) : 0); }

void log_put_piece(void *, const char *piece, size_t len) { log_put(piece, len); }
