#include "sms_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "log_escape.h"
#include "sms_charset.h"

namespace {

// A slice of the raw file without a NUL at its end, so len must go with value. A header that is
// present but empty has a non-null value and len 0: an empty Alphabet is refused as unknown, while
// an absent one means ISO.
struct field {
  const char *value = nullptr;  // null: header absent
  size_t len = 0;
};

struct headers {
  field from, from_toa, alphabet, error;
};

bool name_is(const char *line, size_t name_len, const char *name) {
  return strlen(name) == name_len && memcmp(line, name, name_len) == 0;
}

// Header lines "Name: value" up to the first empty one; names are
// case-sensitive as smsd writes and reads them, the first of a repeated
// name counts. Returns the offset of the text, or -1 without an empty line.
long read_headers(const char *data, size_t len, headers *h) {
  size_t at = 0;
  while (at < len) {
    const char *line = data + at;
    const char *nl = static_cast<const char *>(memchr(line, '\n', len - at));
    if (!nl) return -1;
    size_t line_len = static_cast<size_t>(nl - line);
    at += line_len + 1;
    if (line_len > 0 && line[line_len - 1] == '\r') line_len--;
    if (line_len == 0) return static_cast<long>(at);

    const char *colon = static_cast<const char *>(memchr(line, ':', line_len));
    if (!colon) continue;
    size_t name_len = static_cast<size_t>(colon - line);
    const char *v = colon + 1;
    const char *end = line + line_len;
    while (v < end && (*v == ' ' || *v == '\t')) v++;
    while (end > v && (end[-1] == ' ' || end[-1] == '\t')) end--;
    field f{v, static_cast<size_t>(end - v)};

    field *slot = nullptr;
    if (name_is(line, name_len, "From"))
      slot = &h->from;
    else if (name_is(line, name_len, "From_TOA"))
      slot = &h->from_toa;
    else if (name_is(line, name_len, "Alphabet"))
      slot = &h->alphabet;
    else if (name_is(line, name_len, "Error"))
      slot = &h->error;
    if (slot && !slot->value) *slot = f;
  }
  return -1;
}

// A header value for a reason line: at most 40 bytes of it, escaped as
// every piece of outside input in a log line is (log_escape.h). size is at
// least QUOTE_SIZE.
constexpr size_t QUOTE_BYTES = 40;
constexpr size_t QUOTE_SIZE = LOG_ESCAPE_MAX(QUOTE_BYTES);
void quote(const field &f, char *buf, size_t size) {
  log_escape(f.value, f.len < QUOTE_BYTES ? f.len : QUOTE_BYTES, buf, size);
}

int refuse(sms_message *msg, const char *reason) {
  snprintf(msg->reason, sizeof msg->reason, "%s", reason);
  return -1;
}

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Type of number 1 in the address type octet that From_TOA begins with.
bool toa_is_international(const field &toa) {
  if (!toa.value || toa.len < 2) return false;
  int hi = hex_digit(toa.value[0]), lo = hex_digit(toa.value[1]);
  if (hi < 0 || lo < 0 || (toa.len > 2 && toa.value[2] != ' ')) return false;
  // The high digit without its top bit: "91" gives 9 & 7 = 1, international, and "81" gives 0.
  return ((hi << 4 | lo) >> 4 & 7) == 1;
}

int take_number(const headers &h, sms_message *msg) {
  if (!h.from.value || h.from.len == 0) return refuse(msg, "no sender number (From: missing or empty)");
  const char *digits = h.from.value;
  size_t n = h.from.len;
  bool plus = n > 0 && digits[0] == '+';
  if (plus) digits++, n--;
  bool ok = n >= 1 && n <= SMS_NUMBER_DIGITS_MAX;
  for (size_t i = 0; ok && i < n; i++) ok = digits[i] >= '0' && digits[i] <= '9';
  if (!ok) {
    char shown[QUOTE_SIZE];
    quote(h.from, shown, sizeof shown);
    snprintf(msg->reason, sizeof msg->reason, "sender '%s' is not a phone number (an optional '+' and 1 to 32 digits)",
             shown);
    return -1;
  }
  size_t at = 0;
  if (plus || toa_is_international(h.from_toa)) msg->number[at++] = '+';
  memcpy(msg->number + at, digits, n);
  msg->number[at + n] = '\0';
  return 0;
}

enum alphabet { ALPHABET_ISO, ALPHABET_GSM, ALPHABET_UCS2, ALPHABET_UTF8, ALPHABET_BINARY, ALPHABET_UNKNOWN };

// smsd tells alphabets apart by their first three letters, in any case.
alphabet alphabet_of(const field &f) {
  if (!f.value) return ALPHABET_ISO;  // smsd's own default for its files
  if (f.len < 3) return ALPHABET_UNKNOWN;
  char k[4];
  for (int i = 0; i < 3; i++) {
    char c = f.value[i];
    k[i] = c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c;
  }
  k[3] = '\0';
  static const struct {
    const char *key;
    alphabet which;
  } names[] = {
      {"ISO", ALPHABET_ISO},  {"LAT", ALPHABET_ISO},  {"ANS", ALPHABET_ISO},
      {"GSM", ALPHABET_GSM},  {"UCS", ALPHABET_UCS2}, {"UNI", ALPHABET_UCS2},
      {"CHI", ALPHABET_UCS2}, {"UTF", ALPHABET_UTF8}, {"BIN", ALPHABET_BINARY},
  };
  for (const auto &n : names)
    if (strcmp(k, n.key) == 0) return n.which;
  return ALPHABET_UNKNOWN;
}

int take_text(const headers &h, const unsigned char *body, size_t len, sms_message *msg) {
  alphabet a = alphabet_of(h.alphabet);
  if (a == ALPHABET_BINARY) return refuse(msg, "binary message (Alphabet: binary), not a text");
  if (a == ALPHABET_UNKNOWN) {
    char shown[QUOTE_SIZE];
    quote(h.alphabet, shown, sizeof shown);
    snprintf(msg->reason, sizeof msg->reason, "unknown alphabet '%s'", shown);
    return -1;
  }
  utf8_out out{msg->text, SMS_TEXT_MAX, 0};
  const char *why = nullptr;
  int rc;
  switch (a) {
    case ALPHABET_GSM:
      rc = gsm_to_utf8(body, len, &out, &why);
      break;
    case ALPHABET_UCS2:
      rc = ucs2_to_utf8(body, len, &out, &why);
      break;
    case ALPHABET_UTF8:
      rc = utf8_to_utf8(body, len, &out, &why);
      break;
    default:
      rc = iso_to_utf8(body, len, &out, &why);
      break;
  }
  if (rc < 0) return refuse(msg, why);
  if (memchr(out.data, '\0', out.len))
    return refuse(msg, "text holds a NUL character, which a bus string cannot carry");
  msg->text[out.len] = '\0';
  msg->text_len = out.len;
  return 0;
}

}  // namespace

