/*
 * Events: handler objects with their patterns, sending events, and the
 * monitor switch. All of them are calls of the bus daemon's system objects.
 */
#include "libubus_internal.h"

namespace {

/* The bus delivers each event as a call whose method is the event name. */
int deliver_event(struct ubus_context *ctx, struct ubus_object *obj, struct ubus_request_data *, const char *method,
                  struct blob_attr *msg) {
  struct ubus_event_handler *ev = container_of(obj, struct ubus_event_handler, obj);

  if (ev->cb) ev->cb(ctx, ev, method, msg);
  return UBUS_STATUS_OK;
}

const struct ubus_method event_method = {
    .name = NULL,
    .handler = deliver_event,
    .mask = 0,
    .tags = 0,
    .policy = NULL,
    .n_policy = 0,
};

/* The monitor calls carry their own OBJID and METHOD as data; the bus ignores it. */
int monitor_call(struct ubus_context *ctx, const char *method) {
  struct blob_buf b = {};
  int ret = UBUS_STATUS_NO_MEMORY;

  if (blob_buf_init(&b, 0) == 0 && blob_put_u32(&b, UBUS_ATTR_OBJID, UBUS_SYSTEM_OBJECT_MONITOR) &&
      blob_put_string(&b, UBUS_ATTR_METHOD, method))
    ret = ubus_invoke(ctx, UBUS_SYSTEM_OBJECT_MONITOR, method, b.head, NULL, NULL, 1000);
  blob_buf_free(&b);
  return ret;
}

}  // namespace

int ubus_register_event_handler(struct ubus_context *ctx, struct ubus_event_handler *ev, const char *pattern) {
  struct ubus_object *obj = &ev->obj;
  struct blob_buf b = {};
  int ret;

  if (!obj->id) {
    /* A path needs a type to be listed, and a type a path to be of use. */
    if (!obj->name != !obj->type) return UBUS_STATUS_INVALID_ARGUMENT;
    obj->methods = &event_method;
    obj->n_methods = 1;
    ret = ubus_add_object(ctx, obj);
    if (ret) return ret;
  }

  if (blob_buf_init(&b, 0) < 0 || blobmsg_add_u32(&b, "object", obj->id) < 0 ||
      (pattern && blobmsg_add_string(&b, "pattern", pattern) < 0)) {
    blob_buf_free(&b);
    return UBUS_STATUS_NO_MEMORY;
  }
  ret = ubus_invoke(ctx, UBUS_SYSTEM_OBJECT_EVENT, "register", b.head, NULL, NULL, 0);
  blob_buf_free(&b);
  return ret;
}

int ubus_send_event(struct ubus_context *ctx, const char *id, struct blob_attr *data) {
  struct blob_buf b = {};
  int ret;

  if (!id) return UBUS_STATUS_INVALID_ARGUMENT;
  if (blob_buf_init(&b, 0) < 0 || blobmsg_add_string(&b, "id", id) < 0 ||
      blobmsg_add_field(&b, BLOBMSG_TYPE_TABLE, "data", data ? blob_data(data) : NULL,
                        data ? (unsigned int)blob_len(data) : 0) < 0) {
    blob_buf_free(&b);
    return UBUS_STATUS_NO_MEMORY;
  }
  ret = ubus_invoke(ctx, UBUS_SYSTEM_OBJECT_EVENT, "send", b.head, NULL, NULL, 0);
  blob_buf_free(&b);
  return ret;
}

int ubus_monitor_start(struct ubus_context *ctx) { return monitor_call(ctx, "add"); }

int ubus_monitor_stop(struct ubus_context *ctx) { return monitor_call(ctx, "remove"); }
