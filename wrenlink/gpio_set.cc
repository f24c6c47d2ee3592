#include "gpio_set.h"

#include <errno.h>
#include <pthread.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>

#include "dio_lines.h"
#include "gpio_events.h"
#include "log_text.h"
#include "output_toggle.h"
#include "timer_service.h"

const struct blobmsg_policy gpio_set_policy[GPIO_SET_POLICY_ROWS] = {
    {.name = "value", .type = BLOBMSG_TYPE_INT32},
    {.name = "timeout", .type = BLOBMSG_TYPE_INT32},
};

static struct blob_buf gpio_set_buf;

// "GPIO UBUS: set refused: <why>", with the key (outside text) escaped.
static void print_refused(const char *why, const char *key) {
  fputs("GPIO UBUS: set refused: ", stdout);
  if (key) {
    fputc('\'', stdout);
    log_put_str(key);
    fputs("' ", stdout);
  }
  puts(why);
}

// An integer of any width as a signed 64-bit value; false for another type.
// A boolean arrives as the 8-bit integer it is on the wire.
static bool read_integer(struct blob_attr *attr, bool bool_allowed, int64_t *out) {
  switch (blobmsg_type(attr)) {
    case BLOBMSG_TYPE_INT8:
      if (!bool_allowed) return false;
      *out = blobmsg_get_u8(attr);
      return true;
    case BLOBMSG_TYPE_INT16:
      *out = static_cast<int16_t>(blobmsg_get_u16(attr));
      return true;
    case BLOBMSG_TYPE_INT32:
      *out = static_cast<int32_t>(blobmsg_get_u32(attr));
      return true;
    case BLOBMSG_TYPE_INT64:
      *out = static_cast<int64_t>(blobmsg_get_u64(attr));
      return true;
    default:
      return false;
  }
}

bool gpio_set_parse(struct blob_attr *msg, gpio_set_request *out) {
  struct blob_attr *value = nullptr, *timeout = nullptr, *cur;
  size_t rem;
  blob_for_each_attr(cur, msg, rem) {
    if (!blobmsg_check_attr(cur, true)) {
      print_refused("malformed message", nullptr);
      return false;
    }
    const char *name = blobmsg_name(cur);
    struct blob_attr **slot = strcmp(name, "value") == 0 ? &value : strcmp(name, "timeout") == 0 ? &timeout : nullptr;
    if (!slot) {
      print_refused("is not a known key", name);
      return false;
    }
    if (*slot) {
      print_refused("is given twice", name);
      return false;
    }
    *slot = cur;
  }
  int64_t number;
  if (!value) {
    print_refused("is missing", "value");
    return false;
  }
  if (!read_integer(value, true, &number) || (number != 0 && number != 1)) {
    print_refused("must be 0, 1, false or true", "value");
    return false;
  }
  out->value = static_cast<int>(number);
  out->timeout = 0;
  if (timeout) {
    if (!read_integer(timeout, false, &number) || number < 0 || number > GPIO_SET_TIMEOUT_MAX_S) {
      printf("GPIO UBUS: set refused: 'timeout' must be an integer from 0 to %u\n", GPIO_SET_TIMEOUT_MAX_S);
      return false;
    }
    out->timeout = static_cast<unsigned>(number);
  }
  return true;
}

gpio_set_outcome gpio_set_apply_locked(gpiod_line *line, const gpio_set_request &request) {
  gpio_set_outcome result = {0, -1, 0, false, 0};
  timer_entry *revert = nullptr;
  if (request.timeout > 0) {
    revert = timer_add(request.timeout * 1000u, toggle_output_cb, 0, nullptr);
    if (!revert) {
      result.status = UBUS_STATUS_UNKNOWN_ERROR;
      result.error = errno;
      return result;
    }
  }
  if (dio_output_set(line, request.value, DIO_CAUSE_BUS) < 0) {
    result.status = UBUS_STATUS_UNKNOWN_ERROR;
    result.error = errno;
    timer_cancel(revert);
    return result;
  }
  result.cancelled = timer_cancel_all(toggle_output_cb, revert);
  result.armed = revert != nullptr;
  result.read_back = gpiod_line_get_value(line);
  return result;
}

gpio_set_outcome gpio_set_apply(gpiod_line *line, const gpio_set_request &request) {
  pthread_mutex_lock(&dio_output_lock);
  gpio_set_outcome result = gpio_set_apply_locked(line, request);
  pthread_mutex_unlock(&dio_output_lock);
  return result;
}

// Seconds until each pending toggle; the daemon's toggles fit the service.
static uint32_t pending_s[TIMER_POLL_MAX];

int handle_gpio_set(struct ubus_context *ctx, struct ubus_object *, struct ubus_request_data *req, const char *,
                    struct blob_attr *msg) {
  gpio_set_request request;
  if (!gpio_set_parse(msg, &request)) {
    fflush(stdout);
    return UBUS_STATUS_INVALID_ARGUMENT;
  }
  gpiod_line *line = dio_lines.do_line.load(std::memory_order_acquire);
  if (!line) {
    puts("GPIO UBUS: set refused: the output line is not available");
    fflush(stdout);
    return UBUS_STATUS_NOT_FOUND;
  }
  gpio_set_outcome done = gpio_set_apply(line, request);
  if (done.status != 0) {
    printf("GPIO UBUS: set DO=%d failed: %s\n", request.value, strerror(done.error));
    fflush(stdout);
    return done.status;
  }
  if (done.cancelled > 0 || done.armed) gpio_events_timers();
  printf("GPIO UBUS: set DO=%d, read back %d, timeout %u s, %d toggle(s) cancelled\n", request.value, done.read_back,
         request.timeout, done.cancelled);

  int do_value = done.read_back >= 0 ? done.read_back : dio_cache.do_value.load(std::memory_order_relaxed);
  size_t pending = toggles_pending(pending_s, TIMER_POLL_MAX);
  if (blob_buf_init(&gpio_set_buf, 0) < 0) {
    puts("GPIO UBUS: blob_buf_init failed");
    fflush(stdout);
    return UBUS_STATUS_NO_MEMORY;
  }
  blobmsg_add_u32(&gpio_set_buf, "DO_value", static_cast<uint32_t>(do_value));
  blobmsg_add_u32(&gpio_set_buf, "DI_value", dio_cache.di_value.load(std::memory_order_relaxed));
  if (pending > 0) blobmsg_add_u32(&gpio_set_buf, "revert_in", pending_s[0]);
  ubus_send_reply(ctx, req, gpio_set_buf.head);
  blob_buf_free(&gpio_set_buf);
  fflush(stdout);
  return 0;
}
