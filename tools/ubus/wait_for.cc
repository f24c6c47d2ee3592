// `ubus wait_for <object>...`: returns once every object exists, or fails with
// "Request timed out" after -t seconds (default 30; -t 0 gives up at once).
// The handler for "ubus.object.add" is registered before the lookup, so an
// object added in between is not missed.
#include <cstring>

#include "cli.h"

namespace {

struct wanted {
  char **paths;
  int count;
  int left;
};

wanted objects;

// A path given twice is wanted twice, and crossed off twice.
void cross_off(const char *path) {
  for (int i = 0; i < objects.count; i++) {
    if (objects.paths[i] && strcmp(objects.paths[i], path) == 0) {
      objects.paths[i] = nullptr;
      objects.left--;
    }
  }
}

void object_present(ubus_context *, ubus_object_data *obj, void *) { cross_off(obj->path); }

enum { ADD_PATH, __ADD_MAX };
const blobmsg_policy add_policy[] = {
    {.name = "path", .type = BLOBMSG_TYPE_STRING},
};

void object_added(ubus_context *, ubus_event_handler *, const char *, blob_attr *msg) {
  blob_attr *tb[__ADD_MAX];

  blobmsg_parse(add_policy, __ADD_MAX, tb, blob_data(msg), blob_len(msg));
  if (!tb[ADD_PATH]) return;
  cross_off(blobmsg_get_string(tb[ADD_PATH]));
  if (objects.left == 0) uloop_end();
}

void give_up(uloop_timeout *) { uloop_end(); }

}  // namespace

int cli_wait_for(ubus_context *ctx, int argc, char **argv) {
  static ubus_event_handler handler = {};
  uloop_timeout timer = {};
  int ret;

  if (argc < 1) return -2;
  objects = {argv, argc, argc};

  handler.cb = object_added;
  ret = ubus_register_event_handler(ctx, &handler, "ubus.object.add");
  if (ret) return ret;
  ret = ubus_lookup(ctx, nullptr, object_present, nullptr);
  if (ret && ret != UBUS_STATUS_NOT_FOUND) return ret;
  if (objects.left == 0) return 0;

  ubus_add_uloop(ctx);
  timer.cb = give_up;
  uloop_timeout_set(&timer, cli.timeout_s * 1000);
  uloop_run();
  uloop_timeout_cancel(&timer);
  return objects.left == 0 ? 0 : UBUS_STATUS_TIMEOUT;
}
