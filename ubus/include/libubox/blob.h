/*
 * blob: the binary attribute format of the bus.
 *
 * An attribute is one big-endian 32-bit word followed by its payload:
 *   bit 31      extended (a blobmsg name header follows; see blobmsg.h)
 *   bits 30..24 id (0..127)
 *   bits 23..0  length in bytes, header included, trailing padding excluded
 * Attributes are 4-byte aligned; the next sibling starts at the padded
 * length. A container's payload is its padded children, so its length is
 * 4 + the sum of the children's padded lengths. All integers are big-endian.
 *
 * A blob_buf builds one top-level attribute (`head`) in a growable buffer.
 * Zero the blob_buf before its first use; blob_buf_init reuses the memory
 * it already has. Pointers into the buffer are valid only until the next add.
 *
 * C API header with plain C declarations, as the router's own: C++ includes
 * it through <libubus.h> or inside extern "C" { }, or fails to link.
 */
#ifndef LIBUBOX_BLOB_H
#define LIBUBOX_BLOB_H

#include <errno.h>
#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "utils.h"

/* Added to buffer offsets so that a nesting cookie is never NULL. */
#define BLOB_COOKIE 0x01234567

/* Plain blob attribute types, for blob_parse policies and blob_check_type. */
enum {
  BLOB_ATTR_UNSPEC,
  BLOB_ATTR_NESTED,
  BLOB_ATTR_BINARY,
  BLOB_ATTR_STRING,
  BLOB_ATTR_INT8,
  BLOB_ATTR_INT16,
  BLOB_ATTR_INT32,
  BLOB_ATTR_INT64,
  BLOB_ATTR_DOUBLE,
  BLOB_ATTR_LAST
};

#define BLOB_ATTR_ID_MASK 0x7f000000
#define BLOB_ATTR_ID_SHIFT 24
#define BLOB_ATTR_LEN_MASK 0x00ffffff
#define BLOB_ATTR_ALIGN 4
#define BLOB_ATTR_EXTENDED 0x80000000

struct blob_attr {
  uint32_t id_len;
  char data[];
} __packed;

/*
 * One entry per id for blob_parse: `type` is a BLOB_ATTR_* checked with
 * blob_check_type (UNSPEC/NESTED/BINARY are not checked); a non-zero
 * minlen/maxlen bounds the raw length (4-byte header included, as
 * blob_raw_len); `validate` may reject.
 */
struct blob_attr_info {
  unsigned int type;
  unsigned int minlen;
  unsigned int maxlen;
  bool (*validate)(const struct blob_attr_info *, struct blob_attr *);
};

struct blob_buf {
  struct blob_attr *head;
  bool (*grow)(struct blob_buf *buf, int minlen);
  int buflen;
  void *buf;
};

static inline void *blob_data(const struct blob_attr *attr) { return (void *)attr->data; }

static inline unsigned int blob_id(const struct blob_attr *attr) {
  return (be32_to_cpu(attr->id_len) & BLOB_ATTR_ID_MASK) >> BLOB_ATTR_ID_SHIFT;
}

static inline bool blob_is_extended(const struct blob_attr *attr) {
  return (be32_to_cpu(attr->id_len) & BLOB_ATTR_EXTENDED) != 0;
}

/* The length field: header plus payload, without trailing padding. */
static inline size_t blob_raw_len(const struct blob_attr *attr) {
  return be32_to_cpu(attr->id_len) & BLOB_ATTR_LEN_MASK;
}

/* Payload length; 0 for a malformed length field below the header size. */
static inline size_t blob_len(const struct blob_attr *attr) {
  size_t raw = blob_raw_len(attr);

  return raw < sizeof(struct blob_attr) ? 0 : raw - sizeof(struct blob_attr);
}

/* Length including the padding up to the next 4-byte boundary. */
static inline size_t blob_pad_len(const struct blob_attr *attr) {
  return (blob_raw_len(attr) + BLOB_ATTR_ALIGN - 1) & ~(size_t)(BLOB_ATTR_ALIGN - 1);
}

static inline uint8_t blob_get_u8(const struct blob_attr *attr) { return *(const uint8_t *)attr->data; }

static inline uint16_t blob_get_u16(const struct blob_attr *attr) {
  uint16_t v;

  memcpy(&v, attr->data, sizeof(v));
  return be16_to_cpu(v);
}

static inline uint32_t blob_get_u32(const struct blob_attr *attr) {
  uint32_t v;

  memcpy(&v, attr->data, sizeof(v));
  return be32_to_cpu(v);
}

static inline uint64_t blob_get_u64(const struct blob_attr *attr) {
  uint64_t v;

  memcpy(&v, attr->data, sizeof(v));
  return be64_to_cpu(v);
}

static inline int8_t blob_get_int8(const struct blob_attr *attr) { return (int8_t)blob_get_u8(attr); }

static inline int16_t blob_get_int16(const struct blob_attr *attr) { return (int16_t)blob_get_u16(attr); }

static inline int32_t blob_get_int32(const struct blob_attr *attr) { return (int32_t)blob_get_u32(attr); }

static inline int64_t blob_get_int64(const struct blob_attr *attr) { return (int64_t)blob_get_u64(attr); }

static inline const char *blob_get_string(const struct blob_attr *attr) { return attr->data; }

static inline struct blob_attr *blob_next(const struct blob_attr *attr) {
  return (struct blob_attr *)((char *)attr + blob_pad_len(attr));
}

