// The one translation rule from VICI's key/value tree to blobmsg.
#include "vici_blobmsg.h"

#include "vici_codec.h"
#include "vici_text.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <initializer_list>

namespace {

// A name on the wire is at most 255 bytes.
constexpr size_t NAME_SIZE = 256;

void translate_name(vici_bytes name, char out[NAME_SIZE]) {
  size_t n = name.len < NAME_SIZE - 1 ? name.len : NAME_SIZE - 1;
  for (size_t i = 0; i < n; ++i) out[i] = name.data[i] == '-' ? '_' : name.data[i];
  out[n] = '\0';
}

bool starts_with(const char *text, const char *prefix) { return strncmp(text, prefix, strlen(prefix)) == 0; }

bool ends_with(const char *text, const char *suffix) {
  size_t t = strlen(text), s = strlen(suffix);
  return t >= s && strcmp(text + t - s, suffix) == 0;
}

// Keys whose values are counts, ids, ports, key sizes or times.
bool numeric_key(const char *key) {
  for (const char *exact : {"uniqueid", "version", "reqid", "established"})
    if (strcmp(key, exact) == 0) return true;
  for (const char *suffix : {"_port", "_keysize", "_time"})
    if (ends_with(key, suffix)) return true;
  for (const char *prefix : {"bytes_", "packets_", "use_"})
    if (starts_with(key, prefix)) return true;
  return false;
}

// Decimal integer with an optional '-', nothing else; false when it is not
// one or does not fit (then it stays text, e.g. list-conn's "IKEv2").
bool parse_integer(const char *value, size_t len, int64_t *out) {
  if (len == 0 || len > 20) return false;
  char text[24];
  memcpy(text, value, len);
  text[len] = '\0';
  size_t i = text[0] == '-' ? 1 : 0;
  if (i == len) return false;
  for (; i < len; ++i)
    if (text[i] < '0' || text[i] > '9') return false;
  errno = 0;
  long long v = strtoll(text, nullptr, 10);
  if (errno == ERANGE) return false;
  *out = v;
  return true;
}

// Every text goes in as UTF-8 (vici_text.h); a "name" is also cut as the
// tunnel events cut it, so that the three outputs name an SA alike.
void add_string(struct blob_buf *buf, const char *key, const char *value, size_t len) {
  bool name = key && strcmp(key, "name") == 0;
  size_t clean = vici_text_length(value, len);
  if (name && clean > VICI_NAME_MAX) clean = VICI_NAME_MAX;
  char *dest = static_cast<char *>(blobmsg_alloc_string_buffer(buf, key, static_cast<unsigned>(clean + 1)));
  if (!dest) return;
  vici_text_copy(dest, clean + 1, value, len);
  blobmsg_add_string_buffer(buf);
}

enum frame_kind {
  FRAME_TABLE,        // a section as a nested table
  FRAME_ANON_ARRAY,   // "child-sas": elements keep no section name
  FRAME_NAMED_ARRAY,  // "children" of a connection: elements get "name"
  FRAME_AUTH_ARRAY,   // "local" / "remote" rounds, contiguous on the wire
};

// State for one open section. It decides how the section's members are written and which blobmsg
// container its end closes.
struct frame {
  frame_kind kind;
  void *cookie;
  // An open "local"/"remote" array among this table's members.
  void *auth_cookie;
  // Meaningful only while auth_cookie is set; tells a "remote" array from a "local" one.
  bool auth_remote;
};

// 'local-1' -> local (0), 'remote-2' -> remote (1), else -1.
int auth_round(const char *name) {
  const char *digits;
  int side;
  if (starts_with(name, "local-")) {
    digits = name + 6;
    side = 0;
  } else if (starts_with(name, "remote-")) {
    digits = name + 7;
    side = 1;
  } else {
    return -1;
  }
  if (!*digits) return -1;
  for (const char *p = digits; *p; ++p)
    if (*p < '0' || *p > '9') return -1;
  return side;
}

void close_auth(struct blob_buf *buf, frame *f) {
  if (f->auth_cookie) {
    blobmsg_close_array(buf, f->auth_cookie);
    f->auth_cookie = nullptr;
  }
}

void *open_member_table(struct blob_buf *buf, frame *parent, const char *wire_name, const char *name) {
  switch (parent->kind) {
    case FRAME_ANON_ARRAY:
    case FRAME_AUTH_ARRAY:
      return blobmsg_open_table(buf, nullptr);
    case FRAME_NAMED_ARRAY: {
      void *cookie = blobmsg_open_table(buf, nullptr);
      add_string(buf, "name", wire_name, strlen(wire_name));
      return cookie;
    }
    case FRAME_TABLE:
      break;
  }
  return blobmsg_open_table(buf, name);
}

}  // namespace

