// blobmsg to JSON text, in the bus command-line client's layout (the exact
// output is described in blobmsg_json.h).
extern "C" {
#include <libubox/blobmsg_json.h>
}

#include <inttypes.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

namespace {

// Deeper nesting is refused rather than risking the stack on hostile input.
constexpr int max_depth = 256;

struct writer {
  char *text;
  size_t len;
  size_t size;
  bool failed;
  bool pretty;
  blobmsg_json_format_t cb;
  void *priv;
};

bool reserve(writer *w, size_t more) {
  if (w->failed) return false;
  if (w->len + more + 1 <= w->size) return true;
  size_t size = w->size ? w->size : 256;
  while (size < w->len + more + 1) size *= 2;
  char *grown = static_cast<char *>(realloc(w->text, size));
  if (!grown) {
    w->failed = true;
    return false;
  }
  w->text = grown;
  w->size = size;
  return true;
}

void put(writer *w, const char *s, size_t n) {
  if (!reserve(w, n)) return;
  memcpy(w->text + w->len, s, n);
  w->len += n;
  w->text[w->len] = 0;
}

void puts_(writer *w, const char *s) { put(w, s, strlen(s)); }

void putf(writer *w, const char *format, ...) __attribute__((format(printf, 2, 3)));
void putf(writer *w, const char *format, ...) {
  char small[64];
  va_list ap;
  va_start(ap, format);
  int n = vsnprintf(small, sizeof(small), format, ap);
  va_end(ap);
  if (n < 0) {
    w->failed = true;
    return;
  }
  if (static_cast<size_t>(n) < sizeof(small)) {
    put(w, small, static_cast<size_t>(n));
    return;
  }
  // Large doubles (%lf of 1e300) do not fit the small buffer.
  if (!reserve(w, static_cast<size_t>(n))) return;
  va_start(ap, format);
  vsnprintf(w->text + w->len, static_cast<size_t>(n) + 1, format, ap);
  va_end(ap);
  w->len += static_cast<size_t>(n);
}

void newline_indent(writer *w, int depth) {
  if (!w->pretty) return;
  put(w, "\n", 1);
  for (int i = 0; i < depth; i++) put(w, "\t", 1);
}

// A JSON string of at most `len` bytes, ending early at a NUL.
void put_string(writer *w, const char *s, size_t len) {
  static const char hex[] = "0123456789abcdef";
  put(w, "\"", 1);
  for (size_t i = 0; i < len && s[i]; i++) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    switch (c) {
      case '"':
        puts_(w, "\\\"");
        break;
      case '\\':
        puts_(w, "\\\\");
        break;
      case '\n':
        puts_(w, "\\n");
        break;
      case '\t':
        puts_(w, "\\t");
        break;
      case '\r':
        puts_(w, "\\r");
        break;
      case '\b':
        puts_(w, "\\b");
        break;
      default:
        if (c < 0x20) {
          char esc[6] = {'\\', 'u', '0', '0', hex[c >> 4], hex[c & 15]};
          put(w, esc, sizeof(esc));
        } else {
          put(w, reinterpret_cast<const char *>(&c), 1);
        }
    }
  }
  put(w, "\"", 1);
}

void put_list(writer *w, struct blob_attr *first, size_t len, bool array, int depth);