void blob_fill_pad(struct blob_attr *attr);
void blob_set_raw_len(struct blob_attr *attr, unsigned int len);
bool blob_attr_equal(const struct blob_attr *a1, const struct blob_attr *a2);

/* Starts `head` afresh as an empty attribute with `id`; 0 or -ENOMEM. */
int blob_buf_init(struct blob_buf *buf, int id);
void blob_buf_free(struct blob_buf *buf);
/* Makes room for `required` more bytes; false past 16 MiB - 1 or on ENOMEM. */
bool blob_buf_grow(struct blob_buf *buf, int required);

/* Appends an attribute with `payload` zeroed bytes to the open container. */
struct blob_attr *blob_new(struct blob_buf *buf, int id, int payload);
/* Opens a nested attribute; pass the cookie to blob_nest_end. NULL on failure. */
void *blob_nest_start(struct blob_buf *buf, int id);
void blob_nest_end(struct blob_buf *buf, void *cookie);
/* Appends `len` bytes from `ptr`; a NULL `ptr` only reserves them (zeroed) for the caller. */
struct blob_attr *blob_put(struct blob_buf *buf, int id, const void *ptr, unsigned int len);
/* Appends `len` bytes that already form an encoded attribute. */
struct blob_attr *blob_put_raw(struct blob_buf *buf, const void *ptr, unsigned int len);

/* Whether `len` bytes suit a BLOB_ATTR_* type; false for an unknown type (>= BLOB_ATTR_LAST). */
bool blob_check_type(const void *ptr, unsigned int len, int type);
/*
 * Fills data[0..max) with the children of `attr` by id: ids >= max,
 * children whose length field is below the 4-byte header and children
 * failing info[id] are ignored, the last of duplicates wins.
 * Returns the number of distinct ids found.
 */
int blob_parse(struct blob_attr *attr, struct blob_attr **data, const struct blob_attr_info *info, int max);
/* As blob_parse, for an attribute from outside that may be `attr_len` bytes at most. */
int blob_parse_untrusted(struct blob_attr *attr, size_t attr_len, struct blob_attr **data,
                         const struct blob_attr_info *info, int max);
/* malloc'd copy of one attribute (free with free()). */
struct blob_attr *blob_memdup(struct blob_attr *attr);

static inline struct blob_attr *blob_put_string(struct blob_buf *buf, int id, const char *str) {
  return blob_put(buf, id, str, (unsigned int)strlen(str) + 1);
}

static inline struct blob_attr *blob_put_u8(struct blob_buf *buf, int id, uint8_t val) {
  return blob_put(buf, id, &val, sizeof(val));
}

static inline struct blob_attr *blob_put_u16(struct blob_buf *buf, int id, uint16_t val) {
  val = cpu_to_be16(val);
  return blob_put(buf, id, &val, sizeof(val));
}

static inline struct blob_attr *blob_put_u32(struct blob_buf *buf, int id, uint32_t val) {
  val = cpu_to_be32(val);
  return blob_put(buf, id, &val, sizeof(val));
}

static inline struct blob_attr *blob_put_u64(struct blob_buf *buf, int id, uint64_t val) {
  val = cpu_to_be64(val);
  return blob_put(buf, id, &val, sizeof(val));
}

#define blob_put_int8(buf, id, val) blob_put_u8(buf, id, (uint8_t)(val))
#define blob_put_int16(buf, id, val) blob_put_u16(buf, id, (uint16_t)(val))
#define blob_put_int32(buf, id, val) blob_put_u32(buf, id, (uint32_t)(val))
#define blob_put_int64(buf, id, val) blob_put_u64(buf, id, (uint64_t)(val))

/*
 * Walks the children of a payload: `pos` points at each child, `rem` (use
 * size_t) holds the bytes left. The walk stops when fewer than 4 bytes are
 * left or a child's padded length is below 4 or beyond what is left.
 */
#define __blob_for_each_attr(pos, attr, rem)                                                                         \
  for (pos = (struct blob_attr *)(attr);                                                                             \
       rem >= sizeof(struct blob_attr) && blob_pad_len(pos) <= rem && blob_pad_len(pos) >= sizeof(struct blob_attr); \
       rem -= blob_pad_len(pos), pos = blob_next(pos))

/* Children of `attr` (which may be NULL), trusting attr's own length. */
#define blob_for_each_attr(pos, attr, rem)                                                                           \
  for (rem = (attr) ? blob_len(attr) : 0, pos = (struct blob_attr *)((attr) ? blob_data(attr) : NULL);               \
       rem >= sizeof(struct blob_attr) && blob_pad_len(pos) <= rem && blob_pad_len(pos) >= sizeof(struct blob_attr); \
       rem -= blob_pad_len(pos), pos = blob_next(pos))

/*
 * Children of `attr`, which may extend `attr_len` bytes at most. An attribute
 * whose length field claims more than attr_len is not trusted at all: no
 * child is visited.
 */
#define blob_for_each_attr_len(pos, attr, attr_len, rem)                                                             \
  for (rem = ((attr) && (size_t)(attr_len) >= sizeof(struct blob_attr) && blob_raw_len(attr) <= (size_t)(attr_len))  \
                 ? blob_len(attr)                                                                                    \
                 : 0,                                                                                                \
      pos = (struct blob_attr *)((attr) ? blob_data(attr) : NULL);                                                   \
       rem >= sizeof(struct blob_attr) && blob_pad_len(pos) <= rem && blob_pad_len(pos) >= sizeof(struct blob_attr); \
       rem -= blob_pad_len(pos), pos = blob_next(pos))

#endif
