// What listen and subscribe share: the line per event and the run until stopped.
#include <cstdio>
#include <cstdlib>

// The libubox headers have no extern "C" of their own.
extern "C" {
#include <libubox/blobmsg_json.h>
}

#include "cli.h"

void cli_print_event(const char *name, blob_attr *msg) {
  char *json = blobmsg_format_json(msg, true);

  printf("{ \"%s\": %s }\n", name, json ? json : "{}");
  fflush(stdout);
  free(json);
}

namespace {

void stop_loop(uloop_timeout *) { uloop_end(); }

// A lost bus goes unnoticed: the command keeps waiting for its signal or timer.
void ignore_lost_bus(ubus_context *) {}

}  // namespace

int cli_run_until_stopped(ubus_context *ctx) {
  uloop_timeout timer = {};

  ctx->connection_lost = ignore_lost_bus;
  ubus_add_uloop(ctx);
  if (cli.timeout_given && cli.timeout_s > 0) {
    timer.cb = stop_loop;
    uloop_timeout_set(&timer, cli.timeout_s * 1000);
  }
  uloop_run();
  uloop_timeout_cancel(&timer);
  return 0;
}
