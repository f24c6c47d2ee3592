/*
 * Turns the settings text into one modbus_settings record, all or nothing. Loading reads the whole
 * file into memory and hands it to the parser, which starts from the defaults, copies out one line
 * at a time and applies it to the record in place. The first refusal prints its message, puts the
 * defaults back and ends the parse, so a caller is not left with half-applied settings. A
 * single-value setting given twice keeps its last value, while allow lines add to one filter.
 */
#include "modbus_settings.h"

#include <arpa/inet.h>
#include <errno.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>

#include "log_escape.h"

namespace {

constexpr size_t LINE_MAX_BYTES = 511;
constexpr size_t FILE_MAX_BYTES = 64 * 1024;

void refuse(const char *file, int line, const char *fmt, ...) __attribute__((format(printf, 3, 4)));

// A line of 0 stands for the file as a whole, and the number is then left out of the message.
void refuse(const char *file, int line, const char *fmt, ...) {
  fputs(file, stderr);
  if (line > 0) fprintf(stderr, ":%d", line);
  fputs(": ", stderr);
  va_list args;
  va_start(args, fmt);
  vfprintf(stderr, fmt, args);
  va_end(args);
  fputc('\n', stderr);
}

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\r'; }

// The next blank-separated word of *p, NUL-terminated in place; null at the end.
char *next_word(char **p) {
  char *s = *p;
  while (is_blank(*s)) s++;
  if (!*s) return nullptr;
  char *word = s;
  while (*s && !is_blank(*s)) s++;
  // Steps over the terminator only where a blank was replaced. At the end of the line *p stays on
  // the final NUL, so the next call returns null instead of running past the buffer.
  if (*s) *s++ = '\0';
  *p = s;
  return word;
}

// A decimal number from lo to hi, the whole word.
bool number(const char *word, unsigned long lo, unsigned long hi, unsigned long *out) {
  // strtoul would take leading blanks and a sign, and turn "-1" into a huge value, so the first
  // character must be a digit. A missing value arrives as null and fails here too.
  if (!word || *word < '0' || *word > '9' || strlen(word) > 10) return false;
  char *end;
  // strtoul sets errno on overflow but does not clear it on success, so an old error would look
  // like a new one.
  errno = 0;
  unsigned long v = strtoul(word, &end, 10);
  if (*end || errno || v < lo || v > hi) return false;
  *out = v;
  return true;
}

// A word as it may be shown in a message: escaped, and cut.
const char *shown(const char *word, char *buf, size_t size) {
  log_escape(word, strlen(word) > 40 ? 40 : strlen(word), buf, size);
  return buf;
}

int parse_line(modbus_settings *s, const char *file, int n, char *line) {
  char *hash = strchr(line, '#');
  if (hash) *hash = '\0';
  char *rest = line;
  char *key = next_word(&rest);
  if (!key) return 0;
  char *value = next_word(&rest);
  char esc[192];
  unsigned long v;
  // Handled before the one-value check below because it takes a list. Entries added before a bad
  // one are dropped when the parser restores the defaults.
  if (!strcasecmp(key, "allow")) {
    if (!value) {
      refuse(file, n, "allow needs one or more addresses or networks");
      return -1;
    }
    for (; value; value = next_word(&rest)) {
      if (s->allow.count >= FILTER_ENTRIES_MAX) {
        refuse(file, n, "more than %zu allowed addresses or networks", FILTER_ENTRIES_MAX);
        return -1;
      }
      if (address_filter_add(&s->allow, value)) {
        refuse(file, n, "'%s' is not an address or network (192.0.2.7, 10.0.0.0/8, fd00::/8)",
               shown(value, esc, sizeof esc));
        return -1;
      }
    }
    return 0;
  }
  // A third word is refused here, but a missing value passes: each branch below has to refuse a
  // null value itself.
  if (value && next_word(&rest)) {
    refuse(file, n, "%s takes one value", shown(key, esc, sizeof esc));
    return -1;
  }
  if (!strcasecmp(key, "listen")) {
    unsigned char buf[16];
    // The length check is what lets the strcpy below fit. inet_pton only validates; its binary
    // result is dropped and the text is kept.
    if (!value || strlen(value) >= sizeof s->listen ||
        (inet_pton(AF_INET, value, buf) != 1 && inet_pton(AF_INET6, value, buf) != 1)) {
      refuse(file, n, "listen needs an IPv4 or IPv6 address (127.0.0.1, ::1, 0.0.0.0, ::)");
      return -1;
    }
    strcpy(s->listen, value);
  } else if (!strcasecmp(key, "port")) {
    if (!number(value, 1, 65535, &v)) {
      refuse(file, n, "port needs a number from 1 to 65535");
      return -1;
    }
    s->port = static_cast<uint16_t>(v);
  } else if (!strcasecmp(key, "unit_id")) {
    if (!number(value, 1, 247, &v)) {
      refuse(file, n, "unit_id needs a number from 1 to 247 (255 and 0 are answered anyway)");
      return -1;
    }
    s->unit_id = static_cast<uint8_t>(v);
  } else if (!strcasecmp(key, "writes")) {
    if (!value || (strcasecmp(value, "on") && strcasecmp(value, "off"))) {
      refuse(file, n, "writes needs on or off");
      return -1;
    }
    s->writes = !strcasecmp(value, "on");
  } else if (!strcasecmp(key, "max_connections")) {
    if (!number(value, 1, MODBUS_CONNECTIONS_MAX, &v)) {
      refuse(file, n, "max_connections needs a number from 1 to %zu", MODBUS_CONNECTIONS_MAX);
      return -1;
    }
    s->max_connections = static_cast<unsigned>(v);
  } else if (!strcasecmp(key, "idle_timeout")) {
    if (!number(value, 1, 86400, &v)) {
      refuse(file, n, "idle_timeout needs seconds from 1 to 86400");
      return -1;
    }
    s->idle_timeout_s = static_cast<unsigned>(v);
  } else {
    refuse(file, n, "unknown setting '%s' (listen, port, unit_id, writes, allow, max_connections, idle_timeout)",
           shown(key, esc, sizeof esc));
    return -1;
  }
  return 0;
}

}  // namespace

