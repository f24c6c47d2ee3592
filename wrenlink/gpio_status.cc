/*
 * Answers a bus request with the two cached line values, without reading the hardware. The reply
 * is built in one static buffer that each call sets up and frees again, so calls must not overlap.
 */
#include "gpio_status.h"

#include <cstdio>

#include "dio_lines.h"

static struct blob_buf gpio_status_buf;

int handle_gpio_status(struct ubus_context *ctx, struct ubus_object *, struct ubus_request_data *req, const char *,
                       struct blob_attr *) {
  puts("GPIO UBUS: Received GPIO status request");
  if (blob_buf_init(&gpio_status_buf, 0) < 0) {
    // Nothing may be added to or sent from a buffer that could not be set up.
    puts("GPIO UBUS: blob_buf_init failed");
    fflush(stdout);
    return UBUS_STATUS_NO_MEMORY;
  }
  puts("blob_buf_init successfully");
  // Two separate relaxed loads: the pair is not one snapshot, as either value may change in
  // between.
  int di = dio_cache.di_value.load(std::memory_order_relaxed);
  int do_value = dio_cache.do_value.load(std::memory_order_relaxed);
  blobmsg_add_u32(&gpio_status_buf, "DI_value", (uint32_t)di);
  blobmsg_add_u32(&gpio_status_buf, "DO_value", (uint32_t)do_value);
  printf("GPIO UBUS: Returning DI=%d, DO=%d\n", di, do_value);
  ubus_send_reply(ctx, req, gpio_status_buf.head);
  blob_buf_free(&gpio_status_buf);
  puts("GPIO UBUS: GPIO status request completed");
  fflush(stdout);
  return 0;
}
