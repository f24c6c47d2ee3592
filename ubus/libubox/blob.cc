// Building and parsing blob attributes in a growable buffer.
extern "C" {
#include <libubox/blob.h>
}

#include <errno.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

namespace {

constexpr size_t header_size = sizeof(struct blob_attr);

size_t pad4(size_t len) { return (len + BLOB_ATTR_ALIGN - 1) & ~static_cast<size_t>(BLOB_ATTR_ALIGN - 1); }

// Cookies and `head` survive reallocation as offsets into the buffer.
void *offset_cookie(const struct blob_buf *buf, const struct blob_attr *attr) {
  uintptr_t offset = reinterpret_cast<const char *>(attr) - static_cast<const char *>(buf->buf);
  return reinterpret_cast<void *>(offset + BLOB_COOKIE);
}

struct blob_attr *cookie_attr(const struct blob_buf *buf, const void *cookie) {
  uintptr_t offset = reinterpret_cast<uintptr_t>(cookie) - BLOB_COOKIE;
  return reinterpret_cast<struct blob_attr *>(static_cast<char *>(buf->buf) + offset);
}

void set_id_len(struct blob_attr *attr, unsigned int id, size_t raw_len) {
  uint32_t word = (static_cast<uint32_t>(id) << BLOB_ATTR_ID_SHIFT) & BLOB_ATTR_ID_MASK;
  word |= static_cast<uint32_t>(raw_len) & BLOB_ATTR_LEN_MASK;
  attr->id_len = cpu_to_be32(word);
}

// Grows in steps of whole 256-byte blocks, zero-filled.
bool default_grow(struct blob_buf *buf, int minlen) {
  int delta = ((minlen / 256) + 1) * 256;
  void *grown = realloc(buf->buf, static_cast<size_t>(buf->buflen) + delta);
  if (!grown) return false;
  buf->buf = grown;
  memset(static_cast<char *>(grown) + buf->buflen, 0, delta);
  buf->buflen += delta;
  return true;
}

// Offset of the first byte after the open container's children.
size_t end_offset(const struct blob_buf *buf) {
  return static_cast<size_t>(reinterpret_cast<const char *>(buf->head) - static_cast<const char *>(buf->buf)) +
         blob_pad_len(buf->head);
}

// Reserves `size` padded bytes at the end of the open container and extends
// the container over them. Returns the start of the reserved area.
struct blob_attr *reserve(struct blob_buf *buf, size_t size) {
  if (!buf->head || size > BLOB_ATTR_LEN_MASK) return nullptr;
  size_t padded = pad4(size);
  size_t offset = end_offset(buf);
  size_t needed = offset + padded;
  if (needed > BLOB_ATTR_LEN_MASK) return nullptr;
  if (needed > static_cast<size_t>(buf->buflen) && !blob_buf_grow(buf, static_cast<int>(needed - buf->buflen)))
    return nullptr;
  struct blob_attr *attr = reinterpret_cast<struct blob_attr *>(static_cast<char *>(buf->buf) + offset);
  blob_set_raw_len(buf->head, static_cast<unsigned int>(blob_pad_len(buf->head) + padded));
  return attr;
}

bool check_type(const void *ptr, size_t len, int type) {
  const char *data = static_cast<const char *>(ptr);

  switch (type) {
    case BLOB_ATTR_INT8:
      return len == 1;
    case BLOB_ATTR_INT16:
      return len == 2;
    case BLOB_ATTR_INT32:
      return len == 4;
    case BLOB_ATTR_INT64:
      return len == 8;
    case BLOB_ATTR_STRING:
      return len >= 1 && data[len - 1] == 0;
    case BLOB_ATTR_DOUBLE:
      return len >= 8;
    case BLOB_ATTR_UNSPEC:
    case BLOB_ATTR_NESTED:
    case BLOB_ATTR_BINARY:
      return true;
    default:
      // Not a type: nothing can be said to suit it.
      return false;
  }
}

bool passes_info(struct blob_attr *attr, const struct blob_attr_info *info) {
  if (info->type < BLOB_ATTR_LAST && !check_type(blob_data(attr), blob_len(attr), info->type)) return false;
  // The bounds are on the raw length, header included, as callers of the
  // reference library write them.
  size_t raw = blob_raw_len(attr);
  if (info->minlen && raw < info->minlen) return false;
  if (info->maxlen && raw > info->maxlen) return false;
  if (info->validate && !info->validate(info, attr)) return false;
  return true;
}

int parse_children(struct blob_attr *first, size_t rem, struct blob_attr **data, const struct blob_attr_info *info,
                   int max) {
  struct blob_attr *pos;
  int found = 0;

  __blob_for_each_attr(pos, first, rem) {
    unsigned int id = blob_id(pos);
    if (id >= static_cast<unsigned int>(max)) continue;
    // A length field of 1 to 3 is walked over (it pads to 4) but
    // is no attribute: not even its header fits.
    if (blob_raw_len(pos) < header_size) continue;
    if (info && !passes_info(pos, &info[id])) continue;
    if (!data[id]) found++;
    data[id] = pos;
  }
  return found;
}

}  // namespace

