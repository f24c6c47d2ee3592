// VICI wire format: packets (a 4-byte big-endian length, a type byte, a name
// for the named types) and messages (a flat run of section, key/value and
// list elements). Decoding is a pull cursor over the caller's bytes: it never
// allocates, checks every length against the end, bounds the section depth
// and keeps to the message rules charon's own parser applies. Encoding writes
// into a caller's fixed buffer. Errors: -1 with errno (EBADMSG for a malformed
// packet or message, EMSGSIZE for one that does not fit).
#pragma once

#include <stddef.h>
#include <stdint.h>

// Largest packet charon sends or accepts, length prefix not counted.
constexpr size_t VICI_PACKET_MAX = 524288;
constexpr size_t VICI_PREFIX_SIZE = 4;
// Deepest nesting any status message needs is four (child-rekey: connection,
// child-sas, child, old/new); a little room, and nothing deeper is read.
constexpr int VICI_DEPTH_MAX = 8;

enum vici_packet_type : uint8_t {
  VICI_CMD_REQUEST = 0,
  VICI_CMD_RESPONSE = 1,
  VICI_CMD_UNKNOWN = 2,
  VICI_EVENT_REGISTER = 3,
  VICI_EVENT_UNREGISTER = 4,
  VICI_EVENT_CONFIRM = 5,
  VICI_EVENT_UNKNOWN = 6,
  VICI_EVENT = 7,
};

enum vici_element_type : uint8_t {
  VICI_SECTION_START = 1,
  VICI_SECTION_END = 2,
  VICI_KEY_VALUE = 3,
  VICI_LIST_START = 4,
  VICI_LIST_ITEM = 5,
  VICI_LIST_END = 6,
};

// A length-delimited piece of the input; values carry no terminating NUL.
struct vici_bytes {
  const char *data;
  size_t len;
};

bool vici_bytes_equal(vici_bytes bytes, const char *text);

// One packet's body (the bytes after the length prefix), split up.
struct vici_packet {
  uint8_t type;     // vici_packet_type
  vici_bytes name;  // command or event name; empty for unnamed types
  const uint8_t *message;
  size_t message_len;
};

// Length announced by a 4-byte prefix; -1/EMSGSIZE past VICI_PACKET_MAX.
int vici_prefix_length(const uint8_t prefix[VICI_PREFIX_SIZE], size_t *length);

// Whether the received bytes start with a whole packet: 1 with the body's
// length, 0 when more bytes are needed (*body_len set once the prefix is in),
// -1/EMSGSIZE when the prefix announces more than VICI_PACKET_MAX.
int vici_frame_complete(const uint8_t *data, size_t len, size_t *body_len);

// Splits a packet body. Unknown types, an empty body, a name that runs past
// the end or holds bytes outside printable ASCII, and a body on a type that
// carries none are malformed.
int vici_packet_parse(const uint8_t *body, size_t len, vici_packet *packet);

struct vici_element {
  uint8_t type;      // vici_element_type
  vici_bytes name;   // section, key or list name (empty for ends and items)
  vici_bytes value;  // key/value and list item value
  int depth;         // sections open around this element (its own not counted)
};

struct vici_cursor {
  const uint8_t *pos;
  const uint8_t *end;
  int depth;
  bool in_list;
  bool failed;
};

void vici_cursor_init(vici_cursor *cursor, const uint8_t *message, size_t len);
// The next element: 1 with *element filled, 0 at a well-formed end, -1/EBADMSG
// at the first rule broken (and from then on).
int vici_cursor_next(vici_cursor *cursor, vici_element *element);
// Walks a whole message: 0 when it is well-formed.
int vici_message_check(const uint8_t *message, size_t len);

// Finds a root-level key/value; 1 when found, 0 when absent, -1 when malformed.
int vici_message_find(const uint8_t *message, size_t len, const char *key, vici_bytes *value);

// Writes one packet into a fixed buffer: start it, add elements, finish it.
struct vici_writer {
  uint8_t *buf;
  size_t cap;
  size_t len;
  bool overflow;
};

void vici_writer_init(vici_writer *writer, uint8_t *buf, size_t cap, uint8_t type, const char *name);
void vici_writer_key_value(vici_writer *writer, const char *key, const char *value, size_t value_len);
// The whole packet's length (prefix included), or -1/EMSGSIZE when something
// did not fit or a name was too long.
int vici_writer_finish(vici_writer *writer);
