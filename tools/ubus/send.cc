// `ubus send <name> [<json>]`: sends one event and waits for the bus's answer
// (without a time limit); whether anybody listens makes no difference.
extern "C" {
#include <libubox/blobmsg_json.h>
}

#include "cli.h"

int cli_send(ubus_context *ctx, int argc, char **argv) {
  blob_buf b = {};
  int ret;

  if (argc < 1 || argc > 2) return -2;

  blob_buf_init(&b, 0);
  if (argc == 2 && !blobmsg_add_json_from_string(&b, argv[1]))
    ret = UBUS_STATUS_PARSE_ERROR;
  else
    ret = ubus_send_event(ctx, argv[0], b.head);
  blob_buf_free(&b);
  return ret;
}
