// "status" and "statusall": the ipsec tool started through the shell, its
// standard output collected from the main loop, and the reply deferred until
// the output has ended and the tool has exited. Calls are still served one
// after another, in order, each with only its own output: a slow or hung
// tool holds the text calls queued behind it, but neither the VICI methods
// nor charon's events.
#pragma once

#include <libubus.h>
#include <stddef.h>

// Calls waiting for the tool, the running one included; a call beyond them
// is answered with an error at once.
constexpr int IPSEC_QUERY_QUEUE = 64;

// BUS returns the current bus connection (it changes when the bus restarts).
void ipsec_query_init(struct ubus_context *(*bus)());

// Queues COMMAND (a string constant) and defers the request; the text keeps
// at most CAPACITY - 1 characters. Returns the handler's status. When the
// shell cannot be started the process ends as before: "popen: <reason>" and
// exit status 1.
int run_ipsec_query(struct ubus_context *ctx, struct ubus_request_data *req, const char *command, size_t capacity);