extern "C" {

void blob_fill_pad(struct blob_attr *attr) {
  size_t raw = blob_raw_len(attr);
  size_t padded = blob_pad_len(attr);
  memset(reinterpret_cast<char *>(attr) + raw, 0, padded - raw);
}

void blob_set_raw_len(struct blob_attr *attr, unsigned int len) {
  uint32_t word = be32_to_cpu(attr->id_len) & ~static_cast<uint32_t>(BLOB_ATTR_LEN_MASK);
  word |= len & BLOB_ATTR_LEN_MASK;
  attr->id_len = cpu_to_be32(word);
}

bool blob_attr_equal(const struct blob_attr *a1, const struct blob_attr *a2) {
  if (!a1 || !a2) return a1 == a2;
  if (blob_raw_len(a1) != blob_raw_len(a2)) return false;
  return memcmp(a1, a2, blob_raw_len(a1)) == 0;
}

bool blob_buf_grow(struct blob_buf *buf, int required) {
  if (required <= 0) return true;
  if (static_cast<int64_t>(buf->buflen) + required > BLOB_ATTR_LEN_MASK) return false;
  if (!buf->grow) return false;
  void *cookie = buf->head ? offset_cookie(buf, buf->head) : nullptr;
  if (!buf->grow(buf, required)) return false;
  if (cookie) buf->head = cookie_attr(buf, cookie);
  return true;
}

int blob_buf_init(struct blob_buf *buf, int id) {
  if (!buf->grow) buf->grow = default_grow;
  buf->head = nullptr;
  if (buf->buflen < static_cast<int>(header_size) && !blob_buf_grow(buf, static_cast<int>(header_size) - buf->buflen))
    return -ENOMEM;
  buf->head = static_cast<struct blob_attr *>(buf->buf);
  set_id_len(buf->head, static_cast<unsigned int>(id), header_size);
  return 0;
}

void blob_buf_free(struct blob_buf *buf) {
  free(buf->buf);
  buf->buf = nullptr;
  buf->head = nullptr;
  buf->buflen = 0;
}

struct blob_attr *blob_new(struct blob_buf *buf, int id, int payload) {
  if (payload < 0) return nullptr;
  size_t raw = header_size + static_cast<size_t>(payload);
  struct blob_attr *attr = reserve(buf, raw);
  if (!attr) return nullptr;
  set_id_len(attr, static_cast<unsigned int>(id), raw);
  // The buffer is reused across inits: clear what may hold old bytes.
  memset(attr->data, 0, pad4(raw) - header_size);
  return attr;
}

void *blob_nest_start(struct blob_buf *buf, int id) {
  if (!buf->head) return nullptr;
  void *cookie = offset_cookie(buf, buf->head);
  struct blob_attr *nested = blob_new(buf, id, 0);
  if (!nested) return nullptr;
  buf->head = nested;
  return cookie;
}

void blob_nest_end(struct blob_buf *buf, void *cookie) {
  if (!cookie || !buf->head) return;
  struct blob_attr *parent = cookie_attr(buf, cookie);
  size_t end = static_cast<size_t>(reinterpret_cast<char *>(buf->head) - reinterpret_cast<char *>(parent)) +
               blob_pad_len(buf->head);
  blob_set_raw_len(parent, static_cast<unsigned int>(end));
  buf->head = parent;
}

struct blob_attr *blob_put(struct blob_buf *buf, int id, const void *ptr, unsigned int len) {
  if (len > BLOB_ATTR_LEN_MASK) return nullptr;
  struct blob_attr *attr = blob_new(buf, id, static_cast<int>(len));
  if (!attr) return nullptr;
  // Without data the bytes are only reserved (blob_new zeroed them).
  if (len && ptr) memcpy(attr->data, ptr, len);
  return attr;
}

struct blob_attr *blob_put_raw(struct blob_buf *buf, const void *ptr, unsigned int len) {
  if (!ptr || len < header_size) return nullptr;
  struct blob_attr *attr = reserve(buf, len);
  if (!attr) return nullptr;
  memcpy(attr, ptr, len);
  memset(reinterpret_cast<char *>(attr) + len, 0, pad4(len) - len);
  return attr;
}

bool blob_check_type(const void *ptr, unsigned int len, int type) { return check_type(ptr, len, type); }

int blob_parse(struct blob_attr *attr, struct blob_attr **data, const struct blob_attr_info *info, int max) {
  if (max <= 0) return 0;
  memset(data, 0, sizeof(*data) * static_cast<size_t>(max));
  if (!attr) return 0;
  return parse_children(static_cast<struct blob_attr *>(blob_data(attr)), blob_len(attr), data, info, max);
}

int blob_parse_untrusted(struct blob_attr *attr, size_t attr_len, struct blob_attr **data,
                         const struct blob_attr_info *info, int max) {
  if (max <= 0) return 0;
  memset(data, 0, sizeof(*data) * static_cast<size_t>(max));
  if (!attr || attr_len < header_size) return 0;
  size_t raw = blob_raw_len(attr);
  if (raw < header_size || raw > attr_len) return 0;
  return parse_children(static_cast<struct blob_attr *>(blob_data(attr)), raw - header_size, data, info, max);
}

struct blob_attr *blob_memdup(struct blob_attr *attr) {
  size_t raw = blob_raw_len(attr);
  if (raw < header_size) return nullptr;
  size_t padded = blob_pad_len(attr);
  auto *copy = static_cast<struct blob_attr *>(malloc(padded));
  if (!copy) return nullptr;
  memcpy(copy, attr, raw);
  memset(reinterpret_cast<char *>(copy) + raw, 0, padded - raw);
  return copy;
}

}  // extern "C"
