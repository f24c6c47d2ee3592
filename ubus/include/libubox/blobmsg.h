/*
 * blobmsg: named, typed values on top of blob (the bus's message payloads).
 *
 * A blobmsg attribute is a blob attribute with the extended bit set and the
 * blobmsg type as its id. Its payload starts with a name header:
 *   u16 BE name length (NUL not counted), the name, a NUL, zero padding to a
 *   multiple of 4 (blobmsg_hdrlen), then the value.
 * Values: STRING bytes + NUL; INT8/16/32/64 1/2/4/8 bytes BE; DOUBLE the
 * IEEE-754 bits as u64 BE; TABLE/ARRAY the padded children (array elements
 * have empty names); UNSPEC anything (JSON null is an empty UNSPEC).
 *
 * C API header with plain C declarations, as the router's own: C++ includes
 * it through <libubus.h> or inside extern "C" { }, or fails to link.
 */
#ifndef LIBUBOX_BLOBMSG_H
#define LIBUBOX_BLOBMSG_H

#include <stdarg.h>
#include <stddef.h>
#include <stdint.h>
#include <stdbool.h>
#include <string.h>

#include "blob.h"

#define BLOBMSG_ALIGN 2
#define BLOBMSG_PADDING(len) (((len) + (1 << BLOBMSG_ALIGN) - 1) & ~((1 << BLOBMSG_ALIGN) - 1))

enum blobmsg_type {
  BLOBMSG_TYPE_UNSPEC,
  BLOBMSG_TYPE_ARRAY,
  BLOBMSG_TYPE_TABLE,
  BLOBMSG_TYPE_STRING,
  BLOBMSG_TYPE_INT64,
  BLOBMSG_TYPE_INT32,
  BLOBMSG_TYPE_INT16,
  BLOBMSG_TYPE_INT8,
  BLOBMSG_TYPE_DOUBLE,
  __BLOBMSG_TYPE_LAST,
  BLOBMSG_TYPE_LAST = __BLOBMSG_TYPE_LAST - 1,
  BLOBMSG_TYPE_BOOL = BLOBMSG_TYPE_INT8,
  /* Policy only, never on the wire: matches any integer width. */
  BLOBMSG_CAST_INT64 = __BLOBMSG_TYPE_LAST,
};

struct blobmsg_hdr {
  uint16_t namelen;
  uint8_t name[];
} __packed;

struct blobmsg_policy {
  const char *name;
  enum blobmsg_type type;
};

/* Size of the name header for a name of `namelen` bytes: roundup4(namelen + 3). */
static inline int blobmsg_hdrlen(unsigned int namelen) {
  return BLOBMSG_PADDING(sizeof(struct blobmsg_hdr) + namelen + 1);
}

static inline void blobmsg_clear_name(struct blob_attr *attr) {
  struct blobmsg_hdr *hdr = (struct blobmsg_hdr *)blob_data(attr);

  hdr->name[0] = 0;
}

static inline uint16_t blobmsg_namelen(const struct blobmsg_hdr *hdr) { return be16_to_cpu(hdr->namelen); }

/* The name of an extended attribute (validate it first: see blobmsg_check_attr). */
static inline const char *blobmsg_name(const struct blob_attr *attr) {
  const struct blobmsg_hdr *hdr = (const struct blobmsg_hdr *)blob_data(attr);

  return (const char *)hdr->name;
}

static inline int blobmsg_type(const struct blob_attr *attr) { return (int)blob_id(attr); }

/* The value: past the name header when extended, else the whole payload; NULL for NULL. */
static inline void *blobmsg_data(const struct blob_attr *attr) {
  char *data;

  if (!attr) return NULL;
  data = (char *)blob_data(attr);

  if (blob_is_extended(attr)) data += blobmsg_hdrlen(blobmsg_namelen((const struct blobmsg_hdr *)data));
  return data;
}

/*
 * Length of the value; 0 for NULL, and when a malformed name header claims
 * more than the payload.
 */
static inline size_t blobmsg_data_len(const struct blob_attr *attr) {
  size_t skip, len;

  if (!attr) return 0;
  skip = (size_t)((char *)blobmsg_data(attr) - (char *)blob_data(attr));
  len = blob_len(attr);
  return skip > len ? 0 : len - skip;
}

static inline size_t blobmsg_len(const struct blob_attr *attr) { return blobmsg_data_len(attr); }

/*
 * Validation of one attribute that may extend `len` bytes at most: length
 * field within bounds, name header NUL-terminated and inside the payload
 * (and non-empty if `name`), type <= BLOBMSG_TYPE_LAST, exact integer sizes,
 * STRING NUL-terminated, DOUBLE >= 8 bytes. Children are not checked.
 */
bool blobmsg_check_attr(const struct blob_attr *attr, bool name);
bool blobmsg_check_attr_len(const struct blob_attr *attr, bool name, size_t len);

/*
 * All children of a TABLE/ARRAY `attr` valid (named for TABLE) and of type
 * `type` (BLOBMSG_TYPE_UNSPEC: any). blobmsg_check_array returns the
 * number of children, or -1.
 */
