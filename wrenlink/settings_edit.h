// Changes to a settings file, line by line, for the settings tool's apply:
// every line no change touches stays as it was, comments and blank lines
// included. A single setting is rewritten where it stands (or added at the
// end); a list (the sender numbers, the alarm recipients) keeps the lines
// of the entries that stay, drops the others and adds the new ones after
// the last line of the list. Each line remembers which change wrote it, so
// that the checker's message about a line can name the field.
#pragma once

#include <json-c/json.h>
#include <stddef.h>

struct settings_text {
  char **lines;       // without line ends; owned
  const char **keys;  // the change that wrote each line, null when kept
  size_t count;
  size_t cap;
};

// Reads path into *t; a missing file is an empty one. 0, or -1 with errno.
int settings_text_read(const char *path, settings_text *t);

void settings_text_free(settings_text *t);

// Applies the changes, a JSON object of the settings tool's keys. 0, or -1
// with the field (a key, or "") and a message when a change is malformed;
// the file's own checks are the loader's, after this.
int settings_text_apply(settings_text *t, json_object *changes, char *field, size_t field_size, char *message,
                        size_t message_size);

// The whole text, each line ended by '\n' (malloc'd; *len bytes).
char *settings_text_render(const settings_text *t, size_t *len);

// The key that wrote line n (1-based), "" when none.
const char *settings_text_key_of(const settings_text *t, int n);
