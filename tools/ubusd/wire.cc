/*
 * Decodes received frames into attribute views and encodes outgoing ones, with integers in
 * big-endian order. On input, body_len_acceptable judges the length found in the frame prefix,
 * parse_body indexes the message attributes, and the blobmsg functions check and split the named
 * values inside a payload. The views point into the caller's buffer and last only as long as it
 * does. On output, frame_builder appends attributes to one growing vector, and finish() fills in
 * the body length last.
 */
#include "wire.h"

#include <algorithm>
#include <cstring>
#include <utility>

namespace ubusd {

uint16_t load_be16(const uint8_t *p) { return static_cast<uint16_t>(p[0] << 8 | p[1]); }

uint32_t load_be32(const uint8_t *p) {
  return static_cast<uint32_t>(p[0]) << 24 | static_cast<uint32_t>(p[1]) << 16 | static_cast<uint32_t>(p[2]) << 8 |
         p[3];
}

void store_be16(uint8_t *p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v >> 8);
  p[1] = static_cast<uint8_t>(v);
}

void store_be32(uint8_t *p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v >> 24);
  p[1] = static_cast<uint8_t>(v >> 16);
  p[2] = static_cast<uint8_t>(v >> 8);
  p[3] = static_cast<uint8_t>(v);
}

msg_header read_header(const uint8_t *frame) {
  return {frame[0], frame[1], load_be16(frame + 2), load_be32(frame + 4)};
}

uint32_t frame_body_len(const uint8_t *frame) { return load_be32(frame + HEADER_LEN) & 0x00ffffffu; }

// The raw length counts the body's own 4-byte header, so 4 means an empty body. The limit applies
// to the padded length: 1048573 pads to 1048576 and still passes.
bool body_len_acceptable(uint32_t raw_len) { return raw_len >= 4 && pad4(raw_len) <= MAX_MSGLEN; }

namespace {

// The type each message attribute must have to be taken at all.
bool attr_type_ok(attr a) {
  // These checks let handlers read a filled slot without looking at its length again: integers
  // have their full width and strings end in a NUL. Ids under default are taken with any length.
  switch (a.id()) {
    case ATTR_STATUS:
    case ATTR_OBJID:
    case ATTR_OBJTYPE:
    case ATTR_TARGET:
      return a.len() == 4;
    case ATTR_OBJPATH:
    case ATTR_METHOD:
    case ATTR_USER:
    case ATTR_GROUP:
      return a.len() >= 1 && a.data()[a.len() - 1] == 0;
    case ATTR_ACTIVE:
    case ATTR_NO_REPLY:
      return a.len() == 1;
    default:
      return true;
  }
}

}  // namespace

attr_table parse_body(const uint8_t *frame, size_t frame_len) {
  attr_table tb{};
  if (frame_len < FRAME_PREFIX_LEN) return tb;
  size_t body = frame_body_len(frame);
  // A body that claims more than the frame holds yields an empty table, not a partial one.
  if (body < 4 || HEADER_LEN + body > frame_len) return tb;
  for_each_attr(frame + FRAME_PREFIX_LEN, body - 4, [&](attr a) {
    // A later duplicate replaces the slot only if it passes the type check; a bad one leaves the
    // earlier value in place.
    if (a.id() < ATTR_COUNT && attr_type_ok(a)) tb[a.id()] = a;
    return true;
  });
  return tb;
}

// Reads 4 bytes unconditionally, so the slot must be filled and its length known to be 4, as
// parse_body ensures for the integer ids.
uint32_t attr_u32(attr a) { return load_be32(a.data()); }

int32_t attr_i32(attr a) { return static_cast<int32_t>(load_be32(a.data())); }

std::string_view attr_string(attr a) {
  const char *s = reinterpret_cast<const char *>(a.data());
  return std::string_view(s, strnlen(s, a.len()));
}

bool blobmsg_attr_valid(attr a, bool need_name) {
  const uint8_t *value = a.data();
  uint32_t value_len = a.len();
  if (a.extended()) {
    if (value_len < 2) return false;
    uint32_t name_len = load_be16(value);
    // The name header is a 2-byte length, the name and a NUL, padded together: for "id" that is 5
    // bytes, padded to 8. It must fit in the value before the NUL behind the name can be read.
    uint32_t hdr_len = pad4(2 + name_len + 1);
    if (hdr_len > value_len) return false;
    if (value[2 + name_len] != 0) return false;
    if (need_name && name_len == 0) return false;
    value += hdr_len;
    value_len -= hdr_len;
  } else if (need_name) {
    return false;
  }
  switch (a.id()) {
    case BLOBMSG_UNSPEC:
    case BLOBMSG_ARRAY:
    // Containers pass without a look at their children, which need checks of their own when
    // walked.
    case BLOBMSG_TABLE:
      return true;
    case BLOBMSG_STRING:
      return value_len >= 1 && value[value_len - 1] == 0;
    case BLOBMSG_INT64:
      return value_len == 8;
    case BLOBMSG_INT32:
      return value_len == 4;
    case BLOBMSG_INT16:
      return value_len == 2;
    case BLOBMSG_INT8:
      return value_len == 1;
    case BLOBMSG_DOUBLE:
      return value_len >= 8;
    default:
      return false;
  }
}

std::string_view blobmsg_name(attr a) {
  if (!a.extended() || a.len() < 2) return {};
  uint32_t name_len = load_be16(a.data());
  if (2 + name_len > a.len()) return {};
  return std::string_view(reinterpret_cast<const char *>(a.data()) + 2, name_len);
}

