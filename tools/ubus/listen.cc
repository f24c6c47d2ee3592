// `ubus listen [PATTERN...]`: one line per event whose name matches a pattern
// (none: every event), until a signal or -t seconds.
#include <cstdio>

#include "cli.h"

namespace {

void print_event(ubus_context *, ubus_event_handler *, const char *type, blob_attr *msg) { cli_print_event(type, msg); }

}  // namespace

int cli_listen(ubus_context *ctx, int argc, char **argv) {
  static ubus_event_handler listener = {};
  const char *all[] = {"*"};
  const char *const *patterns = argc ? const_cast<const char *const *>(argv) : all;
  int count = argc ? argc : 1;

  listener.cb = print_event;
  for (int i = 0; i < count; i++) {
    int ret = ubus_register_event_handler(ctx, &listener, patterns[i]);
    if (ret) {
      if (!cli.simple) fprintf(stderr, "Error while registering for event '%s': %s\n", patterns[i], ubus_strerror(ret));
      return -1;
    }
  }
  return cli_run_until_stopped(ctx);
}
