// Expiry callback that inverts the digital output once a timed set command's
// timeout has passed.
#pragma once

#include "timer_service.h"

// Inverts the output's current value, prints what it did and removes its own
// timer. When the output cannot be inverted (no line, failed read or write) it
// prints why and still removes a one-shot timer, which could never fire again;
// a periodic one stays and tries again at its next expiry. The argument is
// unused. Runs on the timer thread.
void toggle_output_cb(timer_entry *entry, void *expire_arg);
