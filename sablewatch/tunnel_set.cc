// Up/down bookkeeping of IKE and CHILD SAs.
#include "tunnel_set.h"

#include <cstring>
#include <initializer_list>

namespace {

// Exact, case-sensitive comparison; a state not in the list is simply no match.
bool one_of(const char *state, std::initializer_list<const char *> states) {
  for (const char *s : states)
    if (strcmp(state, s) == 0) return true;
  return false;
}

// The used flag has to be tested along with the id, because dropping an SA leaves its old record
// in the slot.
int find_ike(const tunnel_set *set, uint32_t uniqueid) {
  for (size_t i = 0; i < TUNNEL_IKE_MAX; ++i)
    if (set->ike_used[i] && set->ikes[i].uniqueid == uniqueid) return static_cast<int>(i);
  return -1;
}

// Children are unique by their own id; the IKE SA's id moves on an IKE rekey.
int find_child(const tunnel_set *set, uint32_t uniqueid) {
  for (size_t i = 0; i < TUNNEL_CHILD_MAX; ++i)
    if (set->child_used[i] && set->children[i].uniqueid == uniqueid) return static_cast<int>(i);
  return -1;
}

int free_ike(const tunnel_set *set) {
  for (size_t i = 0; i < TUNNEL_IKE_MAX; ++i)
    if (!set->ike_used[i]) return static_cast<int>(i);
  return -1;
}

int free_child(const tunnel_set *set) {
  for (size_t i = 0; i < TUNNEL_CHILD_MAX; ++i)
    if (!set->child_used[i]) return static_cast<int>(i);
  return -1;
}

// Adds an SA that was not known: true when it is now known (and announced).
bool add_ike(tunnel_set *set, const tunnel_ike *ike) {
  int slot = free_ike(set);
  // With the table full the SA is neither stored nor announced, so its later down finds nothing
  // and no down goes out without an up. A later up event or listing tries again.
  if (slot < 0) return false;
  set->ikes[slot] = *ike;
  set->ike_used[slot] = true;
  // Marked as seen at once, so that an SA added in the middle of a re-list isn't dropped at its
  // end.
  set->ike_seen[slot] = true;
  set->sink.ike(set->sink.context, ike, true);
  return true;
}

bool add_child(tunnel_set *set, const tunnel_child *child) {
  int slot = free_child(set);
  if (slot < 0) return false;
  set->children[slot] = *child;
  set->child_used[slot] = true;
  set->child_seen[slot] = true;
  set->sink.child(set->sink.context, child, true);
  return true;
}

// Announces the stored record, with its state replaced when STATE is given; null keeps the last
// known state. The slot is freed before the sink runs, so the sink gets a copy that no longer
// depends on the table.
void drop_ike(tunnel_set *set, size_t slot, const char *state) {
  tunnel_ike gone = set->ikes[slot];
  if (state) {
    // strncpy writes no terminator when the text fills the space, hence the explicit one: at most
    // 23 bytes of the 24 are text.
    strncpy(gone.state, state, sizeof gone.state - 1);
    gone.state[sizeof gone.state - 1] = '\0';
  }
  set->ike_used[slot] = false;
  set->sink.ike(set->sink.context, &gone, false);
}

void drop_child(tunnel_set *set, size_t slot, const char *state) {
  tunnel_child gone = set->children[slot];
  if (state) {
    strncpy(gone.state, state, sizeof gone.state - 1);
    gone.state[sizeof gone.state - 1] = '\0';
  }
  set->child_used[slot] = false;
  set->sink.child(set->sink.context, &gone, false);
}

}  // namespace

void tunnel_set_init(tunnel_set *set, tunnel_sink sink) {
  memset(set, 0, sizeof *set);
  set->sink = sink;
}

bool tunnel_ike_state_up(const char *state) { return one_of(state, {"ESTABLISHED", "REKEYING", "REKEYED"}); }

bool tunnel_child_state_up(const char *state) {
  return one_of(state, {"INSTALLED", "UPDATING", "REKEYING", "REKEYED"});
}

// A known id only has its record refreshed, without an edge, so a repeated up is silent.
void tunnel_set_ike_up(tunnel_set *set, const tunnel_ike *ike) {
  int slot = find_ike(set, ike->uniqueid);
  if (slot >= 0)
    set->ikes[slot] = *ike;
  else
    add_ike(set, ike);
}

void tunnel_set_ike_down(tunnel_set *set, const tunnel_ike *ike) {
  // Its CHILD SAs go down with it, before it. Charon sends their
  // child-updown after the IKE SA's down, before it, or not at all: the
  // child-updown then finds nothing, so each CHILD SA goes down once.
  for (size_t i = 0; i < TUNNEL_CHILD_MAX; ++i)
    if (set->child_used[i] && set->children[i].ike_uniqueid == ike->uniqueid) drop_child(set, i, nullptr);
  // Looked up after the children, which go down even when the IKE SA itself is unknown, for
  // instance because its table was full. The IKE SA's edge carries the state from the event, its
  // children's their last stored one.
  int slot = find_ike(set, ike->uniqueid);
  if (slot >= 0) drop_ike(set, static_cast<size_t>(slot), ike->state);
}

