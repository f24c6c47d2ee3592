// The settings loader: one pass over the file, then the defaults, then the
// password file.
#include "mqtt_settings.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

// Where the loader stands: number counts from 1 while lines are read, and 0 marks an error of the
// file as a whole, which refuse reports without a line number.
struct line_state {
  const char *path;
  int number;
  mqtt_settings *s;
};

int refuse(line_state *l, const char *what) {
  if (l->number > 0)
    snprintf(l->s->error, sizeof l->s->error, "%s:%d: %s", l->path, l->number, what);
  else
    snprintf(l->s->error, sizeof l->s->error, "%s: %s", l->path, what);
  return -1;
}

bool is_id_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
}

bool is_blank(char c) { return c == ' ' || c == '\t'; }

// Copies VALUE into OUT when it fits and holds no control character.
bool take_text(const char *value, char *out, size_t out_size) {
  size_t len = strlen(value);
  // Too long a value is refused, not shortened; out_size counts the NUL. Bytes from 0x80 up pass
  // the test below, so UTF-8 is allowed.
  if (len == 0 || len >= out_size) return false;
  for (size_t i = 0; i < len; ++i)
    if (static_cast<unsigned char>(value[i]) < 0x20 || value[i] == 0x7f) return false;
  memcpy(out, value, len + 1);
  return true;
}

// Takes decimal digits only, so a sign, a blank or an empty string is refused; leading zeros pass.
bool parse_uint(const char *value, unsigned min, unsigned max, unsigned *out) {
  if (*value < '0' || *value > '9') return false;
  unsigned long n = 0;
  for (const char *p = value; *p; ++p) {
    if (*p < '0' || *p > '9') return false;
    n = n * 10 + static_cast<unsigned>(*p - '0');
    // Checked inside the loop so that a long run of digits cannot overflow: 65536 against a max of
    // 65535 stops at its fifth digit.
    if (n > max) return false;
  }
  if (n < min) return false;
  *out = static_cast<unsigned>(n);
  return true;
}

// Splits the value into the next free slot: gw:1883 gives host gw and port 1883. The slot counts
// only once broker_count is raised at the end, so a refused line adds no half-filled broker.
int parse_broker(line_state *l, const char *value) {
  mqtt_settings *s = l->s;
  if (s->broker_count == MQTT_BROKERS_MAX) return refuse(l, "too many brokers");
  mqtt_broker *b = &s->brokers[s->broker_count];
  const char *host = value;
  size_t host_len;
  const char *port = nullptr;
  if (*value == '[') {
    const char *close = strchr(value, ']');
    if (!close) return refuse(l, "broker: an IPv6 address needs its closing ']'");
    host = value + 1;
    host_len = static_cast<size_t>(close - host);
    if (close[1] == ':')
      port = close + 2;
    else if (close[1] != '\0')
      return refuse(l, "broker: expected HOST[:PORT]");
  } else {
    const char *colon = strchr(value, ':');
    // With two colons and no brackets it is unclear where the port starts, so a:b:80 is refused,
    // not split.
    if (colon && strchr(colon + 1, ':')) return refuse(l, "broker: write an IPv6 address as [ADDRESS]:PORT");
    host_len = colon ? static_cast<size_t>(colon - value) : strlen(value);
    if (colon) port = colon + 1;
  }
  if (host_len == 0 || host_len > MQTT_HOST_MAX) return refuse(l, "broker: the host is empty or too long");
  // Serves both forms; a colon can get here only from inside brackets. Characters are checked, not
  // whether the name or address is well formed.
  for (size_t i = 0; i < host_len; ++i) {
    char c = host[i];
    if (!(is_id_char(c) || c == '.' || c == ':'))
      return refuse(l, "broker: the host holds a character no host name has");
  }
  memcpy(b->host, host, host_len);
  b->host[host_len] = '\0';
  // 0 means that no port was given; the loader puts in the default after the last line. A colon
  // with nothing after it is refused, as an empty port is not a number.
  b->port = 0;
  if (port && !parse_uint(port, 1, 65535, &b->port)) return refuse(l, "broker: the port is not 1 to 65535");
  ++s->broker_count;
  return 0;
}

// A setting given twice is refused: which one was meant is a guess.
int once(line_state *l, int *seen) {
  // Holds the line of the first use; lines count from 1, so 0 can stand for not seen yet.
  if (*seen) {
    char what[96];
    snprintf(what, sizeof what, "given again (first on line %d)", *seen);
    return refuse(l, what);
  }
  *seen = l->number;
  return 0;
}

// broker has no entry here, as it may be repeated.
struct seen_lines {
  int cafile, certfile, keyfile, username, password_file, device_id, base_topic, discovery_prefix, discovery, keepalive,
      input_class;
};

