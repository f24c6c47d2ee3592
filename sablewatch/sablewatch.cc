// sablewatch: answers "ipsec-status" / "status" and "statusall" on ubus with
// the standard output of `ipsec status` and `ipsec statusall`, and "sas",
// "conns" and "version" from charon's VICI socket, whose up/down events it
// passes on as "ipsec.ike" and "ipsec.child".
#include <libubus.h>

#include "ipsec_query.h"
#include "options.h"
#include "tunnel_events.h"
#include "vici_monitor.h"
#include "vici_status.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

constexpr size_t IPSEC_STATUS_CAPACITY = 4024;
constexpr size_t IPSEC_STATUSALL_CAPACITY = 4096;

// Pause between attempts to reach the bus again after it went away.
constexpr int RECONNECT_DELAY_MS = 1000;

// Where charon's VICI socket is; --vici changes it.
const char *vici_path = "/var/run/charon.vici";

struct ubus_context *ubus_ctx;

// The bus connection of the moment, for replies and events that are sent
// after the call that started them, possibly across a bus restart.
struct ubus_context *current_bus() {
  return ubus_ctx;
}

// Whether this process holds "ipsec-status". Only the holder sends tunnel
// events: a second sablewatch beside it would send each event, and so raise
// each tunnel alarm, twice.
bool object_held;
bool monitor_started;

struct ubus_context *events_bus() {
  return object_held ? ubus_ctx : nullptr;
}

int handle_ipsec_status(struct ubus_context *ctx, struct ubus_object *, struct ubus_request_data *req, const char *,
                        struct blob_attr *) {
  return run_ipsec_query(ctx, req, "ipsec status", IPSEC_STATUS_CAPACITY);
}

int handle_ipsec_statusall(struct ubus_context *ctx, struct ubus_object *, struct ubus_request_data *req, const char *,
                           struct blob_attr *) {
  return run_ipsec_query(ctx, req, "ipsec statusall", IPSEC_STATUSALL_CAPACITY);
}

const struct ubus_method ipsec_methods[] = {
    UBUS_METHOD_NOARG("status", handle_ipsec_status),       UBUS_METHOD_NOARG("statusall", handle_ipsec_statusall),
    UBUS_METHOD("sas", handle_ipsec_sas, ipsec_sas_policy), UBUS_METHOD_NOARG("conns", handle_ipsec_conns),
    UBUS_METHOD_NOARG("version", handle_ipsec_version),
};

struct ubus_object_type ipsec_object_type = UBUS_OBJECT_TYPE("ipsec-status", ipsec_methods);

struct ubus_object ipsec_object = {
    .name = "ipsec-status",
    .type = &ipsec_object_type,
    .methods = ipsec_methods,
    .n_methods = ARRAY_SIZE(ipsec_methods),
};

void add_ipsec_object(struct ubus_context *ctx) {
  int ret = ubus_add_object(ctx, &ipsec_object);
  object_held = ret == 0;
  if (ret) {
    fprintf(stderr, "Failed to add object: %s\n", ubus_strerror(ret));
    fflush(stderr);
    puts("Tunnel events off while ipsec-status is not registered");
    fflush(stdout);
    return;
  }
  // Charon is followed from the first time the object is ours.
  if (!monitor_started) {
    vici_monitor_start(vici_path, tunnel_events_sink(events_bus));
    monitor_started = true;
  }
}

void reconnect_cb(struct uloop_timeout *timeout);
struct uloop_timeout reconnect_timer = {.cb = reconnect_cb};

// Without this the daemon would keep its dead socket and stay in the loop
// without ever being reachable again. The old context is still inside its
// own callback here, so it is replaced later, from the timer.
void connection_lost_cb(struct ubus_context *) {
  puts("Lost connection to ubus, reconnecting");
  fflush(stdout);
  uloop_timeout_set(&reconnect_timer, RECONNECT_DELAY_MS);
}

void reconnect_cb(struct uloop_timeout *timeout) {
  struct ubus_context *ctx = ubus_connect(nullptr);
  if (!ctx) {
    uloop_timeout_set(timeout, RECONNECT_DELAY_MS);
    return;
  }
  ubus_free(ubus_ctx);
  ubus_ctx = ctx;
  ubus_ctx->connection_lost = connection_lost_cb;
  ubus_add_uloop(ubus_ctx);
  puts("Reconnected to ubus");
  fflush(stdout);
  // The ids belong to the bus daemon that is gone; a known type id would be
  // sent instead of the method list and refused by the new one.
  ipsec_object.id = 0;
  ipsec_object_type.id = 0;
  add_ipsec_object(ubus_ctx);
}

void parse_command_line(int argc, char **argv) {
  const option_spec table[] = {
      {OPT_SWITCH, 'h', "help", nullptr, "show this help message and exit", option_help_cb, 0, OPT_NONEG},
      {OPT_STRING, 0, "vici", &vici_path, "charon's VICI socket (default /var/run/charon.vici)", nullptr, 0, OPT_NONEG},
      {OPT_END, 0, nullptr, nullptr, nullptr, nullptr, 0, 0},
  };
  const char *const usages[] = {"sablewatch [options]", nullptr};
  option_parser parser;
  option_parser_init(&parser, table, usages, 0);
  option_parser_describe(&parser, "\nIPsec status on the bus.", "");
  // Leftover non-options are accepted and ignored, as before options existed.
  option_parser_parse(&parser, argc, const_cast<const char **>(argv));
}

}  // namespace

int main(int argc, char **argv) {
  parse_command_line(argc, argv);
  uloop_init();
  signal(SIGPIPE, SIG_IGN);

  ubus_ctx = ubus_connect(nullptr);
  if (!ubus_ctx) {
    fprintf(stderr, "Failed to connect to ubus\n");
    return -1;
  }
  ubus_ctx->connection_lost = connection_lost_cb;
  ubus_add_uloop(ubus_ctx);
  ipsec_query_init(current_bus);
  vici_status_init(vici_path, current_bus);
  add_ipsec_object(ubus_ctx);

  uloop_run_timeout(-1);

  if (monitor_started) vici_monitor_stop();
  ubus_free(ubus_ctx);
  uloop_done();
  return 0;
}
