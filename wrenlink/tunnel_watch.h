// Tunnel alarms by SMS: the watched connections' IKE and CHILD SAs from the
// tunnel service's bus events (ipsec.ike, ipsec.child), and its "conns" and
// "sas" read without blocking the loop at start, after each reload, when
// "ipsec-status" appears on the bus and after the daemon's own bus
// reconnect. A connection is down when its IKE SA is down or one of its
// configured children is not installed; tunnel_alarm.h decides when that is
// texted, alarm_sender.h sends it (slot 1 + the connection's place).
#pragma once

#include <stddef.h>

#include "settings_file.h"

struct ubus_context;

// Takes the watched names (or "all") and the texts from the settings (kept
// by pointer, read at send time). Nothing happens until a bus connection.
void tunnel_watch_configure(const wrenlink_settings *settings);

// A bus connection is there (at start, after a reconnect): listen to the
// events and read the lists. Call after the daemon's objects are registered.
void tunnel_watch_connected(ubus_context *ctx);

// The connection is about to be freed: requests on it are dropped.
void tunnel_watch_disconnected(void);

void tunnel_watch_stop(void);

// The watched connections by name (for "all", those the lists named):
// writes up to max pointers, returns how many there are.
size_t tunnel_watch_names(const char **names, size_t max);