blob_span blobmsg_value(attr a) {
  if (!a.extended()) return {a.data(), a.len()};
  // Reads the name length without checking that it is there, hence the need for prior validation.
  uint32_t hdr_len = pad4(2 + load_be16(a.data()) + 1);
  if (hdr_len > a.len()) return {};
  return {a.data() + hdr_len, a.len() - hdr_len};
}

void blobmsg_fields(const uint8_t *p, size_t len, const field_spec *specs, attr *out, size_t n) {
  for (size_t i = 0; i < n; i++) out[i] = attr{};
  // for_each_attr stops where the framing breaks; a bad value stops too.
  for_each_attr(p, len, [&](attr a) {
    if (!blobmsg_attr_valid(a, false)) return false;
    if (!a.extended()) return true;
    std::string_view name = blobmsg_name(a);
    for (size_t i = 0; i < n; i++)
      if (!out[i] && specs[i].type == a.id() && name == specs[i].name) out[i] = a;
    return true;
  });
}

namespace {

void put_blobmsg(std::vector<uint8_t> &out, uint8_t type, std::string_view name, const uint8_t *v, size_t n) {
  size_t at = out.size();
  size_t hdr = pad4(static_cast<uint32_t>(2 + name.size() + 1));
  // raw leaves out the trailing padding, though the buffer grows by the padded size. Name "id"
  // with a 6-byte value gives 4 + 8 + 6 = 18, stored in 20 bytes. The zero fill supplies the NUL
  // after the name and the padding.
  size_t raw = 4 + hdr + n;
  out.resize(at + pad4(static_cast<uint32_t>(raw)), 0);
  store_be32(&out[at], 0x80000000u | uint32_t{type} << 24 | static_cast<uint32_t>(raw));
  store_be16(&out[at + 4], static_cast<uint16_t>(name.size()));
  std::copy(name.begin(), name.end(), out.begin() + static_cast<ptrdiff_t>(at + 6));
  std::copy(v, v + n, out.begin() + static_cast<ptrdiff_t>(at + 4 + hdr));
}

}  // namespace

void put_blobmsg_int32(std::vector<uint8_t> &out, std::string_view name, int32_t v) {
  uint8_t b[4];
  store_be32(b, static_cast<uint32_t>(v));
  put_blobmsg(out, BLOBMSG_INT32, name, b, 4);
}

void put_blobmsg_string(std::vector<uint8_t> &out, std::string_view name, std::string_view v) {
  std::vector<uint8_t> text(v.begin(), v.end());
  text.push_back(0);
  put_blobmsg(out, BLOBMSG_STRING, name, text.data(), text.size());
}

frame_builder::frame_builder(uint8_t type, uint16_t seq, uint32_t peer, uint8_t version) {
  buf_.reserve(64);
  // The body header stays zero until finish() writes it.
  buf_.resize(FRAME_PREFIX_LEN);
  buf_[0] = version;
  buf_[1] = type;
  store_be16(&buf_[2], seq);
  store_be32(&buf_[4], peer);
}

void frame_builder::put_bytes(uint8_t id, const uint8_t *p, size_t n) {
  size_t at = buf_.size();
  buf_.resize(at + 4 + pad4(static_cast<uint32_t>(n)), 0);
  // The mask keeps the id out of the top bit, which marks an extended attribute. The length omits
  // padding: one payload byte is recorded as 5 and takes up 8.
  store_be32(&buf_[at], static_cast<uint32_t>(id & 0x7f) << 24 | static_cast<uint32_t>(4 + n));
  if (n) std::memcpy(&buf_[at + 4], p, n);
}

void frame_builder::put_u8(uint8_t id, uint8_t v) { put_bytes(id, &v, 1); }

void frame_builder::put_u32(uint8_t id, uint32_t v) {
  uint8_t b[4];
  store_be32(b, v);
  put_bytes(id, b, 4);
}

void frame_builder::put_string(uint8_t id, std::string_view s) {
  size_t at = buf_.size();
  size_t n = s.size() + 1;
  buf_.resize(at + 4 + pad4(static_cast<uint32_t>(n)), 0);
  store_be32(&buf_[at], static_cast<uint32_t>(id & 0x7f) << 24 | static_cast<uint32_t>(4 + n));
  // The NUL is already there from the zero fill and is counted in n.
  if (!s.empty()) std::memcpy(&buf_[at + 4], s.data(), s.size());
}

size_t frame_builder::open_nested(uint8_t id) {
  size_t at = buf_.size();
  buf_.resize(at + 4, 0);
  buf_[at] = id & 0x7f;
  // The cookie is an offset because later appends may move the buffer.
  return at;
}

void frame_builder::close_nested(size_t cookie) {
  // Everything appended since the cookie becomes the content, so inner attributes must be closed
  // before outer ones. One u32 child gives 4 + 8 = 12.
  uint32_t len = static_cast<uint32_t>(buf_.size() - cookie);
  store_be32(&buf_[cookie], static_cast<uint32_t>(buf_[cookie]) << 24 | len);
}

void frame_builder::put_raw(const uint8_t *p, size_t n) { buf_.insert(buf_.end(), p, p + n); }

std::vector<uint8_t> frame_builder::finish() {
  // The length counts the body header but not the 8-byte frame header: a status frame of 20 bytes
  // records 12. The buffer is then moved out, so the builder is spent.
  store_be32(&buf_[HEADER_LEN], static_cast<uint32_t>(buf_.size() - HEADER_LEN));
  return std::move(buf_);
}

std::vector<uint8_t> make_status(uint16_t seq, uint32_t peer, int32_t status) {
  frame_builder b(MSG_STATUS, seq, peer);
  b.put_u32(ATTR_STATUS, static_cast<uint32_t>(status));
  return b.finish();
}

}  // namespace ubusd
