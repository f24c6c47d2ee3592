// Up/down storms of one SA coalesced into its last state.
#include "tunnel_pace.h"

#include <cstring>

namespace {

tunnel_pace_slot *find(tunnel_pace *pace, bool child, uint32_t uniqueid) {
  for (tunnel_pace_slot &s : pace->slots)
    if (s.used && s.child == child && s.uniqueid == uniqueid) return &s;
  return nullptr;
}

void send(tunnel_pace *pace, bool child, const void *record, bool up) {
  if (child)
    pace->out.child(pace->out.context, static_cast<const tunnel_child *>(record), up);
  else
    pace->out.ike(pace->out.context, static_cast<const tunnel_ike *>(record), up);
}

// A slot for an SA not remembered: a free one, else the one quiet longest
// that holds nothing (a held one is sent first when all hold).
tunnel_pace_slot *make_room(tunnel_pace *pace, int64_t now_ms) {
  tunnel_pace_slot *quiet = nullptr;
  for (tunnel_pace_slot &s : pace->slots) {
    if (!s.used) return &s;
    if (!s.held && (!quiet || s.sent_ms < quiet->sent_ms)) quiet = &s;
  }
  if (!quiet) {
    tunnel_pace_flush(pace, now_ms);
    return make_room(pace, now_ms);
  }
  return quiet;
}

void edge(tunnel_pace *pace, bool child, uint32_t uniqueid, const void *record, size_t size, bool up, int64_t now_ms) {
  tunnel_pace_slot *s = find(pace, child, uniqueid);
  if (s && now_ms - s->sent_ms < TUNNEL_PACE_WINDOW_MS) {
    if (!s->held) s->order = pace->next_order++;
    s->held = true;
    s->held_up = up;
    memcpy(&s->record, record, size);
    return;
  }
  // Whatever is held goes first, so that no edge overtakes another.
  tunnel_pace_flush(pace, now_ms);
  if (!s) s = make_room(pace, now_ms);
  s->used = true;
  s->child = child;
  s->uniqueid = uniqueid;
  s->held = false;
  s->sent_ms = now_ms;
  s->sent_up = up;
  send(pace, child, record, up);
}

}  // namespace

void tunnel_pace_init(tunnel_pace *pace, tunnel_sink out) {
  memset(pace, 0, sizeof *pace);
  pace->out = out;
}

void tunnel_pace_ike(tunnel_pace *pace, const tunnel_ike *ike, bool up, int64_t now_ms) {
  edge(pace, false, ike->uniqueid, ike, sizeof *ike, up, now_ms);
}

void tunnel_pace_child(tunnel_pace *pace, const tunnel_child *child, bool up, int64_t now_ms) {
  edge(pace, true, child->uniqueid, child, sizeof *child, up, now_ms);
}

int64_t tunnel_pace_next(const tunnel_pace *pace) {
  int64_t next = -1;
  for (const tunnel_pace_slot &s : pace->slots)
    if (s.used && s.held && (next < 0 || s.sent_ms + TUNNEL_PACE_WINDOW_MS < next))
      next = s.sent_ms + TUNNEL_PACE_WINDOW_MS;
  return next;
}

void tunnel_pace_flush(tunnel_pace *pace, int64_t now_ms) {
  for (;;) {
    tunnel_pace_slot *first = nullptr;
    for (tunnel_pace_slot &s : pace->slots)
      if (s.used && s.held && (!first || s.order < first->order)) first = &s;
    if (!first) return;
    first->held = false;
    if (first->held_up == first->sent_up) continue;  // back where it was: no edge
    // A new window from this edge on.
    first->sent_up = first->held_up;
    first->sent_ms = now_ms;
    send(pace, first->child, &first->record, first->held_up);
  }
}
