#include "sms_password.h"

#include <strings.h>

#include <cstring>

namespace {

// Zero-padded to the longest password, so that a comparison always reads the
// same number of bytes.
unsigned char secret[SMS_PASSWORD_MAX];
size_t secret_len;

bool is_blank(unsigned char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

// Every round runs whatever the bytes, and the length is compared as one more
// difference rather than first: the time depends on neither the position of
// the first difference nor the password's length. Only the caller's own word
// length decides which bytes of the word are read. The accumulator is
// volatile so that the compiler cannot end the loop once it is non-zero.
bool equals_secret(const char *word, size_t len) {
  volatile unsigned char diff = static_cast<unsigned char>(len != secret_len);
  for (size_t i = 0; i < SMS_PASSWORD_MAX; i++) {
    unsigned char c = i < len ? static_cast<unsigned char>(word[i]) : 0;
    diff = static_cast<unsigned char>(diff | (c ^ secret[i]));
  }
  return diff == 0;
}

// A message that starts with a command word has no password in front: no
// password can be "do" or "get", both being shorter than the shortest.
bool is_command_word(const char *word, size_t len) {
  return (len == 2 && strncasecmp(word, "do", 2) == 0) || (len == 3 && strncasecmp(word, "get", 3) == 0);
}

unsigned char fold(unsigned char c) { return c >= 'A' && c <= 'Z' ? static_cast<unsigned char>(c - 'A' + 'a') : c; }

// n bytes of text against the secret's first n, in any letter case.
bool equals_secret_prefix(const char *text, size_t n) {
  for (size_t i = 0; i < n; i++)
    if (fold(static_cast<unsigned char>(text[i])) != fold(secret[i])) return false;
  return true;
}

// Where a masked stretch that starts at i ends, or i when none starts there.
size_t cover_end(const char *text, size_t len, size_t i, unsigned flags, size_t word_start, size_t word_end) {
  size_t end = i;
  if (i == word_start && word_end > word_start) end = word_end;
  if (i + secret_len <= len) {
    if (equals_secret_prefix(text + i, secret_len) && i + secret_len > end) end = i + secret_len;
  } else if ((flags & SMS_MASK_CUT) && equals_secret_prefix(text + i, len - i)) {
    end = len;
  }
  return end;
}

struct buffer_sink {
  char *out;
  size_t size;
  size_t used;
};

void put_into(void *ctx, const char *piece, size_t len) {
  buffer_sink *b = static_cast<buffer_sink *>(ctx);
  if (b->size > 0 && b->used < b->size - 1) {
    size_t room = b->size - 1 - b->used;
    memcpy(b->out + b->used, piece, len < room ? len : room);
  }
  b->used += len;
}

}  // namespace

int sms_password_valid(const char *secret_text, size_t len) {
  if (len < SMS_PASSWORD_MIN || len > SMS_PASSWORD_MAX) return 0;
  for (size_t i = 0; i < len; i++) {
    unsigned char c = static_cast<unsigned char>(secret_text[i]);
    if (c < 0x21 || c > 0x7e) return 0;
  }
  return 1;
}

int sms_password_set(const char *secret_text, size_t len) {
  sms_password_clear();
  if (!sms_password_valid(secret_text, len)) return -1;
  memcpy(secret, secret_text, len);
  secret_len = len;
  return 0;
}

int sms_password_active() { return secret_len > 0; }

void sms_password_clear() {
  explicit_bzero(secret, sizeof secret);
  secret_len = 0;
}

sms_first_word sms_password_first_word(const char *text) {
  sms_first_word w = {0, 0};
  while (is_blank(static_cast<unsigned char>(text[w.start]))) w.start++;
  while (text[w.start + w.len] != '\0' && !is_blank(static_cast<unsigned char>(text[w.start + w.len]))) w.len++;
  return w;
}

sms_password_verdict sms_password_check(const char *text, const char **command) {
  sms_first_word w = sms_password_first_word(text);
  const char *word = text + w.start;
  bool equal = equals_secret(word, w.len);
  if (!equal) return w.len == 0 || is_command_word(word, w.len) ? SMS_PASSWORD_MISSING : SMS_PASSWORD_WRONG;
  const char *rest = word + w.len;
  while (is_blank(static_cast<unsigned char>(*rest))) rest++;
  *command = rest;
  return SMS_PASSWORD_OK;
}

void sms_password_mask(const char *text, size_t len, unsigned flags, sms_mask_sink sink, void *ctx) {
  if (secret_len == 0) {
    if (len > 0) sink(ctx, text, len);
    return;
  }
  size_t word_start = 0, word_end = 0;
  if (flags & SMS_MASK_FIRST_WORD) {
    while (word_start < len && is_blank(static_cast<unsigned char>(text[word_start]))) word_start++;
    word_end = word_start;
    while (word_end < len && !is_blank(static_cast<unsigned char>(text[word_end]))) word_end++;
  }
  size_t plain = 0;
  size_t i = 0;
  while (i < len) {
    size_t end = cover_end(text, len, i, flags, word_start, word_end);
    if (end == i) {
      i++;
      continue;
    }
    // Stretches that overlap or touch this one join it.
    for (size_t j = i + 1; j <= end && j < len; j++) {
      size_t e = cover_end(text, len, j, flags, word_start, word_end);
      if (e > end) end = e;
    }
    if (i > plain) sink(ctx, text + plain, i - plain);
    sink(ctx, SMS_PASSWORD_MASK, sizeof SMS_PASSWORD_MASK - 1);
    i = plain = end;
  }
  if (len > plain) sink(ctx, text + plain, len - plain);
}

size_t sms_password_mask_into(const char *text, size_t len, unsigned flags, char *out, size_t out_size) {
  buffer_sink b = {out, out_size, 0};
  sms_password_mask(text, len, flags, put_into, &b);
  if (out_size > 0) out[b.used < out_size - 1 ? b.used : out_size - 1] = '\0';
  return b.used;
}
