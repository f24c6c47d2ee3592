// Tunnel up/down edges as bus events.
#include "tunnel_events.h"

namespace {

// Shared by both callbacks; each body function starts it afresh, so an event has to be sent before
// the next one is built.
struct blob_buf event_buf;

void send(struct ubus_context *(*bus)(), const char *name)
{
  // Asked for at each send, because a reconnect replaces the context and frees the old one.
  struct ubus_context *ctx = bus();
  if (ctx)
    ubus_send_event(ctx, name, event_buf.head);
}

struct ubus_context *(*events_bus)();

void on_ike(void *, const tunnel_ike *ike, bool up)
{
  tunnel_events_ike_body(&event_buf, ike, up);
  send(events_bus, "ipsec.ike");
}

void on_child(void *, const tunnel_child *child, bool up)
{
  tunnel_events_child_body(&event_buf, child, up);
  send(events_bus, "ipsec.child");
}

} // namespace

void tunnel_events_ike_body(struct blob_buf *buf, const tunnel_ike *ike, bool up)
{
  blob_buf_init(buf, 0);
  blobmsg_add_string(buf, "name", ike->name);
  blobmsg_add_u32(buf, "uniqueid", ike->uniqueid);
  // blobmsg has no separate boolean type: an 8-bit value is what shows as true or false.
  blobmsg_add_u8(buf, "up", up);
  blobmsg_add_string(buf, "state", ike->state);
  blobmsg_add_string(buf, "remote_host", ike->remote_host);
}

void tunnel_events_child_body(struct blob_buf *buf, const tunnel_child *child, bool up)
{
  blob_buf_init(buf, 0);
  blobmsg_add_string(buf, "ike", child->ike);
  blobmsg_add_string(buf, "name", child->name);
  blobmsg_add_u32(buf, "uniqueid", child->uniqueid);
  blobmsg_add_u8(buf, "up", up);
  blobmsg_add_string(buf, "state", child->state);
  blobmsg_add_u32(buf, "reqid", child->reqid);
}

tunnel_sink tunnel_events_sink(struct ubus_context *(*bus)())
{
  // The callbacks ignore their context argument and read this variable, so a later call redirects
  // the sinks handed out earlier too.
  events_bus = bus;
  return tunnel_sink{on_ike, on_child, nullptr};
}
