#include "gpio_events.h"

#include <libubus.h>

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <unistd.h>

#include "output_toggle.h"

namespace {

gpio_events_ctx_fn events_ctx;
int handover[2] = {-1, -1};
uloop_fd handover_fd;
blob_buf event_buf;

// One output change in the pipe: three bytes, written and read whole. The
// cause TIMERS_CHANGED instead says that the pending toggles changed.
struct output_change {
  unsigned char value, previous, cause;
};
constexpr unsigned char TIMERS_CHANGED = 0xff;
bool started;
bool muted;

void queue(const output_change &c) {
  // A full pipe (thousands of changes unread) drops the event, never blocks.
  if (write(handover[1], &c, sizeof c) != static_cast<ssize_t>(sizeof c)) puts("Output event dropped");
}

// Seconds until each pending toggle; the daemon's toggles fit the service.
uint32_t pending_s[TIMER_POLL_MAX];

void send_timers(void) {
  ubus_context *ctx = events_ctx && !muted ? events_ctx() : nullptr;
  if (!ctx) return;
  size_t pending = toggles_pending(pending_s, TIMER_POLL_MAX);
  if (blob_buf_init(&event_buf, 0) < 0) return;
  blobmsg_add_u32(&event_buf, "pending", static_cast<uint32_t>(pending));
  blobmsg_add_u32(&event_buf, "revert_in", pending ? pending_s[0] : 0);
  if (ubus_send_event(ctx, "gpio.timer", event_buf.head) != 0) puts("Could not send gpio.timer on the bus");
}

void send_event(const char *name, int value, int previous, const char *cause) {
  ubus_context *ctx = events_ctx && !muted ? events_ctx() : nullptr;
  if (!ctx) return;
  if (blob_buf_init(&event_buf, 0) < 0) return;
  blobmsg_add_u32(&event_buf, "value", static_cast<uint32_t>(value));
  blobmsg_add_u32(&event_buf, "previous", static_cast<uint32_t>(previous));
  if (cause) blobmsg_add_string(&event_buf, "cause", cause);
  if (ubus_send_event(ctx, name, event_buf.head) != 0) printf("Could not send %s on the bus\n", name);
}

void handover_cb(uloop_fd *fd, unsigned int) {
  output_change c;
  while (read(fd->fd, &c, sizeof c) == static_cast<ssize_t>(sizeof c)) {
    if (c.cause == TIMERS_CHANGED)
      send_timers();
    else
      send_event("gpio.output", c.value, c.previous, dio_cause_name(c.cause));
  }
  fflush(stdout);
}

}  // namespace

int gpio_events_start(gpio_events_ctx_fn ctx) {
  if (pipe2(handover, O_CLOEXEC | O_NONBLOCK) < 0) return -1;
  events_ctx = ctx;
  handover_fd.fd = handover[0];
  handover_fd.cb = handover_cb;
  uloop_fd_add(&handover_fd, ULOOP_READ);
  dio_output_changed.store(gpio_events_output_changed, std::memory_order_release);
  toggle_done.store(gpio_events_toggle_done, std::memory_order_release);
  started = true;
  return 0;
}

void gpio_events_mute(bool mute) { muted = mute; }

bool gpio_events_started(void) { return started; }

void gpio_events_stop(void) {
  dio_output_changed.store(nullptr, std::memory_order_release);
  toggle_done.store(nullptr, std::memory_order_release);
  started = false;
  if (handover[0] < 0) return;
  uloop_fd_delete(&handover_fd);
  // The write end stays open: a timer callback that took the hook just
  // before must not write into a descriptor number reused meanwhile. With
  // the read end gone its write fails (EPIPE) and is dropped.
  close(handover[0]);
  handover[0] = -1;
  blob_buf_free(&event_buf);
}

void gpio_events_input(int value, int previous) { send_event("gpio.input", value, previous, nullptr); }

void gpio_events_output_changed(int value, int previous, dio_cause cause) {
  queue({static_cast<unsigned char>(value), static_cast<unsigned char>(previous), static_cast<unsigned char>(cause)});
}

void gpio_events_timers(void) {
  // Through the pipe too, so that it follows the output event of the same
  // change, which the hook queued there.
  if (started) queue({0, 0, TIMERS_CHANGED});
}

void gpio_events_toggle_done(void) { queue({0, 0, TIMERS_CHANGED}); }