// Each branch but broker's calls once before it looks at the value, so a repeated setting is
// reported as such even when its value is bad too.
int parse_line(line_state *l, seen_lines *seen, const char *key, const char *value) {
  mqtt_settings *s = l->s;
  if (strcmp(key, "broker") == 0) return parse_broker(l, value);

  struct path_key {
    const char *name;
    char *out;
    int *seen;
  };
  const path_key paths[] = {
      {"cafile", s->cafile, &seen->cafile},
      {"certfile", s->certfile, &seen->certfile},
      {"keyfile", s->keyfile, &seen->keyfile},
      {"password_file", s->password_file, &seen->password_file},
  };
  for (const path_key &p : paths) {
    if (strcmp(key, p.name) != 0) continue;
    if (once(l, p.seen)) return -1;
    // The out pointers carry no size, so every field in this table must hold MQTT_PATH_MAX + 1
    // bytes. Whether the file exists is not checked here.
    if (value[0] != '/' || !take_text(value, p.out, MQTT_PATH_MAX + 1)) {
      char what[64];
      snprintf(what, sizeof what, "%s: expected an absolute path", p.name);
      return refuse(l, what);
    }
    return 0;
  }
  if (strcmp(key, "username") == 0) {
    if (once(l, &seen->username)) return -1;
    if (!take_text(value, s->username, sizeof s->username))
      return refuse(l, "username: empty, too long or not printable");
    return 0;
  }
  if (strcmp(key, "device_id") == 0) {
    if (once(l, &seen->device_id)) return -1;
    size_t len = strlen(value);
    if (len == 0 || len > MQTT_DEVICE_ID_MAX) return refuse(l, "device_id: 1 to 64 characters");
    for (size_t i = 0; i < len; ++i)
      if (!is_id_char(value[i])) return refuse(l, "device_id: only letters, digits, '_' and '-'");
    memcpy(s->device_id, value, len + 1);
    return 0;
  }
  if (strcmp(key, "base_topic") == 0 || strcmp(key, "discovery_prefix") == 0) {
    bool base = key[0] == 'b';
    if (once(l, base ? &seen->base_topic : &seen->discovery_prefix)) return -1;
    if (!mqtt_topic_is_plain(value))
      return refuse(l, base ? "base_topic: no '+', '#', empty level or leading '$'; at most 127 bytes"
                            : "discovery_prefix: no '+', '#', empty level or leading '$'; at most 127 bytes");
    // Checked to fit above.
    memcpy(base ? s->base_topic : s->discovery_prefix, value, strlen(value) + 1);
    return 0;
  }
  if (strcmp(key, "discovery") == 0) {
    if (once(l, &seen->discovery)) return -1;
    if (strcmp(value, "on") == 0)
      s->discovery = true;
    else if (strcmp(value, "off") == 0)
      s->discovery = false;
    else
      return refuse(l, "discovery: expected on or off");
    return 0;
  }
  if (strcmp(key, "keepalive") == 0) {
    if (once(l, &seen->keepalive)) return -1;
    if (!parse_uint(value, 5, 3600, &s->keepalive_s)) return refuse(l, "keepalive: seconds from 5 to 3600");
    return 0;
  }
  if (strcmp(key, "input_class") == 0) {
    if (once(l, &seen->input_class)) return -1;
    size_t len = strlen(value);
    bool ok = len > 0 && len <= MQTT_CLASS_MAX;
    for (size_t i = 0; ok && i < len; ++i) ok = (value[i] >= 'a' && value[i] <= 'z') || value[i] == '_';
    if (!ok) return refuse(l, "input_class: a device class such as door, window or problem");
    memcpy(s->input_class, value, len + 1);
    return 0;
  }
  return refuse(l, "unknown setting");
}

// Takes the first line of the file as the password, without its line end. The file is opened first
// and examined through the descriptor, so the checks and the read concern the same file.
int read_password(line_state *l) {
  mqtt_settings *s = l->s;
  l->number = 0;
  char what[MQTT_PATH_MAX + 96];
  // O_NOFOLLOW makes open fail when the last part of the path is a symbolic link.
  int fd = open(s->password_file, O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) {
    snprintf(what, sizeof what, "password_file %s: %s", s->password_file, strerror(errno));
    return refuse(l, what);
  }
  struct stat st;
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    close(fd);
    snprintf(what, sizeof what, "password_file %s: not a regular file", s->password_file);
    return refuse(l, what);
  }
  // Tests the read bits only: 0640 and 0604 are refused, 0600 and 0400 pass.
  if (st.st_mode & (S_IRGRP | S_IROTH)) {
    close(fd);
    snprintf(what, sizeof what, "password_file %s: group or others may read it (mode %04o); chmod 600 it",
             s->password_file, static_cast<unsigned>(st.st_mode & 07777));
    return refuse(l, what);
  }
  // The spare bytes let an overlong password show: one byte over the limit with no line end makes
  // len exceed MQTT_PASSWORD_MAX, and it is refused below rather than cut.
  char buf[MQTT_PASSWORD_MAX + 2];
  ssize_t n = read(fd, buf, sizeof buf);
  close(fd);
  if (n < 0) {
    snprintf(what, sizeof what, "password_file %s: %s", s->password_file, strerror(errno));
    return refuse(l, what);
  }
  size_t len = 0;
  while (len < static_cast<size_t>(n) && buf[len] != '\n' && buf[len] != '\r') ++len;
  if (len > MQTT_PASSWORD_MAX) {
    snprintf(what, sizeof what, "password_file %s: the password is longer than %zu bytes", s->password_file,
             MQTT_PASSWORD_MAX);
    return refuse(l, what);
  }
  if (len == 0) {
    snprintf(what, sizeof what, "password_file %s: the first line is empty", s->password_file);
    return refuse(l, what);
  }
  memcpy(s->password, buf, len);
  s->password[len] = '\0';
  s->password_len = len;
  s->has_password = true;
  memset(buf, 0, sizeof buf);
  return 0;
}

}  // namespace

