#include "config_tool.h"

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/file.h>
#include <unistd.h>

#include <json-c/json.h>

#include "daemon_signal.h"
#include "settings_edit.h"
#include "settings_file.h"
#include "settings_show.h"
#include "settings_write.h"

namespace {

constexpr size_t CHANGES_MAX = 1 << 20;  // bytes of JSON on standard input

void usage(FILE *to) {
  fputs(
      "Usage: wrenlink-config check FILE\n"
      "       wrenlink-config show [-f FILE]\n"
      "       wrenlink-config apply [-f FILE]   (changes as JSON on standard input)\n"
      "       wrenlink-config reload [-f FILE]\n"
      "FILE defaults to " CONFIG_TOOL_DEFAULT_FILE ".\n",
      to);
}

void print_json(json_object *o) {
  puts(json_object_to_json_string_ext(o, JSON_C_TO_STRING_PLAIN | JSON_C_TO_STRING_NOSLASHESCAPE));
}

// The loader's result as an exit status: 0 good, 1 bad, 2 unreadable.
int status_of(int loaded) { return loaded == 0 ? 0 : loaded == -2 ? 2 : 1; }

int check(const char *file) {
  wrenlink_settings *s = static_cast<wrenlink_settings *>(calloc(1, sizeof *s));
  if (!s) return 2;
  int rc = settings_file_load(file, s);
  settings_clear(s);
  free(s);
  return status_of(rc);
}

int show(const char *file) {
  wrenlink_settings *s = static_cast<wrenlink_settings *>(calloc(1, sizeof *s));
  if (!s) return 2;
  int rc = settings_file_load(file, s);
  if (rc == 0) {
    json_object *o = settings_show(s, file);
    print_json(o);
    json_object_put(o);
  }
  settings_clear(s);
  free(s);
  return status_of(rc);
}

int reload(const char *file) {
  int rc = check(file);
  if (rc != 0) return rc;
  int n = signal_wrenlink_serving(file, SIGHUP);
  if (n <= 0) {
    fprintf(stderr, "wrenlink-config: no running wrenlink serves %s\n", file);
    return CONFIG_TOOL_NO_DAEMON;
  }
  return 0;
}

int answer(bool ok, const char *field, const char *message) {
  json_object *o = json_object_new_object();
  json_object_object_add(o, "ok", json_object_new_boolean(ok));
  if (!ok) {
    json_object_object_add(o, "field", json_object_new_string(field));
    json_object_object_add(o, "message", json_object_new_string(message));
  }
  print_json(o);
  json_object_put(o);
  return ok ? 0 : 1;
}

// The field of a line the loader named: "<file>:<n>: ...".
const char *field_of(const settings_text *t, const char *file, const char *message) {
  size_t len = strlen(file);
  if (strncmp(message, file, len) != 0 || message[len] != ':') return "";
  char *end = nullptr;
  long n = strtol(message + len + 1, &end, 10);
  if (end == message + len + 1 || *end != ':') return "";
  return settings_text_key_of(t, static_cast<int>(n));
}

json_object *read_changes(char *message, size_t size) {
  char *buf = static_cast<char *>(malloc(CHANGES_MAX + 1));
  if (!buf) {
    snprintf(message, size, "out of memory");
    return nullptr;
  }
  size_t n = fread(buf, 1, CHANGES_MAX + 1, stdin);
  if (n > CHANGES_MAX) {
    free(buf);
    snprintf(message, size, "the changes are longer than %zu bytes", CHANGES_MAX);
    return nullptr;
  }
  buf[n] = '\0';
  json_tokener *tok = json_tokener_new();
  if (!tok) {
    free(buf);
    snprintf(message, size, "out of memory");
    return nullptr;
  }
  json_object *o = json_tokener_parse_ex(tok, buf, static_cast<int>(n));
  enum json_tokener_error err = json_tokener_get_error(tok);
  // Nothing but blanks may follow the object.
  size_t used = json_tokener_get_parse_end(tok);
  while (o && used < n && strchr(" \t\r\n", buf[used])) used++;
  if (!o || err != json_tokener_success || used != n) {
    snprintf(message, size, "the changes are no JSON object (%s)", o ? "more after it" : json_tokener_error_desc(err));
    json_object_put(o);
    o = nullptr;
  }
  json_tokener_free(tok);
  explicit_bzero(buf, n);
  free(buf);
  return o;
}

int apply(const char *file) {
  char message[1024] = "";
  char field[64] = "";
  json_object *changes = read_changes(message, sizeof message);
  if (!changes) return answer(false, "", message);
  // One apply at a time: a second waits for the first's rename.
  const char *slash = strrchr(file, '/');
  char dir[4096];
  snprintf(dir, sizeof dir, "%.*s", slash ? static_cast<int>(slash - file + 1) : 1, slash ? file : ".");
  int lock = open(dir, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (lock >= 0) flock(lock, LOCK_EX);

  settings_text text;
  int rc = 1;
  if (settings_text_read(file, &text) < 0) {
    snprintf(message, sizeof message, "Cannot read configuration file %s: %s", file, strerror(errno));
    rc = answer(false, "", message);
  } else if (settings_text_apply(&text, changes, field, sizeof field, message, sizeof message) < 0) {
    rc = answer(false, field, message);
  } else {
    size_t len = 0;
    char *bytes = settings_text_render(&text, &len);
    int written = bytes ? settings_write_checked(file, bytes, len, message, sizeof message) : -2;
    if (!bytes) snprintf(message, sizeof message, "out of memory");
    if (bytes) {
      explicit_bzero(bytes, len);
      free(bytes);
    }
    if (written == 0) {
      // No daemon running is no failure: it reads the file when it starts.
      signal_wrenlink_serving(file, SIGHUP);
      rc = answer(true, "", "");
    } else {
      rc = answer(false, written == -1 ? field_of(&text, file, message) : "", message);
    }
  }
  settings_text_free(&text);
  json_object_put(changes);
  if (lock >= 0) close(lock);
  return rc;
}

// The file after -f, or the default.
bool file_option(int argc, char **argv, const char **file) {
  *file = CONFIG_TOOL_DEFAULT_FILE;
  if (argc == 2) return true;
  if (argc == 4 && strcmp(argv[2], "-f") == 0) {
    *file = argv[3];
    return true;
  }
  return false;
}

}  // namespace

int config_tool_main(int argc, char **argv) {
  if (argc >= 2 && (strcmp(argv[1], "-h") == 0 || strcmp(argv[1], "--help") == 0)) {
    usage(stdout);
    return 0;
  }
  const char *file = nullptr;
  if (argc == 3 && strcmp(argv[1], "check") == 0) return check(argv[2]);
  if (argc >= 2 && file_option(argc, argv, &file)) {
    if (strcmp(argv[1], "show") == 0) return show(file);
    if (strcmp(argv[1], "apply") == 0) return apply(file);
    if (strcmp(argv[1], "reload") == 0) return reload(file);
  }
  usage(stderr);
  return CONFIG_TOOL_USAGE;
}
