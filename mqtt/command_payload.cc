// A strict reader for the few shapes a command may take; no general JSON.
#include "command_payload.h"

#include <cstring>

namespace {

struct reader {
  const char *p;
  const char *end;
};

// Returns with p at the end when only blanks remain, so callers test p against end again.
void skip_blanks(reader *r) {
  while (r->p < r->end && (*r->p == ' ' || *r->p == '\t' || *r->p == '\n' || *r->p == '\r')) ++r->p;
}

// Consumes c after any blanks; otherwise p stays at the first non-blank byte, so the caller can
// try another token.
bool take(reader *r, char c) {
  skip_blanks(r);
  if (r->p < r->end && *r->p == c) {
    ++r->p;
    return true;
  }
  return false;
}

// Skips no blanks and does not look at what follows the word: "truex" passes as true here and is
// refused later, when neither ',' nor '}' is found.
bool take_word(reader *r, const char *word) {
  size_t n = strlen(word);
  if (static_cast<size_t>(r->end - r->p) < n || memcmp(r->p, word, n) != 0) return false;
  r->p += n;
  return true;
}

// A key: plain ASCII letters between quotes (no escapes: our keys have none).
bool read_key(reader *r, char *out, size_t out_size) {
  if (!take(r, '"')) return false;
  size_t n = 0;
  while (r->p < r->end && *r->p != '"') {
    char c = *r->p++;
    // Only a to z and '_' pass, and one byte stays free for the NUL, so a 16-byte buffer takes at
    // most 15 characters.
    if (!((c >= 'a' && c <= 'z') || c == '_') || n + 1 >= out_size) return false;
    out[n++] = c;
  }
  if (r->p == r->end) return false;
  ++r->p;
  out[n] = '\0';
  return true;
}

// A non-negative JSON integer without sign, fraction or exponent.
bool read_uint(reader *r, uint64_t max, uint64_t *out) {
  skip_blanks(r);
  if (r->p == r->end || *r->p < '0' || *r->p > '9') return false;
  // JSON allows no leading zero: 0 passes, 01 does not.
  if (*r->p == '0' && r->p + 1 < r->end && r->p[1] >= '0' && r->p[1] <= '9') return false;
  uint64_t n = 0;
  while (r->p < r->end && *r->p >= '0' && *r->p <= '9') {
    n = n * 10 + static_cast<uint64_t>(*r->p++ - '0');
    // Checked after each digit, so n cannot overflow: with max 4294967 it reaches at most 42949679
    // before the refusal.
    if (n > max) return false;
  }
  if (r->p < r->end && (*r->p == '.' || *r->p == 'e' || *r->p == 'E')) return false;
  *out = n;
  return true;
}

int refuse(const char **why, const char *reason) {
  if (why) *why = reason;
  return -1;
}

}  // namespace

// The bare words must match by exact length, so "ON" with a newline after it goes on to the object
// reader and is refused. OUT may be partly filled when this returns -1.
int command_payload_parse(const char *data, size_t len, output_command *out, const char **why) {
  if (len > COMMAND_PAYLOAD_MAX) return refuse(why, "longer than 256 bytes");
  *out = output_command{0, 0, false};
  if (len == 2 && memcmp(data, "ON", 2) == 0) {
    out->value = 1;
    return 0;
  }
  if (len == 3 && memcmp(data, "OFF", 3) == 0) return 0;

  reader r{data, data + len};
  if (!take(&r, '{')) return refuse(why, "not ON, OFF or a JSON object");
  bool have_value = false;
  // An empty object skips the loop and is refused below for want of a value. After a comma a key
  // must follow, so {"value":1,} is malformed.
  if (!take(&r, '}')) {
    do {
      char key[16];
      if (!read_key(&r, key, sizeof key) || !take(&r, ':')) return refuse(why, "malformed JSON object");
      if (strcmp(key, "value") == 0) {
        if (have_value) return refuse(why, "\"value\" twice");
        have_value = true;
        skip_blanks(&r);
        uint64_t n;
        if (take_word(&r, "true"))
          out->value = 1;
        else if (take_word(&r, "false"))
          out->value = 0;
        else if (read_uint(&r, 1, &n))
          out->value = static_cast<int>(n);
        else
          return refuse(why, "\"value\" is not 0, 1, false or true");
      } else if (strcmp(key, "timeout") == 0) {
        if (out->has_timeout) return refuse(why, "\"timeout\" twice");
        uint64_t n;
        if (!read_uint(&r, COMMAND_TIMEOUT_MAX, &n)) return refuse(why, "\"timeout\" is not 0 to 4294967");
        out->timeout_s = static_cast<uint32_t>(n);
        out->has_timeout = true;
      } else {
        return refuse(why, "unknown key");
      }
    } while (take(&r, ','));
    if (!take(&r, '}')) return refuse(why, "malformed JSON object");
  }
  skip_blanks(&r);
  if (r.p != r.end) return refuse(why, "bytes after the JSON object");
  if (!have_value) return refuse(why, "no \"value\"");
  return 0;
}
