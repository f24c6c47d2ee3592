// The bridge's one state record: what wrenlink and sablewatch last said
// (kept current by their events, read again whole after every reconnect of
// either side), and which of our topics must be published again. Pure: the
// bus side feeds it decoded replies and events; the MQTT side publishes
// what is marked and clears the marks.
#pragma once

#include <cstddef>

#include "topic_names.h"

extern "C" {
#include <libubox/blobmsg.h>
}

constexpr size_t BRIDGE_TUNNELS_MAX = 32;
constexpr size_t BRIDGE_TUNNEL_NAME_MAX = 127;
constexpr size_t BRIDGE_ATTRIBUTES_MAX = 383;
constexpr size_t BRIDGE_STALE_MAX = 64;
constexpr size_t BRIDGE_TOPIC_MAX = 320;

// Single topics, as bits of bridge_state::dirty.
enum bridge_item : unsigned {
  ITEM_AVAILABILITY = 1u << 0,
  ITEM_WRENLINK_AVAILABILITY = 1u << 1,
  ITEM_SABLEWATCH_AVAILABILITY = 1u << 2,
  ITEM_INPUT = 1u << 3,
  ITEM_OUTPUT = 1u << 4,
  ITEM_STARTED = 1u << 5,
  ITEM_CONFIG_INPUT = 1u << 6,
  ITEM_CONFIG_OUTPUT = 1u << 7,
  ITEM_CONFIG_STARTED = 1u << 8,
  ITEM_ALL = (1u << 9) - 1,
};

struct tunnel_state {
  char name[BRIDGE_TUNNEL_NAME_MAX + 1];       // as charon's configuration has it
  char topic[TOPIC_NAME_MAX + 1];              // its topic-safe form
  int up;                                      // -1 unknown, 0, 1
  char attributes[BRIDGE_ATTRIBUTES_MAX + 1];  // JSON, as of the last sas read
  bool listed;                                 // in the latest conns answer
  bool dirty_state, dirty_attributes, dirty_config;
};

struct bridge_state {
  bool wrenlink_present;    // the "gpio" object is on the bus
  bool sablewatch_present;  // "ipsec-status" is
  int events;               // gpio info's "events": -1 not known, 0, 1
  int input, output;        // -1 not known
  char started[32];         // wrenlink's start, ISO 8601 UTC; "" not known
  char version[32];
  tunnel_state tunnels[BRIDGE_TUNNELS_MAX];
  size_t tunnel_count;
  bool tunnels_known;  // a conns answer came since sablewatch appeared
  unsigned dirty;      // bridge_item bits
  // Discovery configs found retained under our device that we no longer
  // publish: each is cleared with an empty retained message.
  char stale[BRIDGE_STALE_MAX][BRIDGE_TOPIC_MAX + 1];
  size_t stale_count;
};

void bridge_state_init(bridge_state *s);
// Everything published again (after a reconnect, a birth message).
void bridge_state_mark_all(bridge_state *s);
// wrenlink's availability as published: present and its events on.
bool bridge_wrenlink_online(const bridge_state *s);

void bridge_state_set_wrenlink(bridge_state *s, bool present);
void bridge_state_set_sablewatch(bridge_state *s, bool present);
// gpio info's answer (or gpio status's: only the two values).
void bridge_state_take_info(bridge_state *s, struct blob_attr *msg);
// gpio.input / gpio.output event bodies.
void bridge_state_take_line_event(bridge_state *s, bool input, struct blob_attr *msg);
// conns: the list of configured connections. Tunnels no longer listed keep
// their entry, unlisted, until their removal is published.
void bridge_state_take_conns(bridge_state *s, struct blob_attr *msg);
// sas: the up/down state and attributes of each listed tunnel. TIME is the
// reading's time, ISO 8601.
void bridge_state_take_sas(bridge_state *s, struct blob_attr *msg, const char *time);
// Drops a tunnel entry whose removal has been published.
void bridge_state_forget_tunnel(bridge_state *s, size_t index);
struct tunnel_state *bridge_state_find_tunnel(bridge_state *s, const char *topic);