bool blobmsg_check_attr_list(const struct blob_attr *attr, int type);
bool blobmsg_check_attr_list_len(const struct blob_attr *attr, int type, size_t len);
int blobmsg_check_array(const struct blob_attr *attr, int type);
int blobmsg_check_array_len(const struct blob_attr *attr, int type, size_t len);

/*
 * Fills tb[0..policy_len) from the attributes in data/len (the payload of a
 * table, e.g. blob_data(msg), blob_len(msg)). Slots are cleared first.
 * Returns -EINVAL when data is NULL or len is 0 (a call without arguments);
 * -1 at the first attribute that fails validation (slots filled before it
 * stay); otherwise 0. A slot takes the first attribute whose name matches
 * exactly and whose type equals the policy type (UNSPEC: any type,
 * BLOBMSG_CAST_INT64: any integer); mismatches are silently left out.
 */
int blobmsg_parse(const struct blobmsg_policy *policy, int policy_len, struct blob_attr **tb, void *data,
                  unsigned int len);
/*
 * Fills tb[0..policy_len) with the elements of an array payload by
 * position: slot i takes the next element whose type matches policy[i]
 * (UNSPEC: any type, BLOBMSG_CAST_INT64: any integer). An element of
 * another type is skipped unchecked and the same slot waits for a later
 * element; a matching element that fails validation returns -1. The walk
 * ends once every slot is filled. Returns 0, also for an empty payload;
 * -EINVAL only for NULL data with a non-zero len.
 */
int blobmsg_parse_array(const struct blobmsg_policy *policy, int policy_len, struct blob_attr **tb, void *data,
                        unsigned int len);

/* blobmsg_parse / blobmsg_parse_array over the value of a TABLE/ARRAY attribute (may be NULL). */
static inline int blobmsg_parse_attr(const struct blobmsg_policy *policy, int policy_len, struct blob_attr **tb,
                                     struct blob_attr *data) {
  return blobmsg_parse(policy, policy_len, tb, blobmsg_data(data), (unsigned int)blobmsg_data_len(data));
}

static inline int blobmsg_parse_array_attr(const struct blobmsg_policy *policy, int policy_len, struct blob_attr **tb,
                                           struct blob_attr *data) {
  return blobmsg_parse_array(policy, policy_len, tb, blobmsg_data(data), (unsigned int)blobmsg_data_len(data));
}

/* Each returns 0, or -1 if the buffer could not grow. A NULL name is the empty name. */
int blobmsg_add_field(struct blob_buf *buf, int type, const char *name, const void *data, unsigned int len);

static inline int blobmsg_add_double(struct blob_buf *buf, const char *name, double val) {
  uint64_t bits;

  memcpy(&bits, &val, sizeof(bits));
  bits = cpu_to_be64(bits);
  return blobmsg_add_field(buf, BLOBMSG_TYPE_DOUBLE, name, &bits, sizeof(bits));
}

static inline int blobmsg_add_u8(struct blob_buf *buf, const char *name, uint8_t val) {
  return blobmsg_add_field(buf, BLOBMSG_TYPE_INT8, name, &val, sizeof(val));
}

static inline int blobmsg_add_u16(struct blob_buf *buf, const char *name, uint16_t val) {
  val = cpu_to_be16(val);
  return blobmsg_add_field(buf, BLOBMSG_TYPE_INT16, name, &val, sizeof(val));
}

static inline int blobmsg_add_u32(struct blob_buf *buf, const char *name, uint32_t val) {
  val = cpu_to_be32(val);
  return blobmsg_add_field(buf, BLOBMSG_TYPE_INT32, name, &val, sizeof(val));
}

static inline int blobmsg_add_u64(struct blob_buf *buf, const char *name, uint64_t val) {
  val = cpu_to_be64(val);
  return blobmsg_add_field(buf, BLOBMSG_TYPE_INT64, name, &val, sizeof(val));
}

static inline int blobmsg_add_string(struct blob_buf *buf, const char *name, const char *string) {
  return blobmsg_add_field(buf, BLOBMSG_TYPE_STRING, name, string, (unsigned int)strlen(string) + 1);
}

/* Copies one blobmsg attribute (name, type and value) into the open container. */
static inline int blobmsg_add_blob(struct blob_buf *buf, struct blob_attr *attr) {
  return blobmsg_add_field(buf, blobmsg_type(attr), blobmsg_name(attr), blobmsg_data(attr),
                           (unsigned int)blobmsg_data_len(attr));
}

/* Opens a TABLE (or ARRAY); returns the cookie for the close call, NULL on failure. */
void *blobmsg_open_nested(struct blob_buf *buf, const char *name, bool array);

static inline void *blobmsg_open_array(struct blob_buf *buf, const char *name) {
  return blobmsg_open_nested(buf, name, true);
}

static inline void *blobmsg_open_table(struct blob_buf *buf, const char *name) {
  return blobmsg_open_nested(buf, name, false);
}

