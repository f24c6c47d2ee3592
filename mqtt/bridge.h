// The bridge between the bus side (bus_link) and the broker (broker_link):
// it owns the state record and the event queue, publishes what the record
// marks whenever the broker has room, and hands commands to the bus side.
#pragma once

#include <cstddef>

#include "bridge_state.h"
#include "mqtt_settings.h"

extern "C" {
#include <libubox/blobmsg.h>
}

void bridge_init(const mqtt_settings *s);
bridge_state *bridge_state_record();
// Publishes whatever is marked, as far as the broker has room.
void bridge_flush();
// A gpio.* or ipsec.* event: one record for `<base>/events`.
void bridge_event(const char *name, struct blob_attr *data);

// The broker side's callbacks.
void bridge_on_connected();
void bridge_on_disconnected();
void bridge_on_message(const char *topic, const void *payload, size_t len, bool retained);
void bridge_on_room();

// The current time as ISO 8601 UTC with milliseconds.
void bridge_now(char *out, size_t size);
// Writes a blobmsg table or array as JSON (depth-bounded).
struct json_out;
void bridge_blob_json(struct json_out *j, struct blob_attr *attr, bool table, int depth);