// Characters outside the id set become '_', so gw.lan gives gw_lan, and the result is cut to fit
// both out and MQTT_DEVICE_ID_MAX. A null or empty name gives wrenlink.
void mqtt_device_id_from_host(const char *hostname, char *out, size_t out_size) {
  if (out_size == 0) return;
  size_t n = 0;
  for (const char *p = hostname ? hostname : ""; *p && n + 1 < out_size && n < MQTT_DEVICE_ID_MAX; ++p)
    out[n++] = is_id_char(*p) ? *p : '_';
  out[n] = '\0';
  if (n == 0) snprintf(out, out_size, "wrenlink");
}

bool mqtt_topic_is_plain(const char *text) {
  size_t len = strlen(text);
  // A slash at either end would make an empty level, just as two in a row do.
  if (len == 0 || len > MQTT_TOPIC_MAX || text[0] == '$' || text[0] == '/' || text[len - 1] == '/') return false;
  for (size_t i = 0; i < len; ++i) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    if (c == '+' || c == '#' || c < 0x20 || c == 0x7f) return false;
    if (c == '/' && text[i + 1] == '/') return false;
  }
  return true;
}

// The first problem ends the load with -1 and its reason in s->error. Rules that span several
// settings wait until the whole file is read, so cafile may come after broker.
int mqtt_settings_load(const char *path, const char *hostname, mqtt_settings *s) {
  // An empty string or a zero then marks a setting not given, which the checks and defaults after
  // the loop rely on.
  memset(s, 0, sizeof *s);
  s->discovery = true;
  s->keepalive_s = 60;
  line_state l{path, 0, s};
  FILE *f = fopen(path, "re");
  if (!f) {
    char what[64];
    snprintf(what, sizeof what, "cannot read: %s", strerror(errno));
    return refuse(&l, what);
  }
  seen_lines seen{};
  char line[MQTT_SETTINGS_LINE_MAX + 2];
  int rc = 0;
  while (rc == 0 && fgets(line, sizeof line, f)) {
    ++l.number;
    size_t len = strlen(line);
    // A missing newline is fine at the end of the file; elsewhere it means that the line did not
    // fit the buffer.
    if (len > 0 && line[len - 1] == '\n') {
      line[--len] = '\0';
    } else if (!feof(f)) {
      rc = refuse(&l, "line longer than 511 bytes");
      break;
    }
    while (len > 0 && (is_blank(line[len - 1]) || line[len - 1] == '\r')) line[--len] = '\0';
    char *p = line;
    while (is_blank(*p)) ++p;
    // '#' starts a comment only as the first non-blank character; further on it belongs to the key
    // or value.
    if (*p == '\0' || *p == '#') continue;
    char *key = p;
    while (*p && !is_blank(*p)) ++p;
    // Ends the key in place. A key alone leaves p at the terminator, so its value is the empty
    // string; blanks inside a value are kept.
    if (*p) *p++ = '\0';
    while (is_blank(*p)) ++p;
    rc = parse_line(&l, &seen, key, p);
  }
  // fgets returns null both at the end of the file and on a failed read; without this test a
  // half-read file would pass as complete.
  if (rc == 0 && ferror(f)) rc = refuse(&l, "read error");
  fclose(f);
  memset(line, 0, sizeof line);
  if (rc) return rc;

  l.number = 0;
  if (s->broker_count == 0) return refuse(&l, "no broker: add a line \"broker HOST[:PORT]\"");
  if ((s->certfile[0] != '\0') != (s->keyfile[0] != '\0')) return refuse(&l, "certfile and keyfile go together");
  if (s->certfile[0] && !s->cafile[0]) return refuse(&l, "a client certificate needs cafile (TLS)");
  if (s->password_file[0] && !s->username[0]) return refuse(&l, "password_file needs username");
  // Only now is it known whether cafile was given, which picks the default port for brokers that
  // named none.
  for (size_t i = 0; i < s->broker_count; ++i)
    if (s->brokers[i].port == 0) s->brokers[i].port = s->cafile[0] ? MQTT_PORT_TLS : MQTT_PORT_PLAIN;
  if (!s->device_id[0]) mqtt_device_id_from_host(hostname, s->device_id, sizeof s->device_id);
  // Must follow the device_id default, as it is built from it: device gw gives wrenlink/gw.
  if (!s->base_topic[0]) snprintf(s->base_topic, sizeof s->base_topic, "wrenlink/%s", s->device_id);
  if (!s->discovery_prefix[0]) snprintf(s->discovery_prefix, sizeof s->discovery_prefix, "homeassistant");
  if (s->password_file[0]) return read_password(&l);
  return 0;
}
