// Debounce of one input: a new value counts only once it has held for the
// hold time. Pure: the caller passes the monotonic clock in milliseconds and
// waits with a one-shot timeout for debounce_due.
#pragma once

#include <stdint.h>

struct debounce {
  uint32_t hold_ms;
  int settled;         // the value that counts, 0 or 1
  int raw;             // the last value seen on the line
  uint64_t raw_since;  // when the line took `raw`
};

// Settled and raw start at start_value (the value read at start-up).
void debounce_init(debounce *d, uint32_t hold_ms, int start_value);

// The line was seen at `value` at time `now` (an edge, or a read after one).
// Returns 1 when this settles a new value at once (hold time 0), else 0.
int debounce_seen(debounce *d, int value, uint64_t now);

// Milliseconds from `now` until a pending value settles (0 when overdue), or
// -1 when nothing is pending.
int64_t debounce_due(const debounce *d, uint64_t now);

// Called when the timeout of debounce_due ends: returns 1 when the pending
// value has now held long enough and became the settled one, else 0.
int debounce_expire(debounce *d, uint64_t now);
