// Frames for events, subscriptions and monitor, written by hand from the
// protocol's layouts, and a way to see everything a client was sent.
#pragma once

#include <string>
#include <vector>

#include "bus_harness.h"

namespace bustest {

namespace push {

constexpr uint8_t HELLO = 0, STATUS = 1, DATA = 2, PING = 3, LOOKUP = 4, INVOKE = 5, ADD_OBJECT = 6, REMOVE_OBJECT = 7,
                  SUBSCRIBE = 8, UNSUBSCRIBE = 9, NOTIFY = 10, MONITOR = 11;
constexpr uint8_t A_STATUS = 1, A_OBJPATH = 2, A_OBJID = 3, A_METHOD = 4, A_OBJTYPE = 5, A_SIGNATURE = 6, A_DATA = 7,
                  A_TARGET = 8, A_ACTIVE = 9, A_NO_REPLY = 10, A_SUBSCRIBERS = 11, A_USER = 12, A_GROUP = 13;
constexpr uint32_t EVENTS = 1, MONITOR_OBJ = 3;

inline bytes u8_attr(uint8_t id, uint8_t v) { return attr(id, bytes{v}); }

// INVOKE of a system object with a method and a DATA table body.
inline bytes system_call(uint16_t seq, uint32_t obj, const std::string &method, const bytes &data) {
  return frame(INVOKE, seq, obj, cat({attr_u32(A_OBJID, obj), attr_str(A_METHOD, method), attr(A_DATA, data)}));
}
inline bytes register_event(uint16_t seq, uint32_t listener, const std::string &pattern) {
  return system_call(seq, EVENTS, "register",
                     cat({bm_int32("object", static_cast<int32_t>(listener)), bm_string("pattern", pattern)}));
}
inline bytes send_event(uint16_t seq, const std::string &name, const bytes &data) {
  return system_call(seq, EVENTS, "send", cat({bm_string("id", name), bm_table("data", data)}));
}
inline bytes subscribe(uint16_t seq, uint32_t subscriber, uint32_t target, uint8_t type = SUBSCRIBE) {
  return frame(type, seq, 0, cat({attr_u32(A_OBJID, subscriber), attr_u32(A_TARGET, target)}));
}
inline bytes notify(uint16_t seq, uint32_t obj, const std::string &method, const bytes &data, bool no_reply) {
  bytes attrs = cat({attr_u32(A_OBJID, obj), attr_str(A_METHOD, method), attr(A_DATA, data)});
  if (no_reply) attrs = cat({attrs, u8_attr(A_NO_REPLY, 1)});
  return frame(NOTIFY, seq, obj, attrs);
}

// The final status of a request sent by c.
inline int32_t status_of(raw_client &c, const bytes &f) {
  auto replies = c.request(f);
  return replies.empty() ? -1 : replies.back().status();
}

// Everything the bus queued for c before it answers a PING sent now: the
// bus handles a client's messages in order and queues in order.
inline std::vector<msg> sent_so_far(raw_client &c) {
  constexpr uint16_t SEQ = 0x7e7e;
  c.send(frame(PING, SEQ, 0, {}));
  std::vector<msg> out;
  for (;;) {
    msg m = c.expect();
    if (m.raw.empty()) return out;
    if (m.type == DATA && m.seq == SEQ && m.raw.size() == 12) break;
    out.push_back(m);
  }
  msg done = c.expect();
  EXPECT_EQ(done.type, STATUS);
  return out;
}

inline std::string text(const msg &m, uint8_t id) {
  auto p = m.find(id);
  return p ? std::string(p->begin(), std::find(p->begin(), p->end(), 0)) : std::string();
}

// The hex of a u32 as it appears in a frame, for expected bytes.
inline std::string hex32(uint32_t v) {
  bytes b;
  put_be32(b, v);
  return to_hex(b);
}

}  // namespace push
}  // namespace bustest
