/*
 * Keeps the last known state of the bus side and notes what has changed since it was published.
 * The take functions read blobmsg replies and events, compare them with the record and set a mark
 * only where a value differs; whoever publishes clears the marks. Missing or mistyped values leave
 * the fixed readings as they were, so a partial message does not erase them. Tunnels enter and
 * leave through the connection list, and the list of SAs only updates tunnels that are listed.
 */
#include "bridge_state.h"

#include <cstdio>
#include <cstring>

#include "json_out.h"

namespace {

// Any blobmsg integer (sablewatch sends u32 or u64 by size), or -1.
long long int_of(struct blob_attr *a) {
  if (!a) return -1;
  switch (blobmsg_type(a)) {
    case BLOBMSG_TYPE_INT8:
      return blobmsg_get_u8(a);
    case BLOBMSG_TYPE_INT16:
      return blobmsg_get_u16(a);
    case BLOBMSG_TYPE_INT32:
      // Reads the unsigned getter's result as signed, so a value sent as -1 comes out as -1, the
      // same as a missing number.
      return static_cast<int32_t>(blobmsg_get_u32(a));
    case BLOBMSG_TYPE_INT64:
      return static_cast<long long>(blobmsg_get_u64(a));
    default:
      return -1;
  }
}

// 0/1 from an integer or a boolean; -1 otherwise.
int flag_of(struct blob_attr *a) {
  long long v = int_of(a);
  return v == 0 || v == 1 ? static_cast<int>(v) : -1;
}

const char *string_of(struct blob_attr *a) {
  return a && blobmsg_type(a) == BLOBMSG_TYPE_STRING ? blobmsg_get_string(a) : nullptr;
}

// Gives null for a null table or a missing name, and the _of readers accept null, so lookups can
// be nested without checks in between.
struct blob_attr *member(struct blob_attr *table, const char *name) {
  if (!table) return nullptr;
  struct blob_attr *cur;
  size_t rem;
  blobmsg_for_each_attr(cur, table, rem) {
    if (strcmp(blobmsg_name(cur), name) == 0) return cur;
  }
  return nullptr;
}

// A negative value means the message did not carry the reading, so the last one stands. An equal
// value sets no mark, which avoids publishing it again.
void set_value(bridge_state *s, int *slot, int value, unsigned item) {
  if (value < 0 || *slot == value) return;
  *slot = value;
  s->dirty |= item;
}

void set_text(bridge_state *s, char *slot, size_t size, const char *value, unsigned item) {
  if (!value || strcmp(slot, value) == 0) return;
  snprintf(slot, size, "%s", value);
  s->dirty |= item;
}

tunnel_state *find_by_name(bridge_state *s, const char *name) {
  for (size_t i = 0; i < s->tunnel_count; ++i)
    if (strcmp(s->tunnels[i].name, name) == 0) return &s->tunnels[i];
  return nullptr;
}

}  // namespace

void bridge_state_init(bridge_state *s) {
  memset(s, 0, sizeof *s);
  // Zero is a real reading for these three, so after the memset they need -1 to stand for unknown.
  s->events = -1;
  s->input = -1;
  s->output = -1;
  s->dirty = ITEM_ALL;
}

// Marks are set even where nothing is known yet; the publishing side skips unknown values and
// keeps their marks.
void bridge_state_mark_all(bridge_state *s) {
  s->dirty = ITEM_ALL;
  for (size_t i = 0; i < s->tunnel_count; ++i) {
    tunnel_state *t = &s->tunnels[i];
    t->dirty_state = t->dirty_attributes = t->dirty_config = true;
  }
}

// Only an explicit 0 in events counts as offline. While it is still unknown (-1), presence alone
// decides.
bool bridge_wrenlink_online(const bridge_state *s) { return s->wrenlink_present && s->events != 0; }

void bridge_state_set_wrenlink(bridge_state *s, bool present) {
  if (s->wrenlink_present == present) return;
  s->wrenlink_present = present;
  // The old reading would not hold for a service that comes back, so it returns to unknown. Input
  // and output keep their last values.
  if (!present) s->events = -1;
  s->dirty |= ITEM_WRENLINK_AVAILABILITY;
}

