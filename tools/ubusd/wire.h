// Bus message framing and blob attribute coding, as ubusd reads and writes
// them. Everything read from a socket goes through these bounds-checked views:
// a client may send any bytes at all.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

namespace ubusd {

// Largest padded body accepted; the 8-byte header is not counted.
constexpr uint32_t MAX_MSGLEN = 1048576;
constexpr size_t HEADER_LEN = 8;
// Header plus the body's own attribute header: what a reader needs first.
constexpr size_t FRAME_PREFIX_LEN = 12;

enum msg_type : uint8_t {
  MSG_HELLO = 0,
  MSG_STATUS = 1,
  MSG_DATA = 2,
  MSG_PING = 3,
  MSG_LOOKUP = 4,
  MSG_INVOKE = 5,
  MSG_ADD_OBJECT = 6,
  MSG_REMOVE_OBJECT = 7,
  MSG_SUBSCRIBE = 8,
  MSG_UNSUBSCRIBE = 9,
  MSG_NOTIFY = 10,
  MSG_MONITOR = 11,
};

enum attr_id : uint8_t {
  ATTR_UNSPEC = 0,
  ATTR_STATUS = 1,
  ATTR_OBJPATH = 2,
  ATTR_OBJID = 3,
  ATTR_METHOD = 4,
  ATTR_OBJTYPE = 5,
  ATTR_SIGNATURE = 6,
  ATTR_DATA = 7,
  ATTR_TARGET = 8,
  ATTR_ACTIVE = 9,
  ATTR_NO_REPLY = 10,
  ATTR_SUBSCRIBERS = 11,
  ATTR_USER = 12,
  ATTR_GROUP = 13,
  ATTR_COUNT = 14,
};

enum status_code : int32_t {
  STATUS_OK = 0,
  STATUS_INVALID_COMMAND = 1,
  STATUS_INVALID_ARGUMENT = 2,
  STATUS_METHOD_NOT_FOUND = 3,
  STATUS_NOT_FOUND = 4,
  STATUS_NO_DATA = 5,
  STATUS_PERMISSION_DENIED = 6,
  STATUS_NOT_SUPPORTED = 8,
  STATUS_UNKNOWN_ERROR = 9,
  STATUS_NO_MEMORY = 11,
};

// blobmsg value types (the id of an extended attribute).
enum blobmsg_type : uint8_t {
  BLOBMSG_UNSPEC = 0,
  BLOBMSG_ARRAY = 1,
  BLOBMSG_TABLE = 2,
  BLOBMSG_STRING = 3,
  BLOBMSG_INT64 = 4,
  BLOBMSG_INT32 = 5,
  BLOBMSG_INT16 = 6,
  BLOBMSG_INT8 = 7,
  BLOBMSG_DOUBLE = 8,
};

constexpr uint32_t pad4(uint32_t n) { return (n + 3u) & ~3u; }

uint16_t load_be16(const uint8_t *p);
uint32_t load_be32(const uint8_t *p);
void store_be16(uint8_t *p, uint16_t v);
void store_be32(uint8_t *p, uint32_t v);

struct msg_header {
  uint8_t version;
  uint8_t type;
  uint16_t seq;
  uint32_t peer;
};

msg_header read_header(const uint8_t *frame);

// Raw length field (24 bits, header included) of the body of a frame whose
// first FRAME_PREFIX_LEN bytes are present.
uint32_t frame_body_len(const uint8_t *frame);

// Whether a frame with this raw body length may be read at all; otherwise
// the connection is dropped.
bool body_len_acceptable(uint32_t raw_len);

// One attribute inside a buffer that has already been bounds-checked: its
// whole raw length (header included) lies within the buffer.
struct attr {
  const uint8_t *head = nullptr;

  explicit operator bool() const { return head != nullptr; }
  uint32_t raw_len() const { return load_be32(head) & 0x00ffffffu; }
  uint8_t id() const { return head[0] & 0x7f; }
  bool extended() const { return (head[0] & 0x80) != 0; }
  const uint8_t *data() const { return head + 4; }
  uint32_t len() const { return raw_len() - 4; }
};

// Walks the attributes packed in [p, p + len): stops when fewer than 4 bytes
// remain or an attribute's length is below 4 or its padded length runs past
// the end. The callback returns false to stop early.
template <typename F>
void for_each_attr(const uint8_t *p, size_t len, F &&f) {
  size_t off = 0;
  while (len - off >= 4) {
    attr a{p + off};
    uint32_t raw = a.raw_len();
    if (raw < 4 || pad4(raw) > len - off) return;
    if (!f(a)) return;
    off += pad4(raw);
  }
}

// The message attributes of one frame, by id; a slot is empty when the
// attribute is absent or fails its type check. A later duplicate wins.
using attr_table = std::array<attr, ATTR_COUNT>;
attr_table parse_body(const uint8_t *frame, size_t frame_len);

uint32_t attr_u32(attr a);
int32_t attr_i32(attr a);
// A string attribute's text, up to its first NUL.
std::string_view attr_string(attr a);

// Whether a is a well-formed blobmsg attribute whose value suits its type;
// with need_name it must also carry a non-empty name.
bool blobmsg_attr_valid(attr a, bool need_name);

// The name of a blobmsg attribute that blobmsg_attr_valid() accepted; empty
// if it has none.
std::string_view blobmsg_name(attr a);

// The value of a blobmsg attribute that blobmsg_attr_valid() accepted: what
// follows its name header.
struct blob_span {
  const uint8_t *data = nullptr;
  size_t len = 0;
};
blob_span blobmsg_value(attr a);

// Fields of a blobmsg table body as a handler's policy finds them: by exact
// name and type; the first of two with the same name wins; reading stops at
// the first attribute that is not valid blobmsg (fields found before it
// stay). out[i] is left empty for a field not found.
struct field_spec {
  const char *name;
  uint8_t type;
};
void blobmsg_fields(const uint8_t *p, size_t len, const field_spec *specs, attr *out, size_t n);

// Appends one named blobmsg attribute to a table body.
void put_blobmsg_int32(std::vector<uint8_t> &out, std::string_view name, int32_t v);
void put_blobmsg_string(std::vector<uint8_t> &out, std::string_view name, std::string_view v);

// Builds one frame: header, body header, then attributes appended in order.
class frame_builder {
 public:
  frame_builder(uint8_t type, uint16_t seq, uint32_t peer, uint8_t version = 0);

  void put_u32(uint8_t id, uint32_t v);
  void put_u8(uint8_t id, uint8_t v);
  void put_string(uint8_t id, std::string_view s);  // adds the NUL
  // An attribute with the given payload bytes as they are.
  void put_bytes(uint8_t id, const uint8_t *p, size_t n);
  // Opens a nested attribute; close_nested() fixes its length.
  size_t open_nested(uint8_t id);
  void close_nested(size_t cookie);
  void put_raw(const uint8_t *p, size_t n);  // already-padded attribute bytes

  std::vector<uint8_t> finish();
  size_t size() const { return buf_.size(); }

 private:
  std::vector<uint8_t> buf_;
};

std::vector<uint8_t> make_status(uint16_t seq, uint32_t peer, int32_t status);

}  // namespace ubusd
