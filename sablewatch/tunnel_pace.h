// Coalesces a storm of up/down edges of one SA between tunnel_set and the
// bus. An edge of an SA (IKE or CHILD, by its unique id) that comes less
// than TUNNEL_PACE_WINDOW_MS after the last edge sent for that SA is held;
// later ones replace it, and when the window has passed the SA's last
// state goes out, or nothing when that is the state last sent. Every other
// edge goes out at once, after whatever is held, so the order of edges
// (a CHILD SA's down before its IKE SA's) holds. A terminate followed by an
// initiate gives a new unique id: its down and its up both go out at once.
// Pure: the caller passes the time and runs the timer.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "tunnel_set.h"

constexpr int TUNNEL_PACE_WINDOW_MS = 200;
// SAs whose last edge is remembered; the longest-quiet one makes room.
constexpr size_t TUNNEL_PACE_SLOTS = 32;

struct tunnel_pace_slot {
  bool used;
  bool child;
  uint32_t uniqueid;
  int64_t sent_ms;  // when its last edge went out
  bool sent_up;     // what that edge said
  bool held;        // an edge waits for the window's end
  bool held_up;
  unsigned long order;  // when it began to wait
  union {
    tunnel_ike ike;
    tunnel_child child;
  } record;  // the held edge's SA
};

struct tunnel_pace {
  tunnel_sink out;
  tunnel_pace_slot slots[TUNNEL_PACE_SLOTS];
  unsigned long next_order;
};

void tunnel_pace_init(tunnel_pace *pace, tunnel_sink out);
void tunnel_pace_ike(tunnel_pace *pace, const tunnel_ike *ike, bool up, int64_t now_ms);
void tunnel_pace_child(tunnel_pace *pace, const tunnel_child *child, bool up, int64_t now_ms);
// When the first held edge is due, or -1 when none is held.
int64_t tunnel_pace_next(const tunnel_pace *pace);
// Sends every held edge that differs from its SA's last one, in order.
void tunnel_pace_flush(tunnel_pace *pace, int64_t now_ms);
