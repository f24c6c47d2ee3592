// The "gpio" object's "info" method: everything a page or a bridge shows, in
// one answer, made at its start and after every reconnect: both values, the
// chip and the lines, their last changes, the pending toggles, the SMS mode,
// whether events are on, the alarm settings (never the numbers, the texts or
// the password), the settings' state and the daemon's version and start.
#pragma once

#include <libubus.h>
#include <stdint.h>

int handle_gpio_info(struct ubus_context *ctx, struct ubus_object *obj, struct ubus_request_data *req,
                     const char *method, struct blob_attr *msg);

// "YYYY-MM-DDTHH:MM:SSZ" of seconds since the epoch, into out (21 bytes).
void gpio_info_utc_text(int64_t utc_s, char out[21]);
