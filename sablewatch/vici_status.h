// The "sas", "conns" and "version" methods of "ipsec-status": each running
// call has a VICI connection of its own (registered for the result streams,
// one read-only command, collected until the response, then kept open for
// the next call) and a deferred reply built by vici_blobmsg. Charon absent:
// UBUS_STATUS_CONNECTION_FAILED at once; no answer in time:
// UBUS_STATUS_TIMEOUT; over the bus's limit: UBUS_STATUS_NO_DATA; one line
// on standard error each time.
#pragma once

#include <libubus.h>

// Calls answered by charon at the same time (its listen backlog is three),
// and calls waiting for a free slot; more get an error at once.
constexpr int VICI_STATUS_SLOTS = 4;
constexpr int VICI_STATUS_WAITING = 32;
// From the call's arrival to its answer; below the bus client's own limit.
constexpr int VICI_STATUS_TIMEOUT_MS = 1500;
// Largest reply the bus carries: its message limit (1 MiB) less the
// reply's own headers. A longer "sas" or "conns" (some 900 IKE SAs or 1300
// connections) is answered UBUS_STATUS_NO_DATA with one line on standard
// error, and collecting it stops at the limit; "sas" with "ike" asks for less.
constexpr size_t VICI_STATUS_REPLY_MAX = 1048576 - 16;

// PATH is kept (it points into argv); BUS returns the current connection,
// which may change when the bus daemon restarts.
void vici_status_init(const char *path, struct ubus_context *(*bus)());

int handle_ipsec_sas(struct ubus_context *ctx, struct ubus_object *obj, struct ubus_request_data *req,
                     const char *method, struct blob_attr *msg);
int handle_ipsec_conns(struct ubus_context *ctx, struct ubus_object *obj, struct ubus_request_data *req,
                       const char *method, struct blob_attr *msg);
int handle_ipsec_version(struct ubus_context *ctx, struct ubus_object *obj, struct ubus_request_data *req,
                         const char *method, struct blob_attr *msg);

// The request policy of "sas": an optional "ike" name.
extern const struct blobmsg_policy ipsec_sas_policy[1];
