// `ubus subscribe <path>...`: one line per notification of the objects, until
// a signal or -t seconds. An object that goes away is left without a word.
#include <cstdio>

#include "cli.h"

namespace {

int print_notification(ubus_context *, ubus_object *, ubus_request_data *, const char *method, blob_attr *msg) {
  cli_print_event(method, msg);
  return UBUS_STATUS_OK;
}

}  // namespace

int cli_subscribe(ubus_context *ctx, int argc, char **argv) {
  static ubus_subscriber subscriber = {};
  int ret;

  if (argc < 1) {
    if (!cli.simple) fprintf(stderr, "You need to specify an object to subscribe to\n");
    return -1;
  }

  subscriber.cb = print_notification;
  ret = ubus_register_subscriber(ctx, &subscriber);
  for (int i = 0; !ret && i < argc; i++) {
    uint32_t id;

    ret = ubus_lookup_id(ctx, argv[i], &id);
    if (!ret) ret = ubus_subscribe(ctx, &subscriber, id);
  }
  if (ret) {
    // The first path is named, whichever one failed: as the router's tool does.
    if (!cli.simple) fprintf(stderr, "Error while registering for event '%s': %s\n", argv[0], ubus_strerror(ret));
    return -1;
  }
  return cli_run_until_stopped(ctx);
}
