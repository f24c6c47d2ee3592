// SA records out of VICI messages.
#include "vici_tunnels.h"

#include "vici_codec.h"
#include "vici_text.h"

#include <cstring>

namespace {

// UTF-8 and cut before a whole character, as in "sas" and "conns".
void copy_text(char *out, size_t size, vici_bytes value) { vici_text_copy(out, size, value.data, value.len); }

// A decimal id; anything else, or one past 32 bits, reads as 0 (unknown).
uint32_t to_u32(vici_bytes value) {
  if (value.len == 0 || value.len > 10) return 0;
  uint64_t n = 0;
  for (size_t i = 0; i < value.len; ++i) {
    if (value.data[i] < '0' || value.data[i] > '9') return 0;
    n = n * 10 + static_cast<uint64_t>(value.data[i] - '0');
  }
  return n > UINT32_MAX ? 0 : static_cast<uint32_t>(n);
}

void ike_key(tunnel_ike *ike, vici_bytes key, vici_bytes value) {
  if (vici_bytes_equal(key, "uniqueid"))
    ike->uniqueid = to_u32(value);
  else if (vici_bytes_equal(key, "state"))
    copy_text(ike->state, sizeof ike->state, value);
  else if (vici_bytes_equal(key, "remote-host"))
    copy_text(ike->remote_host, sizeof ike->remote_host, value);
}

void child_key(tunnel_child *child, vici_bytes key, vici_bytes value) {
  if (vici_bytes_equal(key, "name"))
    copy_text(child->name, sizeof child->name, value);
  else if (vici_bytes_equal(key, "uniqueid"))
    child->uniqueid = to_u32(value);
  else if (vici_bytes_equal(key, "reqid"))
    child->reqid = to_u32(value);
  else if (vici_bytes_equal(key, "state"))
    copy_text(child->state, sizeof child->state, value);
}

vici_role role_of(vici_bytes name) {
  if (vici_bytes_equal(name, "old")) return VICI_ROLE_OLD;
  if (vici_bytes_equal(name, "new")) return VICI_ROLE_NEW;
  return VICI_ROLE_NONE;
}

struct walk {
  const vici_sa_visitor *visitor;
  tunnel_ike ike;  // the connection's own IKE keys
  bool ike_keys;   // any seen
  bool ike_sent;
  tunnel_ike side_ike;  // ike-rekey's old or new
  vici_role side_role;
  tunnel_child child;
  bool child_sides;  // child-rekey's old/new inside this child section
  vici_role child_role;
  bool in_children;
};

void send_ike(walk *w) {
  if (w->ike_keys && !w->ike_sent) w->visitor->ike(w->visitor->context, &w->ike, VICI_ROLE_NONE);
  w->ike_sent = true;
}

void new_child(walk *w) {
  memset(&w->child, 0, sizeof w->child);
  memcpy(w->child.ike, w->ike.name, sizeof w->child.ike);
  w->child.ike_uniqueid = w->ike.uniqueid;
}

}  // namespace

int vici_tunnels_walk(const uint8_t *message, size_t len, const vici_sa_visitor *visitor, bool *up) {
  vici_cursor cursor;
  vici_element e;
  vici_cursor_init(&cursor, message, len);
  walk w;
  memset(&w, 0, sizeof w);
  w.visitor = visitor;
  *up = false;
  int r;
  while ((r = vici_cursor_next(&cursor, &e)) == 1) {
    switch (e.type) {
      case VICI_KEY_VALUE:
        if (e.depth == 0 && vici_bytes_equal(e.name, "up"))
          *up = vici_bytes_equal(e.value, "yes");
        else if (e.depth == 1) {
          ike_key(&w.ike, e.name, e.value);
          w.ike_keys = true;
        } else if (e.depth == 2 && w.side_role != VICI_ROLE_NONE)
          ike_key(&w.side_ike, e.name, e.value);
        else if (e.depth == 3 && w.in_children)
          child_key(&w.child, e.name, e.value);
        else if (e.depth == 4 && w.in_children && w.child_role != VICI_ROLE_NONE)
          child_key(&w.child, e.name, e.value);
        break;
      case VICI_SECTION_START:
        if (e.depth == 0) {
          memset(&w.ike, 0, sizeof w.ike);
          copy_text(w.ike.name, sizeof w.ike.name, e.name);
          w.ike_keys = w.ike_sent = w.in_children = false;
        } else if (e.depth == 1 && vici_bytes_equal(e.name, "child-sas")) {
          send_ike(&w);
          w.in_children = true;
        } else if (e.depth == 1 && role_of(e.name) != VICI_ROLE_NONE) {
          memset(&w.side_ike, 0, sizeof w.side_ike);
          memcpy(w.side_ike.name, w.ike.name, sizeof w.side_ike.name);
          w.side_role = role_of(e.name);
        } else if (e.depth == 2 && w.in_children) {
          new_child(&w);
          w.child_sides = false;
        } else if (e.depth == 3 && w.in_children && role_of(e.name) != VICI_ROLE_NONE) {
          new_child(&w);
          w.child_role = role_of(e.name);
          w.child_sides = true;
        }
        break;
      case VICI_SECTION_END:
        if (e.depth == 0) {
          send_ike(&w);
        } else if (e.depth == 1 && w.side_role != VICI_ROLE_NONE) {
          visitor->ike(visitor->context, &w.side_ike, w.side_role);
          w.side_role = VICI_ROLE_NONE;
        } else if (e.depth == 1 && w.in_children) {
          w.in_children = false;
        } else if (e.depth == 2 && w.in_children && !w.child_sides) {
          visitor->child(visitor->context, &w.child, VICI_ROLE_NONE);
        } else if (e.depth == 3 && w.in_children && w.child_role != VICI_ROLE_NONE) {
          visitor->child(visitor->context, &w.child, w.child_role);
          w.child_role = VICI_ROLE_NONE;
        }
        break;
      default:
        break;
    }
  }
  return r;
}
