// The bus side of the tunnel events: "ipsec.ike" and "ipsec.child" with flat
// tables, sent with ubus_send_event on the current bus connection, a storm
// of one SA's edges coalesced on the way (tunnel_pace.h).
#pragma once

#include <libubus.h>

#include "tunnel_set.h"

// BUS returns the current connection (null while the bus is away: the edge
// is then dropped, as nobody could be listening).
tunnel_sink tunnel_events_sink(struct ubus_context *(*bus)());

// The event bodies, apart so that they are tested without a bus.
void tunnel_events_ike_body(struct blob_buf *buf, const tunnel_ike *ike, bool up);
void tunnel_events_child_body(struct blob_buf *buf, const tunnel_child *child, bool up);
