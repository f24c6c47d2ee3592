/*
 * Turns a chip record into text and back, driven by two tables that tie each key to a type and a
 * byte offset in the struct. Formatting walks a table in order and appends to a growing buffer
 * whose failure is checked once, at the end. Parsing starts from a default chip, cuts the text
 * into lines and tokens without copying them, and looks each key up in the same tables. Both
 * directions switch on the field type, so a new type needs a case in put_fields and in set_field.
 * The chip record must come before the line records, because its line count bounds their numbers.
 */
#include "state_codec.h"

#include <errno.h>
#include <stdarg.h>
#include <stddef.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

namespace {

enum field_type { F_INT, F_BOOL, F_ULONG, F_ULL, F_PID, F_DIR, F_KIND, F_LABEL, F_PATH };

// The type selects the pointer cast as well as the text form, so it must fit the member at that
// offset: F_ULONG on an int member would read and write past it.
struct field {
  const char *key;
  field_type type;
  size_t offset;
};

// Order here is the order written.
constexpr field chip_fields[] = {
    {"path", F_PATH, offsetof(sim_chip, path)}, {"present", F_BOOL, offsetof(sim_chip, present)},
    {"kind", F_KIND, offsetof(sim_chip, kind)}, {"lines", F_INT, offsetof(sim_chip, lines)},
    {"gen", F_ULONG, offsetof(sim_chip, gen)},  {"fail_open", F_INT, offsetof(sim_chip, fail_open)},
};

// A member of sim_line without a row here is not written, and comes back from a load as zero. Rows
// may be reordered freely for the parser, which finds them by key.
constexpr field line_fields[] = {
    {"name", F_LABEL, offsetof(sim_line, name)},
    {"used", F_BOOL, offsetof(sim_line, used)},
    {"consumer", F_LABEL, offsetof(sim_line, consumer)},
    {"owner", F_PID, offsetof(sim_line, owner_pid)},
    {"owner_start", F_ULL, offsetof(sim_line, owner_start)},
    {"dir", F_DIR, offsetof(sim_line, dir)},
    {"flags", F_INT, offsetof(sim_line, flags)},
    {"active_low", F_BOOL, offsetof(sim_line, active_low)},
    {"phys", F_BOOL, offsetof(sim_line, phys)},
    {"drive", F_BOOL, offsetof(sim_line, drive)},
    {"default", F_BOOL, offsetof(sim_line, default_val)},
    {"fail_info", F_INT, offsetof(sim_line, fail_info)},
    {"fail_request", F_INT, offsetof(sim_line, fail_request)},
    {"fail_get", F_INT, offsetof(sim_line, fail_get)},
    {"fail_set", F_INT, offsetof(sim_line, fail_set)},
    {"edges", F_INT, offsetof(sim_line, edges)},
    {"requests", F_ULONG, offsetof(sim_line, requests)},
    {"gets", F_ULONG, offsetof(sim_line, gets)},
    {"sets", F_ULONG, offsetof(sim_line, sets)},
    {"events", F_ULONG, offsetof(sim_line, events)},
    {"dropped", F_ULONG, offsetof(sim_line, dropped)},
};

// Text under construction. `len` leaves out the closing NUL, and stays below `cap` so that there
// is room for it. Once `failed` is set, later appends do nothing, so callers can chain them and
// test the flag once.
struct text_buf {
  char *data;
  size_t len;
  size_t cap;
  bool failed;
};

__attribute__((format(printf, 2, 3))) void buf_printf(text_buf *b, const char *fmt, ...) {
  if (b->failed) return;
  for (;;) {
    // The list is started again on each round, because vsnprintf uses it up and a second round
    // after growing needs the arguments from the beginning.
    va_list ap;
    va_start(ap, fmt);
    int n = vsnprintf(b->data + b->len, b->cap - b->len, fmt, ap);
    va_end(ap);
    if (n < 0) {
      b->failed = true;
      return;
    }
    // vsnprintf returns the length without the NUL, so an exact fit is still too small: with 6
    // bytes of room, 5 characters fit and 6 do not.
    if ((size_t)n < b->cap - b->len) {
      b->len += (size_t)n;
      return;
    }
    // Doubling plus n makes the second round fit. With cap 4096, len 4090 and n 10, the new cap is
    // 8202, which leaves 4112 bytes of room.
    size_t cap = b->cap * 2 + (size_t)n;
    char *data = static_cast<char *>(realloc(b->data, cap));
    if (!data) {
      b->failed = true;
      return;
    }
    b->data = data;
    b->cap = cap;
  }
}

// The unsigned parameter matters: bytes from 0x80 up compare as large values and are escaped.
// Blanks must be escaped because the parser splits tokens at them.
bool needs_escape(unsigned char c) { return c <= ' ' || c >= 0x7f || c == '%' || c == '=' || c == '#'; }

// "a b" becomes "a%20b". An empty string writes nothing after the '=', which get_string reads back
// as empty.
void put_string(text_buf *b, const char *s) {
  for (; *s; s++) {
    unsigned char c = (unsigned char)*s;
    if (needs_escape(c))
      buf_printf(b, "%%%02X", c);
    else
      buf_printf(b, "%c", c);
  }
}

void put_fields(text_buf *b, const void *rec, const field *fields, size_t count) {
  const char *base = static_cast<const char *>(rec);
  for (size_t i = 0; i < count; i++) {
    const field &f = fields[i];
    const char *p = base + f.offset;
    buf_printf(b, " %s=", f.key);
    switch (f.type) {
      case F_INT:
      case F_BOOL:
        buf_printf(b, "%d", *reinterpret_cast<const int *>(p));
        break;
      case F_ULONG:
        buf_printf(b, "%lu", *reinterpret_cast<const unsigned long *>(p));
        break;
      case F_ULL:
        buf_printf(b, "%llu", *reinterpret_cast<const unsigned long long *>(p));
        break;
      case F_PID:
        buf_printf(b, "%ld", (long)*reinterpret_cast<const pid_t *>(p));
        break;
      case F_DIR:
        buf_printf(b, "%s", *reinterpret_cast<const int *>(p) == SIM_DIR_OUT ? "out" : "in");
        break;
      case F_KIND:
        buf_printf(b, "%s", *reinterpret_cast<const int *>(p) == SIM_KIND_NOT_A_CHIP ? "not-a-chip" : "chip");
        break;
      case F_LABEL:
      case F_PATH:
        put_string(b, p);
        break;
    }
  }
  buf_printf(b, "\n");
}

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Decodes value[0, len) into dst (size bytes). False when malformed or long.
bool get_string(const char *value, size_t len, char *dst, size_t size) {
  size_t out = 0;
  for (size_t i = 0; i < len; i++) {
    char c = value[i];
    if (c == '%') {
      // Both digits must lie inside the value, which is not NUL-terminated: "%41" has len 3 and
      // passes with i = 0, while "%4" has len 2 and is refused.
      if (i + 2 >= len) return false;
      int hi = hex_digit(value[i + 1]);
      int lo = hex_digit(value[i + 2]);
      // "%00" is refused, since a decoded NUL would end the string early.
      if (hi < 0 || lo < 0 || (hi == 0 && lo == 0)) return false;
      c = (char)(hi * 16 + lo);
      i += 2;
    }
    // Keeps one byte for the NUL and counts decoded bytes, so a 32-byte label takes 31 of them,
    // and "%20" counts as one. A longer value is an error here, not cut short.
    if (out + 1 >= size) return false;
    dst[out++] = c;
  }
  dst[out] = '\0';
  return true;
}

bool get_number(const char *value, size_t len, unsigned long long max, unsigned long long *out) {
  // The largest 64-bit value, 18446744073709551615, has 20 digits. An empty value is no number, so
  // "flags=" is malformed.
  if (len == 0 || len > 20) return false;
  unsigned long long v = 0;
  for (size_t i = 0; i < len; i++) {
    if (value[i] < '0' || value[i] > '9') return false;
    unsigned long long d = (unsigned long long)(value[i] - '0');
    if (v > (max - d) / 10) return false;
    v = v * 10 + d;
  }
  *out = v;
  return true;
}

// The lengths are compared first, as `value` points into the middle of the text: "line" does not
// match "lines", and memcmp stays within both.
bool same(const char *value, size_t len, const char *word) {
  return strlen(word) == len && memcmp(value, word, len) == 0;
}

// False means the value is malformed for its type. A string that fails may already have
// overwritten part of the member, so the record is not usable after a failure.
bool set_field(void *rec, const field &f, const char *value, size_t len) {
  char *p = static_cast<char *>(rec) + f.offset;
  unsigned long long n = 0;
  switch (f.type) {
    case F_INT:
      if (!get_number(value, len, 0x7fffffff, &n)) return false;
      *reinterpret_cast<int *>(p) = (int)n;
      return true;
    case F_BOOL:
      if (!get_number(value, len, 1, &n)) return false;
      *reinterpret_cast<int *>(p) = (int)n;
      return true;
    case F_ULONG:
      if (!get_number(value, len, (unsigned long)-1, &n)) return false;
      *reinterpret_cast<unsigned long *>(p) = (unsigned long)n;
      return true;
    case F_ULL:
      if (!get_number(value, len, (unsigned long long)-1, &n)) return false;
      *reinterpret_cast<unsigned long long *>(p) = n;
      return true;
    case F_PID:
      if (!get_number(value, len, 0x7fffffff, &n)) return false;
      *reinterpret_cast<pid_t *>(p) = (pid_t)n;
      return true;
    case F_DIR:
      if (same(value, len, "in"))
        *reinterpret_cast<int *>(p) = SIM_DIR_IN;
      else if (same(value, len, "out"))
        *reinterpret_cast<int *>(p) = SIM_DIR_OUT;
      else
        return false;
      return true;
    case F_KIND:
      if (same(value, len, "chip"))
        *reinterpret_cast<int *>(p) = SIM_KIND_CHIP;
      else if (same(value, len, "not-a-chip"))
        *reinterpret_cast<int *>(p) = SIM_KIND_NOT_A_CHIP;
      else
        return false;
      return true;
    case F_LABEL:
      return get_string(value, len, p, SIM_LABEL_SIZE);
    case F_PATH:
      return get_string(value, len, p, SIM_PATH_SIZE);
  }
  return false;
}

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\r'; }

// Parses the key=value tokens of [p, end) into rec.
bool parse_fields(const char *p, const char *end, void *rec, const field *fields, size_t count) {
  // Tokens are applied from left to right, so the last of two equal keys wins. An unknown key or a
  // token without '=' fails the whole record, while a record with no tokens succeeds and changes
  // nothing.
  for (;;) {
    while (p < end && is_blank(*p)) p++;
    if (p == end) return true;
    const char *tok = p;
    while (p < end && !is_blank(*p)) p++;
    // Splits at the first '='; the rest of the token, up to the next blank, is the value.
    const char *eq = static_cast<const char *>(memchr(tok, '=', (size_t)(p - tok)));
    if (!eq) return false;
    size_t key_len = (size_t)(eq - tok);
    const field *f = nullptr;
    for (size_t i = 0; i < count; i++) {
      if (same(tok, key_len, fields[i].key)) {
        f = &fields[i];
        break;
      }
    }
    if (!f || !set_field(rec, *f, eq + 1, (size_t)(p - eq - 1))) return false;
  }
}

// Reads the next word of [*p, end) and advances past it.
bool next_word(const char **p, const char *end, const char **word, size_t *len) {
  while (*p < end && is_blank(**p)) (*p)++;
  *word = *p;
  while (*p < end && !is_blank(**p)) (*p)++;
  *len = (size_t)(*p - *word);
  return *len > 0;
}

}  // namespace