void tunnel_set_child_up(tunnel_set *set, const tunnel_child *child) {
  int slot = find_child(set, child->uniqueid);
  if (slot >= 0)
    set->children[slot] = *child;
  else
    add_child(set, child);
}

void tunnel_set_child_down(tunnel_set *set, const tunnel_child *child) {
  int slot = find_child(set, child->uniqueid);
  if (slot >= 0) drop_child(set, static_cast<size_t>(slot), child->state);
}

// Rewrites the slot in place. When 7 becomes 9, the slot holding 7 takes the new record and
// children pointing at 7 point at 9, so a later down of 9 still finds them.
void tunnel_set_ike_rekey(tunnel_set *set, uint32_t old_uniqueid, const tunnel_ike *fresh) {
  int slot = find_ike(set, old_uniqueid);
  if (slot < 0) {
    // The old SA was never announced, so the new one is treated as a plain up, which does nothing
    // more than refresh it if its id is already known.
    if (tunnel_ike_state_up(fresh->state)) tunnel_set_ike_up(set, fresh);
    return;
  }
  set->ikes[slot] = *fresh;
  // The CHILD SAs move to the new IKE SA.
  for (size_t i = 0; i < TUNNEL_CHILD_MAX; ++i)
    if (set->child_used[i] && set->children[i].ike_uniqueid == old_uniqueid)
      set->children[i].ike_uniqueid = fresh->uniqueid;
}

void tunnel_set_child_rekey(tunnel_set *set, uint32_t old_uniqueid, const tunnel_child *fresh) {
  int slot = find_child(set, old_uniqueid);
  if (slot < 0) {
    if (tunnel_child_state_up(fresh->state)) tunnel_set_child_up(set, fresh);
    return;
  }
  // The whole record is replaced, ike_uniqueid included, so FRESH must carry the id of its current
  // IKE SA: tunnel_set_ike_down finds children by it.
  set->children[slot] = *fresh;
}

// No new state is known here, so a down edge can still carry a state such as "INSTALLED"; the up
// flag is what tells.
void tunnel_set_lost(tunnel_set *set) {
  for (size_t i = 0; i < TUNNEL_CHILD_MAX; ++i)
    if (set->child_used[i]) drop_child(set, i, nullptr);
  for (size_t i = 0; i < TUNNEL_IKE_MAX; ++i)
    if (set->ike_used[i]) drop_ike(set, i, nullptr);
}

// Clears only the marks; the SAs stay known. Without this, marks from the previous listing would
// keep vanished SAs up.
void tunnel_set_relist_begin(tunnel_set *set) {
  memset(set->ike_seen, 0, sizeof set->ike_seen);
  memset(set->child_seen, 0, sizeof set->child_seen);
}

void tunnel_set_listed_ike(tunnel_set *set, const tunnel_ike *ike) {
  // Leaving before the mark is set is what lets tunnel_set_relist_end drop a known SA that is
  // listed in another state; an unknown one is not added.
  if (!tunnel_ike_state_up(ike->state)) return;
  int slot = find_ike(set, ike->uniqueid);
  if (slot >= 0) {
    set->ikes[slot] = *ike;
    set->ike_seen[slot] = true;
  } else {
    add_ike(set, ike);
  }
}

void tunnel_set_listed_child(tunnel_set *set, const tunnel_child *child) {
  if (!tunnel_child_state_up(child->state)) return;
  int slot = find_child(set, child->uniqueid);
  if (slot >= 0) {
    set->children[slot] = *child;
    set->child_seen[slot] = true;
  } else {
    add_child(set, child);
  }
}

// Drops whatever is still unmarked, children first. With 3 and 5 known and 5 and 8 listed, 8 went
// up during the listing, 5 was marked, and 3 goes down here.
void tunnel_set_relist_end(tunnel_set *set) {
  for (size_t i = 0; i < TUNNEL_CHILD_MAX; ++i)
    if (set->child_used[i] && !set->child_seen[i]) drop_child(set, i, nullptr);
  for (size_t i = 0; i < TUNNEL_IKE_MAX; ++i)
    if (set->ike_used[i] && !set->ike_seen[i]) drop_ike(set, i, nullptr);
}

// Counts announced SAs, so those that found no free slot are missing from it.
size_t tunnel_set_ike_count(const tunnel_set *set) {
  size_t n = 0;
  for (bool used : set->ike_used) n += used;
  return n;
}

size_t tunnel_set_child_count(const tunnel_set *set) {
  size_t n = 0;
  for (bool used : set->child_used) n += used;
  return n;
}
