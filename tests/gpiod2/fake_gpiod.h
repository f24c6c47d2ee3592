// A stand-in for the part of libgpiod 2.x that our layer calls, built against
// 2.x's real gpiod.h so the signatures are checked. It models one chip and
// what the kernel would do with single-line requests (logical values under
// active-low, lines held by others, an input refusing writes), records every
// request's settings, counts live objects, and notices two threads inside one
// request object at once. Every call it answers, failed or not, may change
// errno, as libraries do: callers must keep the errno of a failure themselves.
#pragma once

#include <stdint.h>

#include <string>
#include <vector>

namespace fake_gpiod {

struct line_state {
  // What the last request asked for, kept after its release.
  bool requested = false;
  std::string consumer;
  bool output = false;
  bool active_low = false;
  unsigned requests = 0;

  int phys = 1;                 // level on the pin (pulled high)
  bool held_elsewhere = false;  // requests fail with EBUSY
  int fail_info = 0;            // errno for the line-info read
  int fail_request = 0;         // errno for a request
  int fail_get = 0, fail_set = 0;

  std::string name;    // the line's name, "" for none
  bool edges = false;  // the last request watches both edges
  struct edge {
    bool rising;
    uint64_t ns;
  };
  std::vector<edge> queued;  // events waiting for the requester
};

struct chip_state {
  std::string path = "/dev/gpiochip0";
  bool present = true;
  int fail_open = 0;
  int fail_info = 0;  // errno for the chip-info read
  std::vector<line_state> lines;
};

// A present chip with this many lines, no faults, nothing requested.
void reset(unsigned num_lines);
chip_state &chip();

// The request's event descriptor of the line's live request, -1 when none.
int event_fd(unsigned offset);

// Objects handed out by the fake and not yet freed or closed.
long live_objects();
// Times a request object was entered while another thread was inside it.
long overlapping_uses();

}  // namespace fake_gpiod
