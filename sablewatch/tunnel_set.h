// The IKE and CHILD SAs sablewatch has announced as up, and the up/down
// edges to announce as charon's events and listings arrive. Pure: no bus,
// no socket, no clock; every edge goes to a sink, so the rules (down for
// everything on a lost connection, the difference after a re-list, unique
// ids followed across rekeys) are tested on their own.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "vici_text.h"

// Texts are UTF-8, cut before a whole character (vici_text.h). A name is
// kept whole, as VICI carries it and as "sas" and "conns" show it.
constexpr size_t TUNNEL_NAME_SIZE = VICI_NAME_SIZE;
constexpr size_t TUNNEL_STATE_SIZE = 24;
constexpr size_t TUNNEL_HOST_SIZE = 48;
// Fixed tables: the 100-tunnel bench fits with room to spare. Beyond them an
// SA is still listed by "sas" but gets no events.
constexpr size_t TUNNEL_IKE_MAX = 128;
constexpr size_t TUNNEL_CHILD_MAX = 256;

struct tunnel_ike {
  uint32_t uniqueid;
  char name[TUNNEL_NAME_SIZE];
  char state[TUNNEL_STATE_SIZE];
  char remote_host[TUNNEL_HOST_SIZE];
};

struct tunnel_child {
  uint32_t ike_uniqueid;
  char ike[TUNNEL_NAME_SIZE];
  char name[TUNNEL_NAME_SIZE];
  uint32_t uniqueid;
  uint32_t reqid;
  char state[TUNNEL_STATE_SIZE];
};

struct tunnel_sink {
  void (*ike)(void *context, const tunnel_ike *ike, bool up);
  void (*child)(void *context, const tunnel_child *child, bool up);
  void *context;
};

struct tunnel_set {
  tunnel_ike ikes[TUNNEL_IKE_MAX];
  bool ike_used[TUNNEL_IKE_MAX];
  bool ike_seen[TUNNEL_IKE_MAX];
  tunnel_child children[TUNNEL_CHILD_MAX];
  bool child_used[TUNNEL_CHILD_MAX];
  bool child_seen[TUNNEL_CHILD_MAX];
  tunnel_sink sink;
};

void tunnel_set_init(tunnel_set *set, tunnel_sink sink);

// States in which a listed SA counts as up.
bool tunnel_ike_state_up(const char *state);
bool tunnel_child_state_up(const char *state);

// From charon's up/down events: an edge only for a change. An IKE SA's
// down takes its CHILD SAs down first, so a CHILD SA's down always comes
// before its IKE SA's, once, whatever order charon sends them in.
void tunnel_set_ike_up(tunnel_set *set, const tunnel_ike *ike);
void tunnel_set_ike_down(tunnel_set *set, const tunnel_ike *ike);
void tunnel_set_child_up(tunnel_set *set, const tunnel_child *child);
void tunnel_set_child_down(tunnel_set *set, const tunnel_child *child);

// Rekeys keep an SA up under a new unique id: no edge.
void tunnel_set_ike_rekey(tunnel_set *set, uint32_t old_uniqueid, const tunnel_ike *fresh);
void tunnel_set_child_rekey(tunnel_set *set, uint32_t old_uniqueid, const tunnel_child *fresh);

// The connection to charon is gone: it sends no down events then, so every
// known child and IKE SA goes down here, children first, as charon orders them.
void tunnel_set_lost(tunnel_set *set);

// A full listing: begin, then each listed SA, then end; new up SAs go up at
// once, SAs not listed (or listed but not up) go down at the end.
void tunnel_set_relist_begin(tunnel_set *set);
void tunnel_set_listed_ike(tunnel_set *set, const tunnel_ike *ike);
void tunnel_set_listed_child(tunnel_set *set, const tunnel_child *child);
void tunnel_set_relist_end(tunnel_set *set);

size_t tunnel_set_ike_count(const tunnel_set *set);
size_t tunnel_set_child_count(const tunnel_set *set);
