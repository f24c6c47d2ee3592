// blobmsg: named values, their validation and the policy parser.
extern "C" {
#include <libubox/blobmsg.h>
}

#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

namespace {

// The least that must be readable before an attribute's own length field can be looked at.
constexpr size_t header_size = sizeof(struct blob_attr);

// Plain blob type that validates the value of each blobmsg type.
int value_check_type(int type) {
  switch (type) {
    case BLOBMSG_TYPE_STRING:
      return BLOB_ATTR_STRING;
    case BLOBMSG_TYPE_INT64:
      return BLOB_ATTR_INT64;
    case BLOBMSG_TYPE_INT32:
      return BLOB_ATTR_INT32;
    case BLOBMSG_TYPE_INT16:
      return BLOB_ATTR_INT16;
    case BLOBMSG_TYPE_INT8:
      return BLOB_ATTR_INT8;
    case BLOBMSG_TYPE_DOUBLE:
      return BLOB_ATTR_DOUBLE;
    default:
      // Tables, arrays and untyped values end here: they have no plain blob type to be checked
      // against.
      return BLOB_ATTR_UNSPEC;
  }
}

// These are the widths a BLOBMSG_CAST_INT64 policy accepts; doubles and strings do not count.
bool is_integer_type(int type) {
  return type == BLOBMSG_TYPE_INT8 || type == BLOBMSG_TYPE_INT16 || type == BLOBMSG_TYPE_INT32 ||
         type == BLOBMSG_TYPE_INT64;
}

// An extended attribute's name header must fit in the payload and end in NUL.
bool check_name(const struct blob_attr *attr, bool name) {
  // A plain attribute carries no name header, so it passes only where no name is demanded.
  if (!blob_is_extended(attr)) return !name;
  size_t len = blob_len(attr);
  // The fixed part must lie inside the payload before namelen is read from it.
  if (len < sizeof(struct blobmsg_hdr)) return false;
  auto *hdr = static_cast<const struct blobmsg_hdr *>(blob_data(attr));
  uint16_t namelen = blobmsg_namelen(hdr);
  // namelen comes from the message. Testing the whole header against the payload keeps the read of
  // name[namelen] below in bounds.
  if (len < static_cast<size_t>(blobmsg_hdrlen(namelen))) return false;
  // An empty name is refused only where one is required; array elements may have it.
  if (name && !namelen) return false;
  return hdr->name[namelen] == 0;
}

// Opens a new extended attribute with its name header in place; `*data`
// points at the value area of `payload_len` bytes.
struct blob_attr *blobmsg_new(struct blob_buf *buf, int type, const char *name, size_t payload_len, void **data) {
  size_t namelen = name ? strlen(name) : 0;
  // The header stores the length in 16 bits, so a longer name would be cut by the cast below.
  if (namelen > UINT16_MAX) return nullptr;
  size_t hdrlen = static_cast<size_t>(blobmsg_hdrlen(static_cast<unsigned int>(namelen)));
  // payload_len is tested alone first so that adding hdrlen to a huge value cannot wrap round and
  // pass.
  if (payload_len > BLOB_ATTR_LEN_MASK || hdrlen + payload_len > BLOB_ATTR_LEN_MASK) return nullptr;
  struct blob_attr *attr = blob_new(buf, type, static_cast<int>(hdrlen + payload_len));
  if (!attr) return nullptr;
  // The bit is set for unnamed attributes too: they get a header with a zero-length name, and
  // readers need the bit to skip it.
  attr->id_len |= cpu_to_be32(BLOB_ATTR_EXTENDED);
  auto *hdr = static_cast<struct blobmsg_hdr *>(blob_data(attr));
  hdr->namelen = cpu_to_be16(static_cast<uint16_t>(namelen));
  if (namelen) memcpy(hdr->name, name, namelen);
  // blob_new zeroed the rest: the NUL and the header padding.
  if (data) *data = static_cast<char *>(blob_data(attr)) + hdrlen;
  return attr;
}

// Comparing lengths first keeps memcmp inside both names and stops "ab" from matching "abc". The
// caller must rule out a null policy name.
bool name_matches(const struct blobmsg_policy *policy, const struct blobmsg_hdr *hdr) {
  uint16_t namelen = blobmsg_namelen(hdr);
  return strlen(policy->name) == namelen && memcmp(policy->name, hdr->name, namelen) == 0;
}

// An unspecified policy type accepts anything. The cast type accepts any integer width, but the
// attribute is handed over unconverted, so its reader must still look at the real type.
bool type_matches(int policy_type, int type) {
  if (policy_type == BLOBMSG_TYPE_UNSPEC) return true;
  if (policy_type == BLOBMSG_CAST_INT64) return is_integer_type(type);
  return policy_type == type;
}

// Walks the children of a TABLE/ARRAY attribute that may extend `len`
// bytes; returns the count, or -1 on an invalid or mistyped child.
int check_children(const struct blob_attr *attr, int type, size_t len) {
  // No child can be of a type beyond the last, not even in an empty list.
  if (type > BLOBMSG_TYPE_LAST) return -1;
  // The order matters: len must cover a header before blob_raw_len may read one.
  if (len < header_size || blob_raw_len(attr) < header_size || blob_raw_len(attr) > len) return -1;
  if (!check_name(attr, false)) return -1;
  int attr_type = blobmsg_type(attr);
  // Table entries must have a name; array elements may go without.
  bool named;
  if (attr_type == BLOBMSG_TYPE_TABLE)
    named = true;
  else if (attr_type == BLOBMSG_TYPE_ARRAY)
    named = false;
  else
    return -1;

  struct blob_attr *pos;
  // The loop lowers rem as it advances, so each child is checked against what is left of the
  // container.
  size_t rem = blobmsg_data_len(attr);
  int count = 0;
  __blobmsg_for_each_attr(pos, attr, rem) {
    // BLOBMSG_TYPE_UNSPEC as the wanted type allows a mixed list.
    if (type != BLOBMSG_TYPE_UNSPEC && blobmsg_type(pos) != type) return -1;
    if (!blobmsg_check_attr_len(pos, named, rem)) return -1;
    count++;
  }
  // An empty container gives 0, which callers must keep apart from the -1 of an error.
  return count;
}

}  // namespace

