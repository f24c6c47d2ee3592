#include "command_parser.h"

#include <stdarg.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>

#include "log_text.h"
#include "sms_password.h"

namespace {

constexpr char NEED_AT_LEAST[] = "ERROR: Need at least 'DO 0' or 'DO 1' or 'get dio status'";

// Only ASCII whitespace counts; bytes 128-255 are never whitespace, whatever
// the locale says.
bool is_blank(unsigned char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

// Folds each run of whitespace into one space (a leading run too, and it stays),
// drops a trailing space and lower-cases A-Z, in place.
void fold_and_lower(char *buf) {
  size_t out = 0;
  bool in_run = false;
  for (size_t in = 0; buf[in] != '\0'; in++) {
    unsigned char c = static_cast<unsigned char>(buf[in]);
    if (is_blank(c)) {
      if (!in_run) buf[out++] = ' ';
      in_run = true;
      continue;
    }
    in_run = false;
    buf[out++] = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  }
  if (out > 0 && buf[out - 1] == ' ') out--;
  buf[out] = '\0';
}

// Reads a word as atoi does (optional sign, digits up to the first non-digit,
// 0 when there are none) but saturates at the 32-bit limits, so a long run of
// digits can never wrap around into an accepted 0 or 1.
int32_t read_number(const char *word) {
  bool negative = false;
  if (*word == '+' || *word == '-') negative = *word++ == '-';
  constexpr int64_t limit = int64_t{INT32_MAX} + 1;
  int64_t magnitude = 0;
  for (; *word >= '0' && *word <= '9'; word++) {
    magnitude = magnitude * 10 + (*word - '0');
    if (magnitude > limit) magnitude = limit;
  }
  if (negative) return static_cast<int32_t>(-magnitude);
  return magnitude > INT32_MAX ? INT32_MAX : static_cast<int32_t>(magnitude);
}

// Stores a rejection text in the record; what does not fit is cut off.
__attribute__((format(printf, 2, 3))) void set_error(dio_command *cmd, const char *fmt, ...) {
  va_list args;
  va_start(args, fmt);
  vsnprintf(cmd->error, sizeof cmd->error, fmt, args);
  va_end(args);
}

// A rejection that quotes a word of the text: the word is outside input, so
// the printed line shows it masked (sms_password.h) and escaped, and the
// stored error, which goes back to the sender, masked. cut: the word ends
// where the working copy cut the text, so the secret may be cut in it.
void reject_quoting(dio_command *cmd, const char *before, const char *word, bool cut) {
  size_t len = strlen(word);
  unsigned flags = cut ? SMS_MASK_CUT : 0;
  fputs(before, stdout);
  putchar('\'');
  sms_password_mask(word, len, flags, log_put_piece, nullptr);
  puts("'");
  char masked[256];
  sms_password_mask_into(word, len, flags, masked, sizeof masked);
  set_error(cmd, "%s'%s'", before, masked);
}

}  // namespace

dio_command parse_dio_command(const char *text) {
  dio_command cmd = {};
  cmd.type = DIO_CMD_INVALID;
  cmd.timeout = -1;

  char buf[256];
  size_t len = strnlen(text, sizeof buf - 1);
  memcpy(buf, text, len);
  buf[len] = '\0';
  fold_and_lower(buf);
  // The word that ends the working copy of a text longer than it was cut.
  const char *cut_at = strnlen(text, sizeof buf) > len ? buf + strlen(buf) : nullptr;

  if (strcmp(buf, "get dio status") == 0) {
    cmd.type = DIO_CMD_GET_STATUS;
    cmd.valid = 1;
    return cmd;
  }

  // Three words are all the language has; anything from the fourth on is ignored.
  char *words[3] = {};
  int count = 0;
  char *save = nullptr;
  for (char *w = strtok_r(buf, " ", &save); w != nullptr; w = strtok_r(nullptr, " ", &save)) {
    if (count == 3) break;
    words[count++] = w;
  }

  // Each rejection prints its line whole; the record keeps what fits of it.
  if (count < 2) {
    puts(NEED_AT_LEAST);
    set_error(&cmd, "%s", NEED_AT_LEAST);
    return cmd;
  }
  // The text is already lower-cased, so "do" matches any case. The quoted word
  // is read from the start of the buffer: the split ended it after the first
  // word, and a leading space shows that the SMS began with whitespace.
  if (strcmp(words[0], "do") != 0) {
    reject_quoting(&cmd, "ERROR: Invalid command ", buf, buf + strlen(buf) == cut_at);
    return cmd;
  }

  snprintf(cmd.pin, sizeof cmd.pin, "%s", "DO");
  cmd.value = read_number(words[1]);
  if (static_cast<uint32_t>(cmd.value) > 1) {
    reject_quoting(&cmd, "ERROR: Value must be 0 or 1, got ", words[1], words[1] + strlen(words[1]) == cut_at);
    return cmd;
  }

  if (count == 3) {
    cmd.timeout = read_number(words[2]);
    if (cmd.timeout < 0) {
      reject_quoting(&cmd, "ERROR: Timeout must be >= 0, got ", words[2], words[2] + strlen(words[2]) == cut_at);
      return cmd;
    }
    cmd.has_timeout = 1;
  }

  cmd.type = DIO_CMD_SET_OUTPUT;
  cmd.valid = 1;
  return cmd;
}