void vici_blobmsg_add_value(struct blob_buf *buf, const char *key, const char *value, size_t len) {
  // A name stays a text, whatever it reads like: a CHILD SA called "yes"
  // or "1" is named so in the events too.
  if (key && strcmp(key, "name") == 0) {
    add_string(buf, key, value, len);
    return;
  }
  if (len == 3 && memcmp(value, "yes", 3) == 0) {
    blobmsg_add_u8(buf, key, 1);
    return;
  }
  int64_t number;
  if (numeric_key(key) && parse_integer(value, len, &number)) {
    bool wide = starts_with(key, "bytes_") || starts_with(key, "packets_") || number > INT32_MAX || number < INT32_MIN;
    if (wide)
      blobmsg_add_u64(buf, key, static_cast<uint64_t>(number));
    else
      blobmsg_add_u32(buf, key, static_cast<uint32_t>(number));
    return;
  }
  add_string(buf, key, value, len);
}

int vici_blobmsg_add_sections(struct blob_buf *buf, const uint8_t *message, size_t len, vici_blobmsg_kind kind) {
  vici_cursor cursor;
  vici_element element;
  vici_cursor_init(&cursor, message, len);
  // Frame 0 is the caller's array; frame d + 1 belongs to the section at depth d.
  frame frames[VICI_DEPTH_MAX + 1];
  frames[0] = frame{FRAME_NAMED_ARRAY, nullptr, nullptr, false};
  void *list = nullptr;
  char key[NAME_SIZE], wire[NAME_SIZE];
  int r;
  while ((r = vici_cursor_next(&cursor, &element)) == 1) {
    frame *here = &frames[element.depth];
    if (element.type == VICI_SECTION_START || element.type == VICI_KEY_VALUE || element.type == VICI_LIST_START) {
      // Root key/values (e.g. an event's "up") are not part of a section.
      if (element.depth == 0 && element.type != VICI_SECTION_START) continue;
      translate_name(element.name, key);
      memcpy(wire, element.name.data, element.name.len);
      wire[element.name.len] = '\0';
      int side =
          element.type == VICI_SECTION_START && kind == VICI_BLOBMSG_CONN && element.depth == 1 ? auth_round(wire) : -1;
      if (here->auth_cookie && (side < 0 || (side == 1) != here->auth_remote)) close_auth(buf, here);
      if (side >= 0 && !here->auth_cookie) {
        here->auth_cookie = blobmsg_open_array(buf, side ? "remote" : "local");
        here->auth_remote = side == 1;
      }
    }
    switch (element.type) {
      case VICI_SECTION_START: {
        frame *inner = &frames[element.depth + 1];
        *inner = frame{FRAME_TABLE, nullptr, nullptr, false};
        if (here->auth_cookie) {
          frame auth{FRAME_AUTH_ARRAY, nullptr, nullptr, false};
          inner->cookie = open_member_table(buf, &auth, wire, key);
        } else if (element.depth >= 1 && here->kind == FRAME_TABLE &&
                   (strcmp(wire, "child-sas") == 0 || strcmp(wire, "children") == 0)) {
          inner->kind = strcmp(wire, "child-sas") == 0 ? FRAME_ANON_ARRAY : FRAME_NAMED_ARRAY;
          inner->cookie = blobmsg_open_array(buf, "children");
        } else {
          inner->cookie = open_member_table(buf, here, wire, key);
        }
        break;
      }
      case VICI_SECTION_END: {
        frame *inner = &frames[element.depth + 1];
        close_auth(buf, inner);
        if (inner->kind == FRAME_TABLE)
          blobmsg_close_table(buf, inner->cookie);
        else
          blobmsg_close_array(buf, inner->cookie);
        break;
      }
      case VICI_KEY_VALUE:
        vici_blobmsg_add_value(buf, key, element.value.data, element.value.len);
        break;
      case VICI_LIST_START:
        list = element.depth == 0 ? nullptr : blobmsg_open_array(buf, key);
        break;
      case VICI_LIST_ITEM:
        if (list) add_string(buf, nullptr, element.value.data, element.value.len);
        break;
      case VICI_LIST_END:
        if (list) blobmsg_close_array(buf, list);
        list = nullptr;
        break;
    }
  }
  return r;
}

int vici_blobmsg_add_flat(struct blob_buf *buf, const uint8_t *message, size_t len) {
  vici_cursor cursor;
  vici_element element;
  vici_cursor_init(&cursor, message, len);
  char key[NAME_SIZE];
  int r;
  while ((r = vici_cursor_next(&cursor, &element)) == 1) {
    if (element.type != VICI_KEY_VALUE || element.depth != 0) continue;
    translate_name(element.name, key);
    add_string(buf, key, element.value.data, element.value.len);
  }
  return r;
}
