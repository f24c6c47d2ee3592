// sablewatch's VICI reader over any bytes, as received from charon's socket:
// the stream is cut into packets by the framing, each packet split, and each
// message walked by the codec, translated into blobmsg by the status rule
// and read for SA records by the event side, with charon's shapes (list-sa
// and list-conn sections, up/down and rekey events).
// Besides the sanitizers it checks that the readers agree: a message the
// codec accepts is accepted by the translation and the SA walk too, one it
// refuses is refused by both, a translated message formats as JSON, and the
// framing never hands out a packet longer than the limit or past the input;
// and that every text it builds (the translated strings, the SA records the
// events are made of) is valid UTF-8 within its field, whatever the bytes.
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <initializer_list>

extern "C" {
#include <libubox/blobmsg_json.h>
}

#include "utf8.h"
#include "vici_blobmsg.h"
#include "vici_codec.h"
#include "vici_tunnels.h"

namespace {

void check(bool ok, const char *what) {
  if (!ok) {
    fprintf(stderr, "fuzz_vici: %s\n", what);
    abort();
  }
}

volatile uint32_t sink;

bool valid_utf8(const char *text, size_t len) {
  for (size_t at = 0; at < len;) {
    uint32_t code_point;
    size_t n = utf8_decode(reinterpret_cast<const unsigned char *>(text + at), len - at, &code_point);
    if (n == 0 || code_point == 0) return false;
    at += n;
  }
  return true;
}

bool valid_text(const char *text) { return valid_utf8(text, strlen(text)); }

// Every string of a translated reply: UTF-8 without NUL up to its end.
void check_strings(const blob_attr *attr) {
  const blob_attr *pos;
  size_t rem;
  blobmsg_for_each_attr(pos, attr, rem) {
    if (blobmsg_type(pos) == BLOBMSG_TYPE_STRING)
      check(valid_utf8(static_cast<const char *>(blobmsg_data(pos)), blobmsg_data_len(pos) - 1),
            "translated string is not UTF-8");
    else if (blobmsg_type(pos) == BLOBMSG_TYPE_TABLE || blobmsg_type(pos) == BLOBMSG_TYPE_ARRAY)
      check_strings(pos);
  }
}

void seen_ike(void *, const tunnel_ike *ike, vici_role role) {
  check(ike->name[TUNNEL_NAME_SIZE - 1] == '\0' && ike->state[TUNNEL_STATE_SIZE - 1] == '\0' &&
            ike->remote_host[TUNNEL_HOST_SIZE - 1] == '\0',
        "IKE record text not terminated");
  check(valid_text(ike->name) && valid_text(ike->state) && valid_text(ike->remote_host),
        "IKE record text is not UTF-8");
  sink = ike->uniqueid + static_cast<uint32_t>(role);
}

void seen_child(void *, const tunnel_child *child, vici_role role) {
  check(child->name[TUNNEL_NAME_SIZE - 1] == '\0' && child->ike[TUNNEL_NAME_SIZE - 1] == '\0' &&
            child->state[TUNNEL_STATE_SIZE - 1] == '\0',
        "child record text not terminated");
  check(valid_text(child->name) && valid_text(child->ike) && valid_text(child->state),
        "child record text is not UTF-8");
  sink = child->uniqueid + child->reqid + static_cast<uint32_t>(role);
}

blob_buf buf;

void read_message(const uint8_t *message, size_t len) {
  int codec = vici_message_check(message, len);
  check(codec == 0 || codec == -1, "codec result");

  for (vici_blobmsg_kind kind : {VICI_BLOBMSG_SA, VICI_BLOBMSG_CONN}) {
    blob_buf_init(&buf, 0);
    void *array = blobmsg_open_array(&buf, "sas");
    int r = vici_blobmsg_add_sections(&buf, message, len, kind);
    check(r == codec, "translation and codec disagree");
    blobmsg_close_array(&buf, array);
    if (r == 0) {
      check_strings(buf.head);
      char *json = blobmsg_format_json(buf.head, true);
      check(json != nullptr, "translated message does not format");
      free(json);
    }
  }
  blob_buf_init(&buf, 0);
  check(vici_blobmsg_add_flat(&buf, message, len) == codec, "flat translation and codec disagree");
  if (codec == 0) check_strings(buf.head);

  vici_sa_visitor visitor = {seen_ike, seen_child, nullptr};
  bool up;
  check(vici_tunnels_walk(message, len, &visitor, &up) == codec, "SA walk and codec disagree");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  size_t at = 0;
  for (;;) {
    size_t body = 0;
    int r = vici_frame_complete(data + at, size - at, &body);
    if (r <= 0) break;
    check(body <= VICI_PACKET_MAX && body <= size - at - VICI_PREFIX_SIZE, "framing past the input");
    vici_packet packet;
    if (vici_packet_parse(data + at + VICI_PREFIX_SIZE, body, &packet) == 0) {
      check(packet.message + packet.message_len == data + at + VICI_PREFIX_SIZE + body, "message end");
      read_message(packet.message, packet.message_len);
    }
    at += VICI_PREFIX_SIZE + body;
  }
  // The whole input as one message too: most inputs have no valid framing.
  read_message(data, size);
  return 0;
}