void modbus_settings_defaults(modbus_settings *s) {
  // Zeroing also empties the allow filter, so a second parse into the same record does not inherit
  // entries.
  memset(s, 0, sizeof *s);
  strcpy(s->listen, "127.0.0.1");
  s->port = 502;
  s->unit_id = 1;
  s->writes = false;
  s->max_connections = 8;
  s->idle_timeout_s = 60;
}

int modbus_settings_parse(modbus_settings *s, const char *name, const char *text, size_t len) {
  modbus_settings_defaults(s);
  char line[LINE_MAX_BYTES + 1];
  size_t at = 0;
  for (int n = 1; at < len; n++) {
    // For "port 1\nwrites on" the first line ends at 6 and the next starts at 7. The last has no
    // newline, so it ends at len, 16, and at becomes 17, which ends the loop.
    const char *nl = static_cast<const char *>(memchr(text + at, '\n', len - at));
    size_t end = nl ? static_cast<size_t>(nl - text) : len;
    size_t line_len = end - at;
    // Must come before the copy: line holds LINE_MAX_BYTES and one more byte for the NUL.
    if (line_len > LINE_MAX_BYTES) {
      refuse(name, n, "line longer than %zu bytes", LINE_MAX_BYTES);
      modbus_settings_defaults(s);
      return -1;
    }
    memcpy(line, text + at, line_len);
    line[line_len] = '\0';
    // parse_line works on a C string, so a NUL inside the line would silently hide whatever
    // follows it.
    if (memchr(line, '\0', line_len)) {
      refuse(name, n, "NUL byte in the line");
      modbus_settings_defaults(s);
      return -1;
    }
    if (parse_line(s, name, n, line)) {
      modbus_settings_defaults(s);
      return -1;
    }
    at = end + 1;
  }
  return 0;
}

int modbus_settings_load(modbus_settings *s, const char *path) {
  modbus_settings_defaults(s);
  FILE *f = fopen(path, "re");
  if (!f) {
    refuse(path, 0, "cannot read: %s", strerror(errno));
    return -1;
  }
  // One byte more than the limit, so that a file of exactly 64 KiB can be told from a larger one.
  // Being static it stays off the stack, but calls must not overlap.
  static char text[FILE_MAX_BYTES + 1];
  size_t len = fread(text, 1, sizeof text, f);
  // The error flag has to be read before fclose ends the stream.
  bool failed = ferror(f);
  fclose(f);
  if (failed) {
    refuse(path, 0, "cannot read: %s", strerror(EIO));
    return -1;
  }
  if (len > FILE_MAX_BYTES) {
    refuse(path, 0, "larger than %zu bytes", FILE_MAX_BYTES);
    return -1;
  }
  return modbus_settings_parse(s, path, text, len);
}
