// When each line last changed, how often it has changed since the start, and
// for the output why: what "gpio info" tells. Any thread records a change it
// made or saw; the record is read whole under a small lock of its own.
#pragma once

#include <stdint.h>

// A point in time on both clocks: the monotonic one for ages, the wall clock
// for the reader (1970 on a router whose clock is not set yet).
struct wl_moment {
  uint64_t mono_ms;
  int64_t utc_s;
};

wl_moment wl_moment_now(void);

enum line_which { LINE_INPUT, LINE_OUTPUT };

struct line_change {
  uint32_t changes;  // since the start
  wl_moment at;      // the last change, or the start before any
  int cause;         // the output's dio_cause (dio_lines.h); the start's before any change
};

// Both lines unchanged as of now, with `start_cause` as the output's cause;
// the daemon's start time (line_history_started). Call once before the
// threads start.
void line_history_start(int start_cause);

// One change of the line, now; `cause` is kept for the output.
void line_history_record(line_which which, int cause);

line_change line_history_get(line_which which);

wl_moment line_history_started(void);
