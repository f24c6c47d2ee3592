// Hands one received message to wrenlink over the bus, as the router's SMS
// service would: "ubus_dio_obj" "ubus_dio_method" with the strings "msg"
// and "number".
#pragma once

#include <cstddef>

// Connects to the default bus socket, calls and waits up to timeout_ms for
// the acknowledgement. Returns 0 once wrenlink has acknowledged, or -1 with
// the reason in reason (no bus, no wrenlink, refused, no answer in time).
int dio_call(const char *msg, const char *number, int timeout_ms, char *reason, size_t reason_size);