static inline void blobmsg_close_array(struct blob_buf *buf, void *cookie) { blob_nest_end(buf, cookie); }

static inline void blobmsg_close_table(struct blob_buf *buf, void *cookie) { blob_nest_end(buf, cookie); }

static inline int blobmsg_buf_init(struct blob_buf *buf) { return blob_buf_init(buf, BLOBMSG_TYPE_TABLE); }

/*
 * A STRING whose text is written in place: room for maxlen characters and
 * the terminating NUL (maxlen + 1 bytes) is reserved, the caller writes a
 * NUL-terminated text into it, then blobmsg_add_string_buffer trims the
 * attribute to the text. realloc_string_buffer grows the room to a new
 * maxlen (+ 1), keeping the text. Nothing else may be added in between.
 */
void *blobmsg_alloc_string_buffer(struct blob_buf *buf, const char *name, unsigned int maxlen);
void *blobmsg_realloc_string_buffer(struct blob_buf *buf, unsigned int maxlen);
void blobmsg_add_string_buffer(struct blob_buf *buf);

int blobmsg_vprintf(struct blob_buf *buf, const char *name, const char *format, va_list arg);
int blobmsg_printf(struct blob_buf *buf, const char *name, const char *format, ...)
    __attribute__((format(printf, 3, 4)));

/* Getters: the caller has checked the type (e.g. through blobmsg_parse). */
static inline uint8_t blobmsg_get_u8(struct blob_attr *attr) { return *(const uint8_t *)blobmsg_data(attr); }

static inline bool blobmsg_get_bool(struct blob_attr *attr) { return *(const uint8_t *)blobmsg_data(attr) != 0; }

static inline uint16_t blobmsg_get_u16(struct blob_attr *attr) {
  uint16_t v;

  memcpy(&v, blobmsg_data(attr), sizeof(v));
  return be16_to_cpu(v);
}

static inline uint32_t blobmsg_get_u32(struct blob_attr *attr) {
  uint32_t v;

  memcpy(&v, blobmsg_data(attr), sizeof(v));
  return be32_to_cpu(v);
}

static inline uint64_t blobmsg_get_u64(struct blob_attr *attr) {
  uint64_t v;

  memcpy(&v, blobmsg_data(attr), sizeof(v));
  return be64_to_cpu(v);
}

static inline double blobmsg_get_double(struct blob_attr *attr) {
  uint64_t bits = blobmsg_get_u64(attr);
  double d;

  memcpy(&d, &bits, sizeof(d));
  return d;
}

static inline char *blobmsg_get_string(struct blob_attr *attr) {
  if (!attr) return NULL;
  return (char *)blobmsg_data(attr);
}

/* Any integer width, zero-extended (cast_u64) or sign-extended (cast_s64); 0 otherwise. */
static inline uint64_t blobmsg_cast_u64(struct blob_attr *attr) {
  switch (blobmsg_type(attr)) {
    case BLOBMSG_TYPE_INT8:
      return blobmsg_get_u8(attr);
    case BLOBMSG_TYPE_INT16:
      return blobmsg_get_u16(attr);
    case BLOBMSG_TYPE_INT32:
      return blobmsg_get_u32(attr);
    case BLOBMSG_TYPE_INT64:
      return blobmsg_get_u64(attr);
    default:
      return 0;
  }
}

static inline int64_t blobmsg_cast_s64(struct blob_attr *attr) {
  switch (blobmsg_type(attr)) {
    case BLOBMSG_TYPE_INT8:
      return (int8_t)blobmsg_get_u8(attr);
    case BLOBMSG_TYPE_INT16:
      return (int16_t)blobmsg_get_u16(attr);
    case BLOBMSG_TYPE_INT32:
      return (int32_t)blobmsg_get_u32(attr);
    case BLOBMSG_TYPE_INT64:
      return (int64_t)blobmsg_get_u64(attr);
    default:
      return 0;
  }
}

/* Children of a TABLE/ARRAY attribute (or of a plain container such as a message's DATA). */
#define blobmsg_for_each_attr(pos, attr, rem)                                                                        \
  for (rem = (attr) ? blobmsg_data_len(attr) : 0, pos = (struct blob_attr *)((attr) ? blobmsg_data(attr) : NULL);    \
       rem >= sizeof(struct blob_attr) && blob_pad_len(pos) <= rem && blob_pad_len(pos) >= sizeof(struct blob_attr); \
       rem -= blob_pad_len(pos), pos = blob_next(pos))

/*
 * Children of a TABLE/ARRAY attribute `attr` (may be NULL), with `rem` set by
 * the caller, e.g. to blobmsg_data_len(attr) or less.
 */
#define __blobmsg_for_each_attr(pos, attr, rem)                              \
  for (pos = (struct blob_attr *)blobmsg_data(attr);                         \
       pos && rem >= sizeof(struct blob_attr) && blob_pad_len(pos) <= rem && \
       blob_pad_len(pos) >= sizeof(struct blob_attr);                        \
       rem -= blob_pad_len(pos), pos = blob_next(pos))

#endif
