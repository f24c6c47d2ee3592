/*
 * Edits a settings file as an array of text lines, so that comments and lines no change touches
 * stay as they were. settings_text_read loads the lines, settings_text_apply checks a JSON object
 * against the rules table and edits them through set_single, set_list and set_mode, and
 * settings_text_render joins them again. Beside each line runs a key: null for a line from the
 * file, the setting's key for one that a change wrote. The caller frees the structure with
 * settings_text_free.
 */
#include "settings_edit.h"

#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>

namespace {

bool is_blank(unsigned char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

// What a line is: a number, a keyword, or nothing (blank or comment).
enum line_kind { LINE_NOTHING, LINE_NUMBER, LINE_KEYWORD };

// Skips leading blanks and measures the first word: "  alarm 123" gives "alarm", length 5,
// LINE_KEYWORD. A leading '+' or digit makes it LINE_NUMBER. For LINE_NOTHING word and word_len
// are left untouched, so look at the result before using them.
line_kind kind_of(const char *line, const char **word, size_t *word_len) {
  while (is_blank(static_cast<unsigned char>(*line))) line++;
  if (!*line || *line == '#') return LINE_NOTHING;
  *word = line;
  *word_len = 0;
  while (line[*word_len] && !is_blank(static_cast<unsigned char>(line[*word_len]))) (*word_len)++;
  return (*line == '+' || (*line >= '0' && *line <= '9')) ? LINE_NUMBER : LINE_KEYWORD;
}

// Compares the whole first word without regard to case: "Alarm 123" matches "alarm", "alarm_on 1"
// does not, its word being 8 characters long and not 5. The kind is tested first because len is
// set only when there is a word.
bool has_keyword(const char *line, const char *keyword) {
  const char *word;
  size_t len;
  return kind_of(line, &word, &len) == LINE_KEYWORD && len == strlen(keyword) && strncasecmp(word, keyword, len) == 0;
}

// The value of a list line (a number line, or "alarm <number>"), its comment
// and blanks cut: where it starts and how long it is.
void list_value(const char *line, bool keyword, const char **value, size_t *len) {
  // kind_of sets both on every path; set here too for the optimiser.
  const char *word = line;
  size_t word_len = 0;
  kind_of(line, &word, &word_len);
  // For "alarm 123  # home" p passes the keyword and the blank, n runs to 5 at the '#' and is
  // trimmed to 3, which leaves "123".
  const char *p = keyword ? word + word_len : word;
  while (is_blank(static_cast<unsigned char>(*p))) p++;
  size_t n = 0;
  while (p[n] && p[n] != '#') n++;
  while (n > 0 && is_blank(static_cast<unsigned char>(p[n - 1]))) n--;
  *value = p;
  *len = n;
}

bool grow(settings_text *t) {
  if (t->count < t->cap) return true;
  size_t cap = t->cap ? 2 * t->cap : 32;
  char **lines = static_cast<char **>(realloc(t->lines, cap * sizeof *lines));
  if (!lines) return false;
  // Stored at once, since realloc may have freed the old array. If the keys then fail to grow,
  // lines is still valid and cap keeps the old, smaller size.
  t->lines = lines;
  const char **keys = static_cast<const char **>(realloc(t->keys, cap * sizeof *keys));
  if (!keys) return false;
  t->keys = keys;
  t->cap = cap;
  return true;
}

// Takes ownership of line and frees it on failure. A null line counts as a failed allocation, so
// callers pass the result of joined, strdup or strndup straight in. at may equal count, which
// appends.
bool insert(settings_text *t, size_t at, char *line, const char *key) {
  if (!line || !grow(t)) {
    free(line);
    return false;
  }
  memmove(t->lines + at + 1, t->lines + at, (t->count - at) * sizeof *t->lines);
  memmove(t->keys + at + 1, t->keys + at, (t->count - at) * sizeof *t->keys);
  t->lines[at] = line;
  t->keys[at] = key;
  t->count++;
  return true;
}

// Needs at < count. Later lines move down by one, so indexes past at are stale afterwards. The key
// is not freed: it is a string constant of the rules table.
void remove_line(settings_text *t, size_t at) {
  free(t->lines[at]);
  memmove(t->lines + at, t->lines + at + 1, (t->count - at - 1) * sizeof *t->lines);
  memmove(t->keys + at, t->keys + at + 1, (t->count - at - 1) * sizeof *t->keys);
  t->count--;
}

// Null and "" both give the bare keyword, such as "open". "debounce" and "50" give "debounce 50":
// 8 + 1 + 2 characters and the terminator, 12 bytes. The caller owns the result.
char *joined(const char *keyword, const char *value) {
  size_t n = strlen(keyword) + (value ? 1 + strlen(value) : 0) + 1;
  char *line = static_cast<char *>(malloc(n));
  if (line) snprintf(line, n, value && *value ? "%s %s" : "%s", keyword, value ? value : "");
  return line;
}

// A single setting: rewritten at its first line, other lines of it dropped,
// added at the end when absent; null removes it.
bool set_single(settings_text *t, const char *keyword, const char *value, const char *key) {
  size_t first = t->count;
  for (size_t i = t->count; i-- > 0;) {
    if (!has_keyword(t->lines[i], keyword)) continue;
    if (first != t->count) remove_line(t, first);
    first = i;
  }
  if (first != t->count) {
    if (!value) {
      remove_line(t, first);
      return true;
    }
    char *line = joined(keyword, value);
    if (!line) return false;
    free(t->lines[first]);
    t->lines[first] = line;
    t->keys[first] = key;
    return true;
  }
  return !value || insert(t, t->count, joined(keyword, value), key);
}

// A list: the sender numbers (keyword null) or "alarm" lines.
bool set_list(settings_text *t, const char *keyword, json_object *values, const char *key) {
  size_t n = json_object_array_length(values);
  // One element more than needed, because calloc of zero elements may return null, and an empty
  // list would then look like a lack of memory.
  bool *present = static_cast<bool *>(calloc(n + 1, sizeof *present));
  if (!present) return false;
  size_t after = t->count;  // where new entries go: after the list's last line
  bool any = false;
  // Lines "111", "222", "password x" with values "222", "333": "111" is removed, "222" is kept and
  // sets after to 1, and "333" is inserted there, right behind it. A kept line retains its comment
  // and its key.
  for (size_t i = 0; i < t->count;) {
    const char *word;
    size_t word_len;
    line_kind k = kind_of(t->lines[i], &word, &word_len);
    bool mine = keyword ? (k == LINE_KEYWORD && has_keyword(t->lines[i], keyword)) : k == LINE_NUMBER;
    if (!mine) {
      i++;
      continue;
    }
    const char *v;
    size_t len;
    list_value(t->lines[i], keyword != nullptr, &v, &len);
    bool keep = false;
    for (size_t j = 0; j < n && !keep; j++) {
      const char *want = json_object_get_string(json_object_array_get_idx(values, j));
      // Each wanted entry pairs with one line, so a repeated line finds its entry taken and is
      // removed, unless the values repeat it too.
      if (!present[j] && strlen(want) == len && memcmp(want, v, len) == 0) keep = present[j] = true;
    }
    any = true;
    if (keep) {
      after = ++i;
    } else {
      remove_line(t, i);
      after = i;
    }
  }
  if (!any) after = t->count;
  bool ok = true;
  for (size_t j = 0; j < n && ok; j++) {
    if (present[j]) continue;
    const char *want = json_object_get_string(json_object_array_get_idx(values, j));
    char *line = keyword ? joined(keyword, want) : strdup(want);
    ok = insert(t, after++, line, key);
  }
  free(present);
  return ok;
}

// ---- the changes -----------------------------------------------------------

struct change_error {
  char *field;
  size_t field_size;
  char *message;
  size_t message_size;
};

int refuse(const change_error *e, const char *key, const char *message) {
  snprintf(e->field, e->field_size, "%s", key);
  snprintf(e->message, e->message_size, "%s", message);
  return -1;
}

// One line of text: no line break or other control character (it would
// begin a line of its own), and for values that do not run to the line's
// end, no '#' (the rest would be a comment).
bool one_line(const char *s, bool to_line_end) {
  // Read as unsigned char so that UTF-8 bytes, 0x80 and up, pass; as signed values they would
  // compare below 0x20.
  for (const unsigned char *p = reinterpret_cast<const unsigned char *>(s); *p; p++)
    if (*p < 0x20 || *p == 0x7f || (*p == '#' && !to_line_end)) return false;
  return true;
}

enum value_type { VALUE_TEXT, VALUE_TEXT_TO_END, VALUE_WORD, VALUE_NUMBER, VALUE_SWITCH, VALUE_LIST, VALUE_MODE };

struct change_rule {
  const char *key;
  const char *keyword;  // null for the lists and the mode
  value_type type;
};

const change_rule rules[] = {
    {"senders", nullptr, VALUE_LIST},
    {"password", "password", VALUE_TEXT_TO_END},
    {"sms", nullptr, VALUE_MODE},
    {"alarms", "alarm", VALUE_LIST},
    {"alarm_on", "alarm_on", VALUE_WORD},
    {"alarm_text_1", "alarm_text_1", VALUE_TEXT_TO_END},
    {"alarm_text_0", "alarm_text_0", VALUE_TEXT_TO_END},
    {"alarm_interval", "alarm_interval", VALUE_NUMBER},
    {"debounce", "debounce", VALUE_NUMBER},
    {"events", "events", VALUE_SWITCH},
    {"chip", "chip", VALUE_WORD},
    {"output_line", "output_line", VALUE_WORD},
    {"input_line", "input_line", VALUE_WORD},
    {"alarm_ipsec", "alarm_ipsec", VALUE_LIST},
    {"alarm_ipsec_grace", "alarm_ipsec_grace", VALUE_NUMBER},
    {"alarm_ipsec_text_1", "alarm_ipsec_text_1", VALUE_TEXT_TO_END},
    {"alarm_ipsec_text_0", "alarm_ipsec_text_0", VALUE_TEXT_TO_END},
};

const change_rule *rule_of(const char *key) {
  for (const change_rule &r : rules)
    if (strcmp(r.key, key) == 0) return &r;
  return nullptr;
}

// The mode: "open" and "commands off" lines, as the loader reads them.
bool set_mode(settings_text *t, const char *mode, const char *key) {
  // On success at most one of the two lines is left: "open" drops the commands line, "off" drops
  // the open line, and "senders" drops both.
  if (strcmp(mode, "open") == 0) return set_single(t, "commands", nullptr, key) && set_single(t, "open", "", key);
  if (strcmp(mode, "off") == 0) return set_single(t, "open", nullptr, key) && set_single(t, "commands", "off", key);
  return set_single(t, "open", nullptr, key) && set_single(t, "commands", nullptr, key);
}

int apply_one(settings_text *t, const change_rule &r, json_object *v, const change_error *e) {
  char text[32];
  bool ok = true;
  switch (r.type) {
    case VALUE_TEXT:
    case VALUE_TEXT_TO_END:
    case VALUE_WORD: {
      // A line may be given by offset: 2 means "2".
      if (r.type == VALUE_WORD && json_object_is_type(v, json_type_int)) {
        snprintf(text, sizeof text, "%lld", static_cast<long long>(json_object_get_int64(v)));
        ok = set_single(t, r.keyword, text, r.key);
        break;
      }
      if (!json_object_is_type(v, json_type_string)) return refuse(e, r.key, "must be a string");
      const char *s = json_object_get_string(v);
      if (!one_line(s, r.type == VALUE_TEXT_TO_END))
        return refuse(e, r.key,
                      r.type == VALUE_TEXT_TO_END ? "must be one line without control characters"
                                                  : "must be one word without '#' or control characters");
      if (r.type == VALUE_WORD && strpbrk(s, " \t"))
        return refuse(e, r.key, "must be one word without '#' or control characters");
      // The empty password removes it; an empty text is the loader's to refuse.
      bool remove = s[0] == '\0' && strcmp(r.key, "password") == 0;
      ok = set_single(t, r.keyword, remove ? nullptr : s, r.key);
      break;
    }
    case VALUE_NUMBER:
      if (!json_object_is_type(v, json_type_int)) return refuse(e, r.key, "must be a whole number");
      snprintf(text, sizeof text, "%lld", static_cast<long long>(json_object_get_int64(v)));
      ok = set_single(t, r.keyword, text, r.key);
      break;
    case VALUE_SWITCH:
      if (!json_object_is_type(v, json_type_boolean)) return refuse(e, r.key, "must be true or false");
      ok = set_single(t, r.keyword, json_object_get_boolean(v) ? "on" : "off", r.key);
      break;
    case VALUE_MODE: {
      // A value that is not a string becomes "", which matches no mode, so one refusal covers both
      // cases.
      const char *s = json_object_is_type(v, json_type_string) ? json_object_get_string(v) : "";
      if (strcmp(s, "senders") != 0 && strcmp(s, "open") != 0 && strcmp(s, "off") != 0)
        return refuse(e, r.key, "must be \"senders\", \"open\" or \"off\"");
      ok = set_mode(t, s, r.key);
      break;
    }
    case VALUE_LIST: {
      if (!json_object_is_type(v, json_type_array)) return refuse(e, r.key, "must be a list of strings");
      size_t n = json_object_array_length(v);
      // The items are all checked before a line changes; set_list and the joining below rely on
      // non-empty strings without blanks.
      for (size_t i = 0; i < n; i++) {
        json_object *item = json_object_array_get_idx(v, i);
        if (!json_object_is_type(item, json_type_string) || !one_line(json_object_get_string(item), false) ||
            strpbrk(json_object_get_string(item), " \t") || !json_object_get_string(item)[0])
          return refuse(e, r.key, "must be a list of words without '#' or control characters");
      }
      if (!r.keyword || strcmp(r.keyword, "alarm") == 0) {
        ok = set_list(t, r.keyword, v, r.key);
        break;
      }
      // The watched tunnels are one line of names.
      size_t len = 0;
      for (size_t i = 0; i < n; i++) len += strlen(json_object_get_string(json_object_array_get_idx(v, i))) + 1;
      // For "a" and "bc" len is 2 + 3 = 5, which covers each name and a blank or terminator after
      // it. The zeros from calloc make names an empty string, which the first strcat needs.
      char *names = static_cast<char *>(calloc(len + 1, 1));
      if (!names) return refuse(e, r.key, "out of memory");
      for (size_t i = 0; i < n; i++) {
        if (i) strcat(names, " ");
        strcat(names, json_object_get_string(json_object_array_get_idx(v, i)));
      }
      ok = set_single(t, r.keyword, n ? names : nullptr, r.key);
      free(names);
      break;
    }
  }
  // The helpers return false only when an allocation fails, hence the one message.
  return ok ? 0 : refuse(e, r.key, "out of memory");
}

}  // namespace

int settings_text_read(const char *path, settings_text *t) {
  *t = {};
  FILE *f = fopen(path, "re");
  // A missing file counts as an empty one: 0, with no lines.
  if (!f) return errno == ENOENT ? 0 : -1;
  char *line = nullptr;
  size_t cap = 0;
  ssize_t n;
  while ((n = getline(&line, &cap, f)) >= 0) {
    if (n > 0 && line[n - 1] == '\n') line[--n] = '\0';
    if (!insert(t, t->count, strndup(line, static_cast<size_t>(n)), nullptr)) {
      free(line);
      fclose(f);
      errno = ENOMEM;
      return -1;
    }
  }
  // errno is taken before the calls that follow, which may change it, and put back after them.
  int err = ferror(f) ? errno : 0;
  if (line) explicit_bzero(line, cap);
  free(line);
  fclose(f);
  errno = err;
  return err ? -1 : 0;
}

void settings_text_free(settings_text *t) {
  for (size_t i = 0; i < t->count; i++) {
    explicit_bzero(t->lines[i], strlen(t->lines[i]));
    free(t->lines[i]);
  }
  free(t->lines);
  free(t->keys);
  *t = {};
}

int settings_text_apply(settings_text *t, json_object *changes, char *field, size_t field_size, char *message,
                        size_t message_size) {
  change_error e = {field, field_size, message, message_size};
  if (!json_object_is_type(changes, json_type_object)) return refuse(&e, "", "the changes must be one JSON object");
  // Every key is checked before anything changes.
  json_object_object_foreach(changes, key, value) {
    (void)value;
    if (!rule_of(key)) return refuse(&e, key, "is not a setting that can be changed");
  }
  // rule_of cannot give null here, as the first pass found a rule for every key. Values are
  // checked only now, so on -1 the text may already hold the edits of earlier keys.
  json_object_object_foreach(changes, key2, value2) {
    if (apply_one(t, *rule_of(key2), value2, &e) < 0) return -1;
  }
  return 0;
}

// Each line counts with its newline: "open" and "events on" give 5 + 10 = 15 bytes, and one more
// for the terminator, which len leaves out. A last line that had no newline in the file gains one.
// The caller frees the result.
char *settings_text_render(const settings_text *t, size_t *len) {
  size_t n = 0;
  for (size_t i = 0; i < t->count; i++) n += strlen(t->lines[i]) + 1;
  char *out = static_cast<char *>(malloc(n + 1));
  if (!out) return nullptr;
  size_t at = 0;
  for (size_t i = 0; i < t->count; i++) {
    size_t l = strlen(t->lines[i]);
    memcpy(out + at, t->lines[i], l);
    at += l;
    out[at++] = '\n';
  }
  out[at] = '\0';
  *len = at;
  return out;
}

// n counts from 1. The result is "" for a number out of range and for a line no change wrote, a
// kept list line included. Otherwise it is a constant of the rules table: it outlives t and must
// not be freed.
const char *settings_text_key_of(const settings_text *t, int n) {
  if (n < 1 || static_cast<size_t>(n) > t->count || !t->keys[n - 1]) return "";
  return t->keys[n - 1];
}
