// The "ubus_dio_method" handler: one received SMS, carried out and answered.
#pragma once

#include <libubus.h>

// Positions in dio_method_policy, the request's two string fields.
enum {
  DIO_METHOD_MSG,
  DIO_METHOD_NUMBER,
  DIO_METHOD_POLICY_ROWS,
};

extern const struct blobmsg_policy dio_method_policy[DIO_METHOD_POLICY_ROWS];

// The largest timeout whose interval in milliseconds fits the timer's 32 bits.
constexpr int DIO_TIMEOUT_MAX_S = 4294967;

int handle_dio_method(struct ubus_context *ctx, struct ubus_object *obj, struct ubus_request_data *req,
                      const char *method, struct blob_attr *msg);
