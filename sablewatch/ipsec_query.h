// "status" and "statusall": the ipsec tool started through the shell, its
// standard output collected from the main loop, and the reply deferred until
// the output has ended and the tool has exited, so a slow or hung tool
// stalls neither the other methods nor charon's events. The text and the
// reply are the same as when the call waited for the tool.
#pragma once

#include <libubus.h>
#include <stddef.h>

// Tools running at the same time; a call beyond them is answered with an
// error at once rather than waiting in the loop.
constexpr int IPSEC_QUERY_SLOTS = 8;

// BUS returns the current bus connection (it changes when the bus restarts).
void ipsec_query_init(struct ubus_context *(*bus)());

// Starts COMMAND and defers the request; the text keeps at most CAPACITY - 1
// characters. Returns the handler's status. When the shell cannot be started
// the process ends as before: "popen: <reason>" and exit status 1.
int run_ipsec_query(struct ubus_context *ctx, struct ubus_request_data *req, const char *command,
                    size_t capacity);
