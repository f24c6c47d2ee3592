// Encoding and bounds-checked decoding of VICI packets and messages.
#include "vici_codec.h"

#include <cerrno>
#include <cstring>

namespace {

// Names go on the wire as printable ASCII only; charon rejects anything else.
bool printable(const char *data, size_t len) {
  for (size_t i = 0; i < len; ++i)
    if (static_cast<unsigned char>(data[i]) < 0x20 || static_cast<unsigned char>(data[i]) > 0x7e) return false;
  return true;
}

// Marks the cursor as failed for good; returning -1 lets the decoder set errno and leave in one
// statement.
int fail(vici_cursor *cursor) {
  cursor->failed = true;
  errno = EBADMSG;
  return -1;
}

// A 1-byte length and that many printable bytes; packet names may not be
// empty, element names may.
bool take_name(vici_cursor *cursor, vici_bytes *name, bool allow_empty = true) {
  if (cursor->pos >= cursor->end) return false;
  // The length byte is consumed before it is checked, so a failed read leaves the cursor moved;
  // callers give up on it then.
  size_t len = *cursor->pos++;
  // The length is compared with the bytes left, so no pointer past the end is formed: with 3 bytes
  // left a length of 3 passes and 4 is refused.
  if ((len == 0 && !allow_empty) || static_cast<size_t>(cursor->end - cursor->pos) < len) return false;
  name->data = reinterpret_cast<const char *>(cursor->pos);
  name->len = len;
  cursor->pos += len;
  return printable(name->data, len);
}

// A 2-byte big-endian length and that many bytes of any kind.
bool take_value(vici_cursor *cursor, vici_bytes *value) {
  if (cursor->end - cursor->pos < 2) return false;
  // High byte first: 0x01 0x02 gives 258.
  size_t len = (size_t{cursor->pos[0]} << 8) | cursor->pos[1];
  cursor->pos += 2;
  if (static_cast<size_t>(cursor->end - cursor->pos) < len) return false;
  value->data = reinterpret_cast<const char *>(cursor->pos);
  value->len = len;
  cursor->pos += len;
  return true;
}

// Both the parser and the writer ask this, so they agree on which types have a name after the type
// byte.
bool named_type(uint8_t type) {
  return type == VICI_CMD_REQUEST || type == VICI_EVENT_REGISTER || type == VICI_EVENT_UNREGISTER || type == VICI_EVENT;
}

// Types that carry a message after their name (or their type byte).
bool has_message(uint8_t type) { return type == VICI_CMD_REQUEST || type == VICI_CMD_RESPONSE || type == VICI_EVENT; }

// Appends all of the data or nothing. The overflow mark sticks, so a later, smaller piece cannot
// land after a gap, and callers need to look only at the end. The subtraction cannot wrap, because
// len never passes cap.
void put(vici_writer *writer, const void *data, size_t len) {
  if (writer->overflow || writer->cap - writer->len < len) {
    writer->overflow = true;
    return;
  }
  memcpy(writer->buf + writer->len, data, len);
  writer->len += len;
}

void put_byte(vici_writer *writer, uint8_t byte) { put(writer, &byte, 1); }

void put_name(vici_writer *writer, const char *name) {
  size_t len = strlen(name);
  // The length has one byte on the wire: a name of 256 characters would be written as length 0.
  if (len == 0 || len > 255 || !printable(name, len)) {
    writer->overflow = true;
    return;
  }
  put_byte(writer, static_cast<uint8_t>(len));
  put(writer, name, len);
}

}  // namespace

// The lengths must match first, since the bytes have no NUL: "list-sa" is not equal to "list-sas".
bool vici_bytes_equal(vici_bytes bytes, const char *text) {
  size_t len = strlen(text);
  return bytes.len == len && memcmp(bytes.data, text, len) == 0;
}

int vici_prefix_length(const uint8_t prefix[VICI_PREFIX_SIZE], size_t *length) {
  // Widened before shifting, as a first byte of 0x80 or more moved up by 24 bits would overflow an
  // int.
  size_t len = (size_t{prefix[0]} << 24) | (size_t{prefix[1]} << 16) | (size_t{prefix[2]} << 8) | prefix[3];
  if (len > VICI_PACKET_MAX) {
    errno = EMSGSIZE;
    return -1;
  }
  *length = len;
  return 0;
}

int vici_packet_parse(const uint8_t *body, size_t len, vici_packet *packet) {
  // VICI_EVENT is the highest type, so one comparison refuses 8 and above.
  if (len == 0 || body[0] > VICI_EVENT) {
    errno = EBADMSG;
    return -1;
  }
  vici_cursor cursor;
  vici_cursor_init(&cursor, body + 1, len - 1);
  packet->type = body[0];
  packet->name = vici_bytes{"", 0};
  if (named_type(packet->type) && !take_name(&cursor, &packet->name, false)) {
    errno = EBADMSG;
    return -1;
  }
  // What is left after the name is the message, still in the caller's buffer: a 20-byte "list-sa"
  // event has 20 - 1 - 1 - 7 = 11 bytes of it. Its elements are not checked here.
  packet->message = cursor.pos;
  packet->message_len = static_cast<size_t>(cursor.end - cursor.pos);
  if (packet->message_len && !has_message(packet->type)) {
    errno = EBADMSG;
    return -1;
  }
  return 0;
}

