// A JSON text built into a fixed buffer: the configs, attributes and event
// records are small and bounded. A write that does not fit marks the whole
// text as cut, and a cut text is never published.
#pragma once

#include <cstddef>
#include <cstdint>

struct json_out {
  char *buf;
  size_t size;
  size_t len;
  bool cut;
  bool need_comma;
};

void json_begin(json_out *j, char *buf, size_t size);
void json_raw(json_out *j, const char *text);
// A string value with JSON escaping; invalid UTF-8 bytes become U+FFFD.
void json_string(json_out *j, const char *text, size_t len);
void json_cstring(json_out *j, const char *text);
// Object members and array elements: each writes the comma it needs.
void json_key(json_out *j, const char *key);
void json_member_string(json_out *j, const char *key, const char *value);
void json_member_int(json_out *j, const char *key, int64_t value);
void json_member_bool(json_out *j, const char *key, bool value);
void json_open(json_out *j, const char *key, char bracket);  // key may be null (array element)
void json_close(json_out *j, char bracket);
void json_element_string(json_out *j, const char *value);
// Whether the text is whole; it is NUL-terminated either way.
bool json_done(const json_out *j);