void bridge_state_set_sablewatch(bridge_state *s, bool present) {
  if (s->sablewatch_present == present) return;
  s->sablewatch_present = present;
  // The tunnels stay in the record, but the list is no longer taken as current, so retained tunnel
  // configs wait for the next one before they are cleared.
  if (!present) s->tunnels_known = false;
  s->dirty |= ITEM_SABLEWATCH_AVAILABILITY;
}

void bridge_state_take_info(bridge_state *s, struct blob_attr *msg) {
  set_value(s, &s->input, flag_of(member(msg, "DI_value")), ITEM_INPUT);
  set_value(s, &s->output, flag_of(member(msg, "DO_value")), ITEM_OUTPUT);
  int events = flag_of(member(msg, "events"));
  if (events >= 0 && events != s->events) {
    s->events = events;
    s->dirty |= ITEM_WRENLINK_AVAILABILITY;
  }
  set_text(s, s->started, sizeof s->started, string_of(member(msg, "started")), ITEM_STARTED);
  // A new version has the three fixed configs published again; no state topic is marked for it.
  set_text(s, s->version, sizeof s->version, string_of(member(msg, "version")),
           ITEM_CONFIG_INPUT | ITEM_CONFIG_OUTPUT | ITEM_CONFIG_STARTED);
}

void bridge_state_take_line_event(bridge_state *s, bool input, struct blob_attr *msg) {
  int value = flag_of(member(msg, "value"));
  if (input)
    set_value(s, &s->input, value, ITEM_INPUT);
  else
    set_value(s, &s->output, value, ITEM_OUTPUT);
}

// Works as mark and sweep: all entries are unlisted, those found in the message are listed again,
// and what remains unlisted is marked for removal. The entries themselves are deleted only after
// their topics have been cleared, through bridge_state_forget_tunnel.
void bridge_state_take_conns(bridge_state *s, struct blob_attr *msg) {
  struct blob_attr *list = member(msg, "conns");
  // Must come before the unlisting. A reply without a proper list would otherwise look as if all
  // the tunnels had been removed.
  if (!list || blobmsg_type(list) != BLOBMSG_TYPE_ARRAY) return;
  for (size_t i = 0; i < s->tunnel_count; ++i) s->tunnels[i].listed = false;
  struct blob_attr *cur;
  size_t rem;
  blobmsg_for_each_attr(cur, list, rem) {
    const char *name = string_of(member(cur, "name"));
    // Overlong names are passed over, not shortened, because later lookups compare the full name.
    if (!name || !*name || strlen(name) > BRIDGE_TUNNEL_NAME_MAX) continue;
    tunnel_state *t = find_by_name(s, name);
    if (!t) {
      // With the table full only new names are skipped; the loop goes on so that known tunnels
      // further down are still listed.
      if (s->tunnel_count == BRIDGE_TUNNELS_MAX) continue;
      t = &s->tunnels[s->tunnel_count++];
      memset(t, 0, sizeof *t);
      snprintf(t->name, sizeof t->name, "%s", name);
      topic_name_map(name, strlen(name), t->topic);
      // Unknown until the first list of SAs, so neither up nor down is published before that.
      t->up = -1;
      t->dirty_config = true;
    }
    // If a tunnel returns before its removal was published, its config mark is still set and the
    // config is simply sent again.
    if (!t->listed) t->listed = true;
  }
  // A tunnel no longer listed: its removal is published (config, state).
  for (size_t i = 0; i < s->tunnel_count; ++i)
    if (!s->tunnels[i].listed) s->tunnels[i].dirty_config = true;
  s->tunnels_known = true;
}

