// The "gpio" object's "set" method: drives the output from the bus, as an SMS
// command does, but states what the output must be: every pending toggle is
// cancelled, and a timeout arms a new one. Nothing is spooled and nothing
// waits.
//
//   {"value": 0|1|false|true, "timeout": 0..4294967 (optional, 0: no revert)}
//   -> {"DO_value": <read back>, "DI_value": <cached>, "revert_in": <s, while a toggle is pending>}
//
// Bad input (a missing value, a value or timeout of another type or out of
// range, an unknown or repeated key) changes nothing, cancels nothing, is
// logged in one line and answers UBUS_STATUS_INVALID_ARGUMENT. Without an
// output line the answer is UBUS_STATUS_NOT_FOUND, and a set (or the revert's
// timer) that fails UBUS_STATUS_UNKNOWN_ERROR; either way nothing changes and
// the pending toggles stay.
#pragma once

#include <libubus.h>

#include "dio_lines.h"

constexpr unsigned GPIO_SET_TIMEOUT_MAX_S = 4294967;  // the timer's 32-bit milliseconds

enum { GPIO_SET_VALUE, GPIO_SET_TIMEOUT, GPIO_SET_POLICY_ROWS };
// For the method's signature only; the handler reads the message itself.
extern const struct blobmsg_policy gpio_set_policy[GPIO_SET_POLICY_ROWS];

int handle_gpio_set(struct ubus_context *ctx, struct ubus_object *obj, struct ubus_request_data *req,
                    const char *method, struct blob_attr *msg);

// A request's fields once checked.
struct gpio_set_request {
  int value;         // 0 or 1
  unsigned timeout;  // seconds, 0: no revert
};

// What a set did.
struct gpio_set_outcome {
  int status;     // 0, or UBUS_STATUS_UNKNOWN_ERROR when the set or the revert's timer failed
  int read_back;  // the output after the set (-1 when unread)
  int cancelled;  // toggles cancelled
  bool armed;     // a revert is pending
  int error;      // errno of a failure
};

// Carries the request out under dio_output_lock: arms the revert first (it
// cannot run before the lock is let go), sets, and only once the set has
// succeeded cancels every other toggle. A failure cancels only its own revert.
gpio_set_outcome gpio_set_apply(gpiod_line *line, const gpio_set_request &request);
// The same with dio_output_lock already held by the caller.
gpio_set_outcome gpio_set_apply_locked(gpiod_line *line, const gpio_set_request &request);

// Checks a request message (the method's blob). Returns true with *out
// filled, or false after printing the one line that says why.
bool gpio_set_parse(struct blob_attr *msg, gpio_set_request *out);