int sms_file_parse(const char *data, size_t len, sms_message *msg) {
  // Cleared first, so a reused struct does not carry a number or reason over from an earlier
  // message.
  msg->number[0] = '\0';
  msg->text[0] = '\0';
  msg->text_len = 0;
  msg->reason[0] = '\0';
  if (len > SMS_FILE_MAX) {
    snprintf(msg->reason, sizeof msg->reason, "larger than %zu bytes", SMS_FILE_MAX);
    return -1;
  }
  headers h;
  long text_at = read_headers(data, len, &h);
  if (text_at < 0) return refuse(msg, "no empty line after the headers");
  // Comes before the sender check, so smsd's own error is the reason given even when From is
  // missing as well.
  if (h.error.value) {
    char shown[QUOTE_SIZE];
    quote(h.error, shown, sizeof shown);
    snprintf(msg->reason, sizeof msg->reason, "smsd could not decode the message (Error: %s)", shown);
    return -1;
  }
  if (take_number(h, msg) < 0) return -1;
  size_t at = static_cast<size_t>(text_at);
  if (take_text(h, reinterpret_cast<const unsigned char *>(data) + at, len - at, msg) < 0) {
    // take_number has already filled it, and a refused message must not carry a sender.
    msg->number[0] = '\0';
    return -1;
  }
  return 0;
}

int sms_file_load(const char *path, sms_message *msg) {
  // One byte more than allowed: a longer file then reaches 16385 bytes and fails the size check in
  // sms_file_parse, where an exact buffer would cut it unnoticed. Being static, it is shared
  // between calls, which must not overlap.
  static char raw[SMS_FILE_MAX + 1];
  // Set before open, so both fields are defined even when the file cannot be opened.
  msg->readable_by_others = 0;
  msg->mode = 0;
  int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    snprintf(msg->reason, sizeof msg->reason, "cannot open: %s", strerror(errno));
    return -1;
  }
  // The file holds the text and with it any password: others should not be
  // able to read it. Only reported; the message is still handled.
  struct stat st;
  bool known = fstat(fd, &st) == 0;
  msg->mode = known ? static_cast<unsigned>(st.st_mode & 07777) : 0;
  msg->readable_by_others = known && (st.st_mode & (S_IRGRP | S_IROTH)) != 0;
  size_t len = 0;
  while (len < sizeof raw) {
    ssize_t n = read(fd, raw + len, sizeof raw - len);
    // A signal interrupted the read before any data came; it is tried again.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // The reason is built before close, which may change errno.
      snprintf(msg->reason, sizeof msg->reason, "cannot read: %s", strerror(errno));
      close(fd);
      return -1;
    }
    if (n == 0) break;
    len += static_cast<size_t>(n);
  }
  close(fd);
  return sms_file_parse(raw, len, msg);
}