void vici_cursor_init(vici_cursor *cursor, const uint8_t *message, size_t len) {
  cursor->pos = message;
  cursor->end = message + len;
  cursor->depth = 0;
  cursor->in_list = false;
  cursor->failed = false;
}

int vici_cursor_next(vici_cursor *cursor, vici_element *element) {
  if (cursor->failed) return fail(cursor);
  if (cursor->pos == cursor->end) {
    // Running out of bytes is a proper end only when every section and list is closed; this
    // catches a message cut off between two elements.
    if (cursor->depth != 0 || cursor->in_list) return fail(cursor);
    return 0;
  }
  element->type = *cursor->pos++;
  element->name = vici_bytes{"", 0};
  element->value = vici_bytes{"", 0};
  element->depth = cursor->depth;
  // Inside a list only items and its end may follow.
  if (cursor->in_list && element->type != VICI_LIST_ITEM && element->type != VICI_LIST_END) return fail(cursor);
  switch (element->type) {
    case VICI_SECTION_START:
      // A start seen at depth 7 opens the eighth section; the next one inside it is refused.
      if (cursor->depth >= VICI_DEPTH_MAX || !take_name(cursor, &element->name)) return fail(cursor);
      ++cursor->depth;
      return 1;
    case VICI_SECTION_END:
      if (cursor->depth == 0) return fail(cursor);
      // Counted down first, so a section's end reports the same depth as its start: 0 for a root
      // section, whose keys report 1.
      element->depth = --cursor->depth;
      return 1;
    case VICI_KEY_VALUE:
      if (!take_name(cursor, &element->name) || !take_value(cursor, &element->value)) return fail(cursor);
      return 1;
    case VICI_LIST_START:
      if (!take_name(cursor, &element->name)) return fail(cursor);
      // A flag is enough, as the check before the switch refuses a list within a list.
      cursor->in_list = true;
      return 1;
    case VICI_LIST_ITEM:
      if (!cursor->in_list || !take_value(cursor, &element->value)) return fail(cursor);
      return 1;
    case VICI_LIST_END:
      if (!cursor->in_list) return fail(cursor);
      cursor->in_list = false;
      return 1;
    default:
      return fail(cursor);
  }
}

int vici_message_check(const uint8_t *message, size_t len) {
  vici_cursor cursor;
  vici_element element;
  vici_cursor_init(&cursor, message, len);
  int r;
  // Ends for any input, because each successful step consumes at least the type byte.
  while ((r = vici_cursor_next(&cursor, &element)) == 1) {}
  return r;
}

int vici_message_find(const uint8_t *message, size_t len, const char *key, vici_bytes *value) {
  vici_cursor cursor;
  vici_element element;
  vici_cursor_init(&cursor, message, len);
  int found = 0;
  int r;
  // Goes on to the end after a match, so a message broken further on still gives -1. Of duplicate
  // keys the first counts.
  while ((r = vici_cursor_next(&cursor, &element)) == 1) {
    if (!found && element.type == VICI_KEY_VALUE && element.depth == 0 && vici_bytes_equal(element.name, key)) {
      *value = element.value;
      found = 1;
    }
  }
  return r < 0 ? -1 : found;
}

void vici_writer_init(vici_writer *writer, uint8_t *buf, size_t cap, uint8_t type, const char *name) {
  writer->buf = buf;
  writer->cap = cap;
  writer->len = 0;
  writer->overflow = false;
  // Holds the place of the length, which is known only once the packet is finished.
  static const uint8_t no_length[VICI_PREFIX_SIZE] = {0, 0, 0, 0};
  put(writer, no_length, sizeof no_length);
  put_byte(writer, type);
  if (named_type(type)) put_name(writer, name);
}

void vici_writer_key_value(vici_writer *writer, const char *key, const char *value, size_t value_len) {
  // Tested before anything is written: 65536 would be cut to 0 by the two length bytes.
  if (value_len > 0xffff) {
    writer->overflow = true;
    return;
  }
  put_byte(writer, VICI_KEY_VALUE);
  put_name(writer, key);
  put_byte(writer, static_cast<uint8_t>(value_len >> 8));
  put_byte(writer, static_cast<uint8_t>(value_len));
  put(writer, value, value_len);
}

int vici_writer_finish(vici_writer *writer) {
  // The overflow test must come first: if not even the prefix fitted, len is below 4 and the
  // subtraction would wrap.
  if (writer->overflow || writer->len - VICI_PREFIX_SIZE > VICI_PACKET_MAX) {
    errno = EMSGSIZE;
    return -1;
  }
  size_t body = writer->len - VICI_PREFIX_SIZE;
  writer->buf[0] = static_cast<uint8_t>(body >> 24);
  writer->buf[1] = static_cast<uint8_t>(body >> 16);
  writer->buf[2] = static_cast<uint8_t>(body >> 8);
  writer->buf[3] = static_cast<uint8_t>(body);
  return static_cast<int>(writer->len);
}

int vici_frame_complete(const uint8_t *data, size_t len, size_t *body_len) {
  if (len < VICI_PREFIX_SIZE) return 0;
  size_t body;
  if (vici_prefix_length(data, &body) < 0) return -1;
  *body_len = body;
  // Bytes beyond the body belong to the next packet and do no harm: for a body of 12, 15 bytes
  // give 0, while 16 or more give 1.
  return len - VICI_PREFIX_SIZE >= body ? 1 : 0;
}
