// Expiry callback that inverts the digital output once a timed set's timeout
// has passed, and what the daemon learns of the pending toggles.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <atomic>

#include "timer_service.h"

// Inverts the output's current value, prints what it did and removes its own
// timer, all under dio_output_lock, so that a bus "set" comes wholly before or
// wholly after it. A toggle cancelled by such a set before it got the lock
// does nothing and prints nothing (the timer thread frees it). When the
// output cannot be inverted (no line, failed read or write) it prints why and
// still removes a one-shot timer, which could never fire again; a periodic one
// stays and tries again at its next expiry. The argument is unused. Runs on
// the timer thread.
void toggle_output_cb(timer_entry *entry, void *expire_arg);

// Called on the timer thread after a toggle has removed its timer (the set
// of pending toggles changed); null (the default) tells nobody.
using toggle_done_hook = void (*)(void);
extern std::atomic<toggle_done_hook> toggle_done;

// The pending toggles: seconds until each, rounded up, soonest first, in
// seconds[0..max); returns how many are pending.
size_t toggles_pending(uint32_t *seconds, size_t max);
