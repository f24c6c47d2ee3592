// `ubus call PATH METHOD [JSON]`: one JSON document per reply message.
#include <cstdio>
#include <cstdlib>

// The libubox headers have no extern "C" of their own.
extern "C" {
#include <libubox/blobmsg_json.h>
}

#include "cli.h"

namespace {

void print_reply(ubus_request *, int, blob_attr *msg) {
  char *json = blobmsg_format_json_indent(msg, true, cli.simple ? -1 : 0);

  if (!json) return;
  printf("%s\n", json);
  free(json);
}

}  // namespace

int cli_call(ubus_context *ctx, int argc, char **argv) {
  blob_buf b = {};
  uint32_t id;
  int ret;

  if (argc < 2 || argc > 3) return -2;

  blob_buf_init(&b, 0);
  if (argc == 3 && !blobmsg_add_json_from_string(&b, argv[2])) {
    blob_buf_free(&b);
    return cli_error("call", argc, argv, UBUS_STATUS_PARSE_ERROR);
  }

  ret = ubus_lookup_id(ctx, argv[0], &id);
  if (ret == 0) {
    ret = ubus_invoke(ctx, id, argv[1], b.head, print_reply, nullptr, cli.timeout_s * 1000);
    if (ret) ret = cli_error("call", argc, argv, ret);
  }
  blob_buf_free(&b);
  return ret;
}
