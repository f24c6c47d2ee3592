// The long-lived VICI connection behind the tunnel events: registered for
// charon's up/down and rekey events, it lists every SA after each connect,
// feeds a tunnel_set, and on losing charon announces everything down and
// tries again with back-off. Silent while charon has never been reached, so
// a system without VICI sees no difference.
#pragma once

#include "tunnel_set.h"

// Registrations and the first listing must be answered within this.
constexpr int VICI_MONITOR_TIMEOUT_MS = 5000;

// PATH is kept (it points into argv). SINK receives the up/down edges.
void vici_monitor_start(const char *path, tunnel_sink sink);
void vici_monitor_stop();
