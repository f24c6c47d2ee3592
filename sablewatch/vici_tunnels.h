// Reads the IKE and CHILD SA records that sablewatch's events need out of
// charon's list-sa, ike-updown, child-updown, ike-rekey and child-rekey
// messages, whatever their shape: IKE keys in the connection's section,
// children in "child-sas", rekeys as "old"/"new" pairs.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "tunnel_set.h"

enum vici_role {
  VICI_ROLE_NONE,  // a listed or up/down SA
  VICI_ROLE_OLD,   // the SA a rekey replaced
  VICI_ROLE_NEW,   // the SA that replaced it
};

struct vici_sa_visitor {
  void (*ike)(void *context, const tunnel_ike *ike, vici_role role);
  void (*child)(void *context, const tunnel_child *child, vici_role role);
  void *context;
};

// Calls the visitor for every SA in the message, an IKE SA before its
// children; *up tells whether the root holds up=yes. 0, or -1/EBADMSG (the
// visitor may have been called for SAs before the fault).
int vici_tunnels_walk(const uint8_t *message, size_t len, const vici_sa_visitor *visitor, bool *up);