// Works out up or down and a JSON attribute text for each listed tunnel, and marks the two
// separately. A tunnel is up when an SA of its name is ESTABLISHED and has at least one INSTALLED
// child; without an SA it is down.
void bridge_state_take_sas(bridge_state *s, struct blob_attr *msg, const char *time) {
  struct blob_attr *list = member(msg, "sas");
  if (!list || blobmsg_type(list) != BLOBMSG_TYPE_ARRAY) return;
  for (size_t i = 0; i < s->tunnel_count; ++i) {
    tunnel_state *t = &s->tunnels[i];
    if (!t->listed) continue;
    // One connection may have more than one IKE SA (while rekeying): the
    // first that carries an installed child wins, else the first seen.
    struct blob_attr *chosen = nullptr;
    bool chosen_up = false;
    struct blob_attr *cur;
    size_t rem;
    blobmsg_for_each_attr(cur, list, rem) {
      const char *name = string_of(member(cur, "name"));
      if (!name || strcmp(name, t->name) != 0) continue;
      const char *state = string_of(member(cur, "state"));
      bool up = false;
      if (state && strcmp(state, "ESTABLISHED") == 0) {
        struct blob_attr *child;
        size_t crem;
        struct blob_attr *children = member(cur, "children");
        if (children && blobmsg_type(children) == BLOBMSG_TYPE_ARRAY) {
          blobmsg_for_each_attr(child, children, crem) {
            const char *cs = string_of(member(child, "state"));
            if (cs && strcmp(cs, "INSTALLED") == 0) up = true;
          }
        }
      }
      // The first SA is taken provisionally and replaced at most once, by the first one that is
      // up. With an SA without children followed by two that are up, the second of the three is
      // used.
      if (!chosen || (up && !chosen_up)) {
        chosen = cur;
        chosen_up = up;
      }
    }
    char attributes[BRIDGE_ATTRIBUTES_MAX + 1];
    json_out j;
    json_begin(&j, attributes, sizeof attributes);
    json_open(&j, nullptr, '{');
    json_member_string(&j, "name", t->name);
    if (chosen) {
      const char *state = string_of(member(chosen, "state"));
      json_member_string(&j, "state", state ? state : "");
      const char *local = string_of(member(chosen, "local_host"));
      const char *remote = string_of(member(chosen, "remote_host"));
      if (local) json_member_string(&j, "local_host", local);
      if (remote) json_member_string(&j, "remote_host", remote);
      long long established = int_of(member(chosen, "established"));
      // A missing or negative value leaves the member out, so it is not shown as 0 seconds.
      if (established >= 0) json_member_int(&j, "established_seconds", established);
      long long in = 0, out = 0, installed = 0;
      struct blob_attr *children = member(chosen, "children");
      if (children && blobmsg_type(children) == BLOBMSG_TYPE_ARRAY) {
        struct blob_attr *child;
        size_t crem;
        blobmsg_for_each_attr(child, children, crem) {
          const char *cs = string_of(member(child, "state"));
          if (cs && strcmp(cs, "INSTALLED") == 0) ++installed;
          long long b = int_of(member(child, "bytes_in"));
          // A missing counter reads as -1 and must not lower the sum. The bytes of all children
          // are added, installed or not.
          if (b > 0) in += b;
          b = int_of(member(child, "bytes_out"));
          if (b > 0) out += b;
        }
      }
      json_member_int(&j, "children_installed", installed);
      json_member_int(&j, "bytes_in", in);
      json_member_int(&j, "bytes_out", out);
    } else {
      json_member_string(&j, "state", "DOWN");
    }
    // Part of the compared text, so a reading with a new time marks the attributes even if nothing
    // else has changed.
    json_member_string(&j, "read_at", time);
    json_close(&j, '}');
    int up = chosen_up ? 1 : 0;
    // The initial -1 differs from both results, so the first reading is always marked for
    // publishing.
    if (t->up != up) {
      t->up = up;
      t->dirty_state = true;
    }
    // Text that did not fit is dropped and the previous attributes stay; the up or down state
    // above has been updated regardless.
    if (json_done(&j) && strcmp(t->attributes, attributes) != 0) {
      memcpy(t->attributes, attributes, strlen(attributes) + 1);
      t->dirty_attributes = true;
    }
  }
}

// Shifts the later tunnels down by one, so the order is kept but this index now means the next
// tunnel. Pointers into the array taken earlier no longer refer to the same entries.
void bridge_state_forget_tunnel(bridge_state *s, size_t index) {
  if (index >= s->tunnel_count) return;
  memmove(&s->tunnels[index], &s->tunnels[index + 1], (s->tunnel_count - index - 1) * sizeof s->tunnels[0]);
  --s->tunnel_count;
}

// Looks for the mapped topic name, not the connection name, and returns a pointer into the record
// that holds only until a tunnel is forgotten.
struct tunnel_state *bridge_state_find_tunnel(bridge_state *s, const char *topic) {
  for (size_t i = 0; i < s->tunnel_count; ++i)
    if (strcmp(s->tunnels[i].topic, topic) == 0) return &s->tunnels[i];
  return nullptr;
}
