/*
 * Turns edge events on one input line into debounced change callbacks. events_cb drains the queue,
 * stores the line's level in dio_cache and feeds the debounce; a change accepted at once is
 * reported there, a pending one by settle_cb when settle_timer fires. Both then re-arm the timer
 * through arm_settle. The state is file-wide and has no lock, so one line is watched at a time and
 * the calls belong on the loop's thread.
 */
#include "input_watch.h"

#include <libubus.h>

#include <errno.h>
#include <poll.h>
#include <stdio.h>
#include <time.h>

#include "debounce.h"

namespace {

gpiod_line *watched;
input_change_fn changed;
debounce input_debounce;
uloop_fd event_fd;
uloop_timeout settle_timer;

// Asks without waiting (timeout 0), because the event read blocks on an empty queue and would
// stall the main loop.
bool readable(int fd) {
  pollfd p = {fd, POLLIN, 0};
  return poll(&p, 1, 0) == 1 && (p.revents & POLLIN);
}

void report(int previous) {
  if (changed) changed(input_debounce.settled, previous, input_debounce.raw_since);
}

// Waits for the end of the debounce, if one is running.
void arm_settle(uint64_t now) {
  int64_t due = debounce_due(&input_debounce, now);
  if (due < 0)
    uloop_timeout_cancel(&settle_timer);
  else
    uloop_timeout_set(&settle_timer, static_cast<int>(due));
}

void settle_cb(uloop_timeout *) {
  uint64_t now = input_watch_now_ms();
  // Kept from before the expiry, so that report can hand on both the old and the settled value.
  int previous = input_debounce.settled;
  if (debounce_expire(&input_debounce, now)) report(previous);
  arm_settle(now);
  fflush(stdout);
}

void events_cb(uloop_fd *fd, unsigned int) {
  // Empty the queue; the kinds do not matter, the value read after does.
  gpiod_line_event events[16];
  while (readable(fd->fd)) {
    if (gpiod_line_event_read_multiple(watched, events, 16) < 0) {
      perror("Failed to read input events");
      break;
    }
  }
  int value = gpiod_line_get_value(watched);
  // A failed read leaves the cache, the debounce and a timer already running as they were.
  if (value < 0) {
    perror("Failed to read the input");
    return;
  }
  dio_cache.di_value.store(static_cast<uint16_t>(value), std::memory_order_relaxed);
  uint64_t now = input_watch_now_ms();
  int previous = input_debounce.settled;
  if (debounce_seen(&input_debounce, value, now)) report(previous);
  arm_settle(now);
  fflush(stdout);
}

}  // namespace

uint64_t input_watch_now_ms(void) {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<uint64_t>(ts.tv_sec) * 1000u + static_cast<uint64_t>(ts.tv_nsec) / 1000000u;
}

int input_watch_start(gpiod_line *line, uint32_t debounce_ms, int start_value, input_change_fn on_change) {
  // Looked up first: a line not requested for events fails here with nothing changed.
  int fd = gpiod_line_event_get_fd(line);
  if (fd < 0) return -1;
  watched = line;
  changed = on_change;
  debounce_init(&input_debounce, debounce_ms, start_value);
  settle_timer.cb = settle_cb;
  event_fd.fd = fd;
  event_fd.cb = events_cb;
  if (uloop_fd_add(&event_fd, ULOOP_READ) < 0) return -1;
  return 0;
}

void input_watch_set_debounce(uint32_t debounce_ms) {
  input_debounce.hold_ms = debounce_ms;
  if (watched) arm_settle(input_watch_now_ms());
}

bool input_watch_running(void) { return watched != nullptr; }

void input_watch_stop(void) {
  if (!watched) return;
  uloop_fd_delete(&event_fd);
  uloop_timeout_cancel(&settle_timer);
  watched = nullptr;
}
