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
