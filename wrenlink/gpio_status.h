// The "gpio" object's "status" method: the cached DI and DO values.
#pragma once

#include <libubus.h>

int handle_gpio_status(struct ubus_context *ctx, struct ubus_object *obj, struct ubus_request_data *req,
                       const char *method, struct blob_attr *msg);