char *sim_state_format(const sim_chip *chip, size_t *len) {
  text_buf b = {static_cast<char *>(malloc(4096)), 0, 4096, false};
  if (!b.data) {
    errno = ENOMEM;
    return nullptr;
  }
  buf_printf(&b, "# gpiosim chip state\nchip");
  put_fields(&b, chip, chip_fields, sizeof(chip_fields) / sizeof(chip_fields[0]));
  // The second bound keeps the loop inside the array even if `lines` holds more than the record
  // can.
  for (unsigned i = 0; i < chip->lines && i < SIM_MAX_LINES; i++) {
    buf_printf(&b, "line %u", i);
    put_fields(&b, &chip->line[i], line_fields, sizeof(line_fields) / sizeof(line_fields[0]));
  }
  // One test covers every append above, since the flag stays set. On success the buffer passes to
  // the caller, who must free it.
  if (b.failed) {
    free(b.data);
    errno = ENOMEM;
    return nullptr;
  }
  *len = b.len;
  return b.data;
}

int sim_state_parse(const char *text, sim_chip *chip, unsigned *bad_line) {
  // The defaults go in first, so keys left out keep them. `present` is then cleared, so text
  // without a chip record, an empty file included, parses as an absent chip with 0 lines.
  sim_chip_init(chip, 0);
  chip->present = 0;
  bool have_chip = false;
  unsigned number = 0;
  const char *p = text;
  while (*p) {
    const char *end = strchr(p, '\n');
    if (!end) end = p + strlen(p);
    number++;
    const char *q = p;
    const char *word;
    size_t len;
    bool ok = true;
    // '#' starts a comment only as the first non-blank byte of a line; after a record it would be
    // read as a token and fail.
    if (!next_word(&q, end, &word, &len) || word[0] == '#') {
      // blank or comment
    } else if (same(word, len, "chip") && !have_chip) {
      // Set before the fields are read, so an explicit present=0 in the record still takes effect.
      chip->present = 1;
      ok = parse_fields(q, end, chip, chip_fields, sizeof(chip_fields) / sizeof(chip_fields[0])) &&
           chip->lines <= SIM_MAX_LINES;
      have_chip = ok;
    } else if (same(word, len, "line") && have_chip) {
      unsigned long long offset;
      // Line numbers start at 0: with lines=4, 0 to 3 are accepted and 4 is malformed. A repeated
      // number updates the same line again.
      ok = next_word(&q, end, &word, &len) && get_number(word, len, SIM_MAX_LINES, &offset) && offset < chip->lines &&
           parse_fields(q, end, &chip->line[offset], line_fields, sizeof(line_fields) / sizeof(line_fields[0]));
    } else {
      // Reached by an unknown word, a second chip record, or a line record ahead of the chip.
      ok = false;
    }
    if (!ok) {
      if (bad_line) *bad_line = number;
      errno = EINVAL;
      return -1;
    }
    // Steps over the newline; a last line without one leaves p at the NUL, which ends the loop.
    p = *end ? end + 1 : end;
  }
  return 0;
}
