// Tunnel up/down edges as bus events, a storm of one SA's coalesced.
#include "tunnel_events.h"

#include "tunnel_pace.h"

#include <time.h>

namespace {

// Shared by both kinds of event. Each body starts by resetting it, so an event has to be sent
// before the next one is built.
struct blob_buf event_buf;

// The bus is asked for at send time, since a held edge can go out after the connection it arrived
// under was replaced.
void send(struct ubus_context *(*bus)(), const char *name) {
  struct ubus_context *ctx = bus();
  if (ctx) ubus_send_event(ctx, name, event_buf.head);
}

struct ubus_context *(*events_bus)();

// Output end of the pace: runs for edges it lets through, while paced_ike takes in the raw ones.
void on_ike(void *, const tunnel_ike *ike, bool up) {
  tunnel_events_ike_body(&event_buf, ike, up);
  send(events_bus, "ipsec.ike");
}

void on_child(void *, const tunnel_child *child, bool up) {
  tunnel_events_child_body(&event_buf, child, up);
  send(events_bus, "ipsec.child");
}

tunnel_pace pace;

// Monotonic, so setting the wall clock can't stretch or cut a window. 5 s and 250000000 ns give
// 5250.
int64_t now_ms() {
  struct timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return static_cast<int64_t>(t.tv_sec) * 1000 + t.tv_nsec / 1000000;
}

void pace_timer_cb(struct uloop_timeout *);
struct uloop_timeout pace_timer = {.cb = pace_timer_cb};

// The timer runs while an edge is held, until its window ends.
void arm() {
  int64_t next = tunnel_pace_next(&pace);
  if (next < 0) {
    uloop_timeout_cancel(&pace_timer);
    return;
  }
  // An edge sent at 1000 makes a held one due at 1200; at 1150 the timer gets 50. A deadline
  // already past gives 0, so the flush runs from the loop at once.
  int64_t wait = next - now_ms();
  uloop_timeout_set(&pace_timer, wait > 0 ? static_cast<int>(wait) : 0);
}

// The flush empties every held slot, not just the one due, so arm() then finds nothing and cancels
// the timer.
void pace_timer_cb(struct uloop_timeout *) {
  tunnel_pace_flush(&pace, now_ms());
  arm();
}

void paced_ike(void *, const tunnel_ike *ike, bool up) {
  tunnel_pace_ike(&pace, ike, up, now_ms());
  arm();
}

void paced_child(void *, const tunnel_child *child, bool up) {
  tunnel_pace_child(&pace, child, up, now_ms());
  arm();
}

}  // namespace

void tunnel_events_ike_body(struct blob_buf *buf, const tunnel_ike *ike, bool up) {
  blob_buf_init(buf, 0);
  blobmsg_add_string(buf, "name", ike->name);
  blobmsg_add_u32(buf, "uniqueid", ike->uniqueid);
  blobmsg_add_u8(buf, "up", up);
  blobmsg_add_string(buf, "state", ike->state);
  blobmsg_add_string(buf, "remote_host", ike->remote_host);
}

void tunnel_events_child_body(struct blob_buf *buf, const tunnel_child *child, bool up) {
  blob_buf_init(buf, 0);
  blobmsg_add_string(buf, "ike", child->ike);
  blobmsg_add_string(buf, "name", child->name);
  blobmsg_add_u32(buf, "uniqueid", child->uniqueid);
  blobmsg_add_u8(buf, "up", up);
  blobmsg_add_string(buf, "state", child->state);
  blobmsg_add_u32(buf, "reqid", child->reqid);
}

tunnel_sink tunnel_events_sink(struct ubus_context *(*bus)()) {
  events_bus = bus;
  // There is one pace and one bus getter for the process: a second call would replace both and
  // forget held edges.
  tunnel_pace_init(&pace, tunnel_sink{on_ike, on_child, nullptr});
  return tunnel_sink{paced_ike, paced_child, nullptr};
}
