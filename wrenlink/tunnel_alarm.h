// When a watched tunnel's state raises an alarm message. Pure: states and
// the end of a one-shot timeout come in with the monotonic clock (ms).
//
// A connection that has been up since the daemon started and goes down is
// alarmed once it has stayed down for the grace time; an up within it
// cancels the alarm (a restarting IKE daemon sends a down for every SA at
// once, then the ups). Once a down was alarmed, the next up is alarmed too.
// Both then go through the input's alarm policy (alarm_policy.h, "both",
// per connection): one alarm per interval, a flapping tunnel held back and
// the state at the end of the interval sent, nothing when that is what the
// recipients were told last. A connection never seen up raises nothing.
#pragma once

#include <stdint.h>

#include "alarm_policy.h"

struct tunnel_alarm {
  uint64_t grace_ms;
  int known;  // a state has come in
  int up;     // the last one
  int seen_up;
  int grace_running;  // down, and not yet for the grace time
  uint64_t down_at;
  int alarmed_down;  // a down alarm was raised: the next up is one too
  alarm_policy policy;
};

// value 0 is the down text, 1 the up text; changed_at is for %t.
using tunnel_decision = alarm_decision;

void tunnel_alarm_init(tunnel_alarm *t, uint32_t grace_s, uint32_t interval_s);

// New settings (a reload): a running grace and a held alarm keep their times.
void tunnel_alarm_reconfigure(tunnel_alarm *t, uint32_t grace_s, uint32_t interval_s);

// The connection is up or down since changed_at, reported at now.
tunnel_decision tunnel_alarm_state(tunnel_alarm *t, int up, uint64_t changed_at, uint64_t now);

// Milliseconds from now until tunnel_alarm_expire has something to do (0:
// now), or -1 when nothing waits.
int64_t tunnel_alarm_due(const tunnel_alarm *t, uint64_t now);

// The timeout of tunnel_alarm_due has ended: at most one alarm; call again
// while tunnel_alarm_due says 0.
tunnel_decision tunnel_alarm_expire(tunnel_alarm *t, uint64_t now);