// `attr` has been validated (blobmsg_check_attr_len) by the caller.
void put_value(writer *w, struct blob_attr *attr, int depth) {
  if (w->cb) {
    const char *custom = w->cb(w->priv, attr);
    if (custom) {
      puts_(w, custom);
      return;
    }
  }
  void *data = blobmsg_data(attr);
  size_t len = blobmsg_data_len(attr);
  switch (blobmsg_type(attr)) {
    case BLOBMSG_TYPE_STRING:
      put_string(w, static_cast<const char *>(data), len);
      break;
    case BLOBMSG_TYPE_INT8:
      puts_(w, blobmsg_get_u8(attr) ? "true" : "false");
      break;
    case BLOBMSG_TYPE_INT16:
      putf(w, "%d", static_cast<int16_t>(blobmsg_get_u16(attr)));
      break;
    case BLOBMSG_TYPE_INT32:
      putf(w, "%d", static_cast<int32_t>(blobmsg_get_u32(attr)));
      break;
    case BLOBMSG_TYPE_INT64:
      putf(w, "%" PRId64, static_cast<int64_t>(blobmsg_get_u64(attr)));
      break;
    case BLOBMSG_TYPE_DOUBLE:
      putf(w, "%lf", blobmsg_get_double(attr));
      break;
    case BLOBMSG_TYPE_TABLE:
    case BLOBMSG_TYPE_ARRAY:
      put_list(w, static_cast<struct blob_attr *>(data), len, blobmsg_type(attr) == BLOBMSG_TYPE_ARRAY, depth);
      break;
    default:
      puts_(w, "null");
      break;
  }
}

void put_name(writer *w, const struct blob_attr *attr) {
  if (blob_is_extended(attr)) {
    auto *hdr = static_cast<const struct blobmsg_hdr *>(blob_data(attr));
    put_string(w, reinterpret_cast<const char *>(hdr->name), blobmsg_namelen(hdr));
  } else {
    put_string(w, "", 0);
  }
  puts_(w, w->pretty ? ": " : ":");
}

void put_list(writer *w, struct blob_attr *first, size_t len, bool array, int depth) {
  if (depth >= max_depth) {
    w->failed = true;
    return;
  }
  put(w, array ? "[" : "{", 1);
  newline_indent(w, depth + 1);
  struct blob_attr *pos;
  size_t rem = len;
  bool separate = false;
  __blob_for_each_attr(pos, first, rem) {
    if (!blobmsg_check_attr_len(pos, false, rem)) break;
    if (separate) {
      put(w, ",", 1);
      newline_indent(w, depth + 1);
    }
    separate = true;
    if (!array) put_name(w, pos);
    put_value(w, pos, depth + 1);
    if (w->failed) return;
  }
  newline_indent(w, depth);
  put(w, array ? "]" : "}", 1);
}

char *format(struct blob_attr *attr, bool list, bool with_name, blobmsg_json_format_t cb, void *priv, int indent) {
  writer w = {};
  w.pretty = indent >= 0;
  w.cb = cb;
  w.priv = priv;
  int depth = indent >= 0 ? indent : 0;
  if (!attr || !reserve(&w, 0)) return nullptr;
  w.text[0] = 0;

  size_t raw = blob_raw_len(attr);
  if (list) {
    // A container: a blobmsg TABLE/ARRAY, or a plain one (a message's
    // DATA, a blob_buf's head), which is an object whatever its id.
    if (raw < sizeof(struct blob_attr) || (blob_is_extended(attr) && !blobmsg_check_attr_len(attr, false, raw))) {
      free(w.text);
      return nullptr;
    }
    put_list(&w, static_cast<struct blob_attr *>(blobmsg_data(attr)), blobmsg_data_len(attr),
             blob_is_extended(attr) && blobmsg_type(attr) == BLOBMSG_TYPE_ARRAY, depth);
  } else {
    if (!blobmsg_check_attr_len(attr, false, raw)) {
      free(w.text);
      return nullptr;
    }
    if (with_name && blob_is_extended(attr)) put_name(&w, attr);
    put_value(&w, attr, depth);
  }
  if (w.failed) {
    free(w.text);
    return nullptr;
  }
  return w.text;
}

}  // namespace

extern "C" {

char *blobmsg_format_json_with_cb(struct blob_attr *attr, bool list, blobmsg_json_format_t cb, void *priv, int indent) {
  return format(attr, list, true, cb, priv, indent);
}

char *blobmsg_format_json_value_with_cb(struct blob_attr *attr, blobmsg_json_format_t cb, void *priv, int indent) {
  return format(attr, false, false, cb, priv, indent);
}

}  // extern "C"