extern "C" {

// Checks from the outside in: size, name header, type, then value. Each step makes the next read
// possible, since blobmsg_data finds the value by way of the name header.
bool blobmsg_check_attr_len(const struct blob_attr *attr, bool name, size_t len) {
  if (!attr || len < header_size) return false;
  size_t raw = blob_raw_len(attr);
  if (raw < header_size || raw > len) return false;
  if (!check_name(attr, name)) return false;
  int type = blobmsg_type(attr);
  // Without this an unknown type would fall into the default of value_check_type and be accepted.
  if (type > BLOBMSG_TYPE_LAST) return false;
  int check = value_check_type(type);
  // A table or array passes on its outer shape alone; its children need blobmsg_check_array or a
  // parse of their own.
  if (check == BLOB_ATTR_UNSPEC) return true;
  return blob_check_type(blobmsg_data(attr), static_cast<unsigned int>(blobmsg_data_len(attr)), check);
}

// The limit is read from the attribute itself, so the caller must already know that the buffer
// holds that many bytes. Use the _len form otherwise.
bool blobmsg_check_attr(const struct blob_attr *attr, bool name) {
  if (!attr) return false;
  return blobmsg_check_attr_len(attr, name, blob_raw_len(attr));
}

int blobmsg_check_array_len(const struct blob_attr *attr, int type, size_t len) {
  if (!attr) return -1;
  return check_children(attr, type, len);
}

// As with blobmsg_check_attr, the attribute's claimed length must already be known to fit its
// buffer.
int blobmsg_check_array(const struct blob_attr *attr, int type) {
  if (!attr) return -1;
  return check_children(attr, type, blob_raw_len(attr));
}

bool blobmsg_check_attr_list_len(const struct blob_attr *attr, int type, size_t len) {
  return blobmsg_check_array_len(attr, type, len) >= 0;
}

bool blobmsg_check_attr_list(const struct blob_attr *attr, int type) { return blobmsg_check_array(attr, type) >= 0; }

// Fills tb[i] with the attribute that matches policy[i], or leaves it null. The entries point into
// data and live only as long as it does. One bad attribute fails the parse, but slots filled
// before it stay set.
int blobmsg_parse(const struct blobmsg_policy *policy, int policy_len, struct blob_attr **tb, void *data,
                  unsigned int len) {
  // Cleared before any error return, so tb holds no stale pointers after a failure.
  if (policy_len > 0) memset(tb, 0, sizeof(*tb) * static_cast<size_t>(policy_len));
  if (!data || !len) return -EINVAL;

  struct blob_attr *attr;
  size_t rem = len;
  __blob_for_each_attr(attr, data, rem) {
    if (!blobmsg_check_attr_len(attr, false, rem)) return -1;
    // Without a name header there is nothing to match, and the value would be misread as one.
    if (!blob_is_extended(attr)) continue;
    auto *hdr = static_cast<const struct blobmsg_hdr *>(blob_data(attr));
    int type = blobmsg_type(attr);
    for (int i = 0; i < policy_len; i++) {
      // A filled slot is kept, so of two matching attributes with the same name the first wins.
      // The loop does not stop at a match: one attribute may fill several slots.
      if (!policy[i].name || tb[i]) continue;
      if (!type_matches(policy[i].type, type) || !name_matches(&policy[i], hdr)) continue;
      tb[i] = attr;
    }
  }
  return 0;
}

// Matches by position and type instead of by name. With a policy of string, int32 and the elements
// "a", "b", 5, slot 0 takes "a", "b" is passed over and slot 1 takes 5.
int blobmsg_parse_array(const struct blobmsg_policy *policy, int policy_len, struct blob_attr **tb, void *data,
                        unsigned int len) {
  if (policy_len > 0) memset(tb, 0, sizeof(*tb) * static_cast<size_t>(policy_len));
  // An empty array is a success with all slots null, whereas blobmsg_parse returns -EINVAL for no
  // data.
  if (!len) return 0;
  if (!data) return -EINVAL;

  // Slot i waits for the next element of its type; elements of other
  // types are passed over without being checked.
  struct blob_attr *attr;
  size_t rem = len;
  int i = 0;
  __blob_for_each_attr(attr, data, rem) {
    // Elements after the last slot is filled are ignored.
    if (i >= policy_len) break;
    if (!type_matches(policy[i].type, blobmsg_type(attr))) continue;
    if (!blobmsg_check_attr_len(attr, false, rem)) return -1;
    tb[i++] = attr;
  }
  return 0;
}

// data must not point into buf itself: opening the field can move the buffer before the copy is
// made.
int blobmsg_add_field(struct blob_buf *buf, int type, const char *name, const void *data, unsigned int len) {
  void *dest;
  if (!blobmsg_new(buf, type, name, len, &dest)) return -1;
  // Without data the value is only reserved (zeroed), as blob_put does.
  if (len && data) memcpy(dest, data, len);
  return 0;
}

void *blobmsg_open_nested(struct blob_buf *buf, const char *name, bool array) {
  if (!buf->head) return nullptr;
  // The cookie is the parent's offset, so the parent survives growth.
  void *cookie = reinterpret_cast<void *>(
      static_cast<uintptr_t>(reinterpret_cast<char *>(buf->head) - static_cast<char *>(buf->buf)) + BLOB_COOKIE);
  struct blob_attr *attr = blobmsg_new(buf, array ? BLOBMSG_TYPE_ARRAY : BLOBMSG_TYPE_TABLE, name, 0, nullptr);
  if (!attr) return nullptr;
  // From here on new fields land inside this container, until the caller closes it with the
  // cookie.
  buf->head = attr;
  // BLOB_COOKIE was added so that a parent at offset 0 does not give a null cookie, which means
  // failure.
  return cookie;
}

// First step of a sequence: allocate, write the text, perhaps reallocate, then
// blobmsg_add_string_buffer. Nothing else may be added to buf in between, because the reserved
// attribute lies just past the container's end, where the next field would go.
void *blobmsg_alloc_string_buffer(struct blob_buf *buf, const char *name, unsigned int maxlen) {
  void *data;
  // maxlen characters and the NUL that ends them.
  struct blob_attr *attr = blobmsg_new(buf, BLOBMSG_TYPE_STRING, name, static_cast<size_t>(maxlen) + 1, &data);
  if (!attr) return nullptr;
  // Kept out of the container until blobmsg_add_string_buffer.
  blob_set_raw_len(buf->head, static_cast<unsigned int>(blob_pad_len(buf->head) - blob_pad_len(attr)));
  return data;
}

void *blobmsg_realloc_string_buffer(struct blob_buf *buf, unsigned int maxlen) {
  // The reserved attribute is what follows the shortened container, so this works only between
  // allocation and adding.
  struct blob_attr *attr = blob_next(buf->head);
  // Kept as offsets because growing may move the buffer; text pointers from before the call are
  // then stale.
  size_t offset = static_cast<size_t>(reinterpret_cast<char *>(attr) - static_cast<char *>(buf->buf));
  size_t value_offset = static_cast<size_t>(static_cast<char *>(blobmsg_data(attr)) - reinterpret_cast<char *>(attr));
  // With offset 20, value_offset 12 and maxlen 9, room is 10; 22 is padded to 24 and 44 bytes are
  // required.
  size_t room = static_cast<size_t>(maxlen) + 1;
  // Up to the padding: blobmsg_add_string_buffer zeroes it.
  size_t required = offset + ((value_offset + room + BLOB_ATTR_ALIGN - 1) & ~static_cast<size_t>(BLOB_ATTR_ALIGN - 1));
  // Both failures return before the attribute is changed, so the earlier reservation still stands.
  if (required > BLOB_ATTR_LEN_MASK) return nullptr;
  if (required > static_cast<size_t>(buf->buflen) && !blob_buf_grow(buf, static_cast<int>(required - buf->buflen)))
    return nullptr;
  attr = reinterpret_cast<struct blob_attr *>(static_cast<char *>(buf->buf) + offset);
  blob_set_raw_len(attr, static_cast<unsigned int>(value_offset + room));
  return blobmsg_data(attr);
}

void blobmsg_add_string_buffer(struct blob_buf *buf) {
  struct blob_attr *attr = blob_next(buf->head);
  size_t capacity = blobmsg_data_len(attr);
  auto *text = static_cast<char *>(blobmsg_data(attr));
  // Bounded by the reservation, as the caller may have filled it without a NUL.
  size_t len = strnlen(text, capacity);
  if (len == capacity) {
    // No NUL written: keep the text that fits.
    if (!capacity) return;
    len = capacity - 1;
    text[len] = 0;
  }
  size_t value_offset = static_cast<size_t>(text - reinterpret_cast<char *>(attr));
  // Gives back the unused tail: "hello" in a reservation of 10 keeps 6 bytes, NUL included.
  blob_set_raw_len(attr, static_cast<unsigned int>(value_offset + len + 1));
  blob_fill_pad(attr);
  // Undoes the subtraction made at allocation, now with the final size, and so makes the string
  // part of the container.
  blob_set_raw_len(buf->head, static_cast<unsigned int>(blob_pad_len(buf->head) + blob_pad_len(attr)));
}

int blobmsg_vprintf(struct blob_buf *buf, const char *name, const char *format, va_list arg) {
  va_list copy;
  // The measuring pass uses up its argument list, so it works on a copy and leaves arg for the
  // real one.
  va_copy(copy, arg);
  int len = vsnprintf(nullptr, 0, format, copy);
  va_end(copy);
  if (len < 0) return -1;
  auto *text = static_cast<char *>(blobmsg_alloc_string_buffer(buf, name, static_cast<unsigned int>(len)));
  if (!text) return -1;
  int written = vsnprintf(text, static_cast<size_t>(len) + 1, format, arg);
  blobmsg_add_string_buffer(buf);
  return written;
}

int blobmsg_printf(struct blob_buf *buf, const char *name, const char *format, ...) {
  va_list ap;
  va_start(ap, format);
  int ret = blobmsg_vprintf(buf, name, format, ap);
  va_end(ap);
  return ret;
}

}  // extern "C"
