#include "authorised_senders.h"

#include <strings.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "sms_password.h"

namespace {

char senders[AUTHORISED_SENDERS_MAX][SENDER_NUMBER_MAX + 2];
size_t sender_count;
int enforced;

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// A number is an optional '+' and 1 to SENDER_NUMBER_MAX digits.
bool is_valid_number(const char *s, size_t len) {
  size_t i = (len > 0 && s[0] == '+') ? 1 : 0;
  if (len - i == 0 || len - i > SENDER_NUMBER_MAX) return false;
  for (; i < len; i++)
    if (s[i] < '0' || s[i] > '9') return false;
  return true;
}

bool is_listed(const char *number, size_t len) {
  for (size_t i = 0; i < sender_count; i++)
    if (strlen(senders[i]) == len && memcmp(senders[i], number, len) == 0) return true;
  return false;
}

void copy_cut(char *dst, size_t dst_size, const char *src, size_t len) {
  if (dst_size == 0) return;
  if (len > dst_size - 1) len = dst_size - 1;
  memcpy(dst, src, len);
  dst[len] = '\0';
}

constexpr char PASSWORD_KEYWORD[] = "password";
constexpr size_t PASSWORD_KEYWORD_LEN = sizeof PASSWORD_KEYWORD - 1;

// "password" in any case followed by a blank or the end of the line, after
// leading blanks. Any case, so that "Password ..." is not echoed back as a
// malformed number with the secret in it.
bool is_password_line(const char *start) {
  return strncasecmp(start, PASSWORD_KEYWORD, PASSWORD_KEYWORD_LEN) == 0 &&
         (start[PASSWORD_KEYWORD_LEN] == '\0' || is_blank(start[PASSWORD_KEYWORD_LEN]));
}

// The secret runs from the first non-blank after the keyword to the last
// non-blank of the line: a '#' in it is part of it, not a comment. Returns 0,
// or -1 after printing why the line is refused.
int read_password_line(const char *path, int line_no, char *start) {
  if (sms_password_active()) {
    fprintf(stderr, "%s:%d: a second password line\n", path, line_no);
    return -1;
  }
  char *secret = start + PASSWORD_KEYWORD_LEN;
  while (is_blank(*secret)) secret++;
  char *end = secret + strlen(secret);
  while (end > secret && is_blank(end[-1])) end--;
  if (sms_password_set(secret, (size_t)(end - secret)) < 0) {
    // The refused text is not echoed: it may be most of the real secret.
    fprintf(stderr, "%s:%d: the password must be %zu to %zu printable ASCII characters without blanks\n", path,
            line_no, SMS_PASSWORD_MIN, SMS_PASSWORD_MAX);
    return -1;
  }
  return 0;
}

// A password in a file that others can read is no secret: refused, as a
// readable private key is.
int check_private(const char *path, int fd) {
  struct stat st;
  if (fstat(fd, &st) < 0) {
    fprintf(stderr, "Cannot read configuration file %s: %s\n", path, strerror(errno));
    return -1;
  }
  if (st.st_mode & (S_IRGRP | S_IROTH)) {
    fprintf(stderr, "%s: holds a password but its mode %04o lets group or others read it (chmod 600 it)\n", path,
            (unsigned)(st.st_mode & 07777));
    return -1;
  }
  return 0;
}

}  // namespace

void authorised_senders_clear() {
  sender_count = 0;
  enforced = 0;
  sms_password_clear();
}

int authorised_senders_enforced() { return enforced; }

int authorised_senders_load(const char *path) {
  authorised_senders_clear();
  FILE *f = fopen(path, "re");
  if (!f) {
    fprintf(stderr, "Cannot read configuration file %s: %s\n", path, strerror(errno));
    return -1;
  }
  char line[512];
  int line_no = 0;
  int result = 0;
  while (fgets(line, sizeof line, f)) {
    line_no++;
    size_t len = strlen(line);
    if (len == sizeof line - 1 && line[len - 1] != '\n' && !feof(f)) {
      fprintf(stderr, "%s:%d: line too long\n", path, line_no);
      result = -1;
      break;
    }
    char *start = line;
    while (is_blank(*start)) start++;
    if (is_password_line(start)) {
      result = read_password_line(path, line_no, start);
      if (result < 0) break;
      continue;
    }
    char *hash = strchr(start, '#');
    if (hash) *hash = '\0';
    char *end = start + strlen(start);
    while (end > start && is_blank(end[-1])) end--;
    size_t n = (size_t)(end - start);
    if (n == 0) continue;
    if (!is_valid_number(start, n)) {
      *end = '\0';
      fprintf(stderr, "%s:%d: malformed sender number '%s' (expected an optional '+' and 1 to %zu digits)\n",
              path, line_no, start, SENDER_NUMBER_MAX);
      result = -1;
      break;
    }
    if (is_listed(start, n)) continue;
    if (sender_count == AUTHORISED_SENDERS_MAX) {
      fprintf(stderr, "%s:%d: more than %zu sender numbers\n", path, line_no, AUTHORISED_SENDERS_MAX);
      result = -1;
      break;
    }
    copy_cut(senders[sender_count++], sizeof senders[0], start, n);
  }
  if (result == 0 && ferror(f)) {
    fprintf(stderr, "Cannot read configuration file %s: %s\n", path, strerror(errno));
    result = -1;
  }
  if (result == 0 && sms_password_active()) result = check_private(path, fileno(f));
  explicit_bzero(line, sizeof line);
  fclose(f);
  if (result == 0 && sender_count == 0 && !sms_password_active()) {
    fprintf(stderr, "%s: no authorised sender number\n", path);
    result = -1;
  }
  if (result < 0) {
    authorised_senders_clear();
    return -1;
  }
  enforced = sender_count > 0;
  return 0;
}

int authorised_senders_allow(const char *numbers, char *refused, size_t refused_size) {
  copy_cut(refused, refused_size, "", 0);
  int seen = 0;
  const char *p = numbers;
  while (*p) {
    const char *piece = p;
    while (*p && *p != ',') p++;
    const char *piece_end = p;
    if (*p == ',') p++;
    if (piece == piece_end) continue;  // empty pieces are dropped, as the spooler does
    while (piece < piece_end && *piece == ' ') piece++;
    size_t len = (size_t)(piece_end - piece);
    if (!is_listed(piece, len)) {
      copy_cut(refused, refused_size, piece, len);
      return 0;
    }
    seen = 1;
  }
  return seen;
}
