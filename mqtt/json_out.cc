/*
 * Writes JSON as a run of small appends that all pass through put, which keeps the text
 * NUL-terminated and stops for good at the first piece that does not fit. One need_comma flag
 * serves every nesting level: an opening bracket clears it and a closing one sets it. Call
 * json_begin first and json_done last; pairing the brackets is up to the caller.
 */
#include "json_out.h"

#include <cstdio>
#include <cstring>

namespace {

void put(json_out *j, const char *text, size_t n) {
  if (j->cut) return;
  // The >= keeps a byte for the NUL: a buffer of 8 holds 7 characters. Once cut is set, shorter
  // pieces that would still fit are dropped too, so no gap can appear inside the text.
  if (j->len + n >= j->size) {
    j->cut = true;
    return;
  }
  memcpy(j->buf + j->len, text, n);
  j->len += n;
  j->buf[j->len] = '\0';
}

void comma(json_out *j) {
  if (j->need_comma) put(j, ",", 1);
  j->need_comma = true;
}

// Length of the valid UTF-8 sequence at P (at most N bytes), 0 if invalid.
size_t utf8_length(const unsigned char *p, size_t n) {
  unsigned char c = p[0];
  size_t len;
  unsigned min;
  unsigned cp;
  if (c < 0x80) return 1;
  if (c >= 0xc2 && c <= 0xdf) {
    len = 2;
    cp = c & 0x1f;
    min = 0x80;
  } else if (c >= 0xe0 && c <= 0xef) {
    len = 3;
    cp = c & 0x0f;
    min = 0x800;
  } else if (c >= 0xf0 && c <= 0xf4) {
    len = 4;
    cp = c & 0x07;
    min = 0x10000;
  } else
    return 0;
  if (n < len) return 0;
  for (size_t i = 1; i < len; ++i) {
    if ((p[i] & 0xc0) != 0x80) return 0;
    cp = (cp << 6) | (p[i] & 0x3f);
  }
  // Refuses overlong forms, surrogates and values past U+10FFFF: e0 80 80 decodes to 0, below the
  // 0x800 that a three-byte form must reach.
  if (cp < min || cp > 0x10ffff || (cp >= 0xd800 && cp <= 0xdfff)) return 0;
  return len;
}

}  // namespace

void json_begin(json_out *j, char *buf, size_t size) {
  *j = json_out{buf, size, 0, size == 0, false};
  if (size) buf[0] = '\0';
}

void json_raw(json_out *j, const char *text) { put(j, text, strlen(text)); }

void json_string(json_out *j, const char *text, size_t len) {
  put(j, "\"", 1);
  const unsigned char *p = reinterpret_cast<const unsigned char *>(text);
  size_t i = 0;
  while (i < len) {
    unsigned char c = p[i];
    char esc[8];
    if (c == '"' || c == '\\') {
      esc[0] = '\\';
      esc[1] = static_cast<char>(c);
      put(j, esc, 2);
      ++i;
    } else if (c < 0x20 || c == 0x7f) {
      snprintf(esc, sizeof esc, "\\u%04x", c);
      put(j, esc, 6);
      ++i;
    } else {
      size_t n = utf8_length(p + i, len - i);
      if (n == 0) {
        put(j, "\xef\xbf\xbd", 3);
        // Only one byte is skipped, so a valid character right after a broken lead byte is kept.
        ++i;
      } else {
        put(j, text + i, n);
        i += n;
      }
    }
  }
  put(j, "\"", 1);
}

void json_cstring(json_out *j, const char *text) { json_string(j, text, strlen(text)); }

// Exactly one value must follow, written without a comma of its own, as json_cstring and json_raw
// do.
void json_key(json_out *j, const char *key) {
  comma(j);
  json_cstring(j, key);
  put(j, ":", 1);
}

void json_member_string(json_out *j, const char *key, const char *value) {
  json_key(j, key);
  json_cstring(j, value);
}

void json_member_int(json_out *j, const char *key, int64_t value) {
  json_key(j, key);
  char n[24];
  snprintf(n, sizeof n, "%lld", static_cast<long long>(value));
  json_raw(j, n);
}

void json_member_bool(json_out *j, const char *key, bool value) {
  json_key(j, key);
  json_raw(j, value ? "true" : "false");
}

void json_open(json_out *j, const char *key, char bracket) {
  if (key)
    json_key(j, key);
  else
    comma(j);
  put(j, &bracket, 1);
  j->need_comma = false;
}

void json_close(json_out *j, char bracket) {
  put(j, &bracket, 1);
  j->need_comma = true;
}

void json_element_string(json_out *j, const char *value) {
  comma(j);
  json_cstring(j, value);
}

bool json_done(const json_out *j) { return !j->cut; }
