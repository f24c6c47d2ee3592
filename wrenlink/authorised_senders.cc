#include "authorised_senders.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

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

}  // namespace

void authorised_senders_clear() {
  sender_count = 0;
  enforced = 0;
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
    char *hash = strchr(line, '#');
    if (hash) *hash = '\0';
    char *start = line;
    while (is_blank(*start)) start++;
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
  fclose(f);
  if (result == 0 && sender_count == 0) {
    fprintf(stderr, "%s: no authorised sender number\n", path);
    result = -1;
  }
  if (result < 0) {
    authorised_senders_clear();
    return -1;
  }
  enforced = 1;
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
