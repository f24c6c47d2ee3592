// The watched input in the main loop: its edge-event descriptor as a
// uloop_fd, every queued event read and then the line's value (a bouncing
// contact can fill the kernel's queue of 16, and the value is what counts),
// the cache updated at once, the debounce's end waited for with a one-shot
// timeout. No thread and no periodic timer.
#pragma once

#include <stdint.h>

#include "dio_lines.h"

// A debounced change; changed_ms is when the line took the value, on the
// monotonic clock (input_watch_now_ms).
using input_change_fn = void (*)(int value, int previous, uint64_t changed_ms);

// Starts watching `line` (requested for edges), with start_value as the
// settled value. -1 with errno when the line has no event descriptor.
int input_watch_start(gpiod_line *line, uint32_t debounce_ms, int start_value, input_change_fn on_change);
void input_watch_stop(void);

// A new debounce time (a reload); a value pending settles by the new one.
void input_watch_set_debounce(uint32_t debounce_ms);

bool input_watch_running(void);

// The monotonic clock in milliseconds.
uint64_t input_watch_now_ms(void);
