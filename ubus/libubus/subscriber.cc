/*
 * Subscribers: anonymous objects that watch other objects. Notifications
 * arrive as calls of the subscriber object; the bus says UNSUBSCRIBE when a
 * watched object goes away. A subscriber with new_obj_cb follows every
 * object that appears on the bus through the "ubus.object.add" event.
 */
#include "libubus_internal.h"

#include <stdlib.h>

namespace {

int deliver_notification(struct ubus_context *ctx, struct ubus_object *obj, struct ubus_request_data *req,
                         const char *method, struct blob_attr *msg) {
  struct ubus_subscriber *s = container_of(obj, struct ubus_subscriber, obj);

  if (!s->cb) return UBUS_STATUS_OK;
  return s->cb(ctx, obj, req, method, msg);
}

const struct ubus_method watch_method = {
    .name = NULL,
    .handler = deliver_notification,
    .mask = 0,
    .tags = 0,
    .policy = NULL,
    .n_policy = 0,
};

int subscription_msg(struct ubus_context *ctx, struct ubus_subscriber *s, uint32_t target, int type) {
  struct blob_buf *b = &ctx->buf;
  struct ubus_request req;
  int ret;

  if (blob_buf_init(b, 0) < 0 || !blob_put_u32(b, UBUS_ATTR_OBJID, s->obj.id) ||
      !blob_put_u32(b, UBUS_ATTR_TARGET, target))
    return UBUS_STATUS_NO_MEMORY;
  ret = ubus_start_request(ctx, &req, b->head, type, 0);
  if (ret) return ret;
  return ubus_complete_request(ctx, &req, 0);
}

enum { NEW_OBJ_ID, NEW_OBJ_PATH, __NEW_OBJ_MAX };

const struct blobmsg_policy new_obj_policy[__NEW_OBJ_MAX] = {
    {.name = "id", .type = BLOBMSG_TYPE_INT32},
    {.name = "path", .type = BLOBMSG_TYPE_STRING},
};

void subscribe_new_object(struct ubus_context *ctx, struct ubus_event_handler *, const char *, struct blob_attr *msg) {
  struct blob_attr *tb[__NEW_OBJ_MAX];
  struct list_head *p, *n;

  blobmsg_parse(new_obj_policy, __NEW_OBJ_MAX, tb, blob_data(msg), blob_len(msg));
  if (!tb[NEW_OBJ_ID] || !tb[NEW_OBJ_PATH]) return;

  const char *path = blobmsg_get_string(tb[NEW_OBJ_PATH]);
  uint32_t id = blobmsg_get_u32(tb[NEW_OBJ_ID]);

  list_for_each_safe(p, n, &ctx->auto_subscribers) {
    struct ubus_subscriber *s = container_of(p, struct ubus_subscriber, list);

    if (s->new_obj_cb(ctx, s, path)) ubus_subscribe(ctx, s, id);
  }
}

/* Ids of the objects present that the subscriber wants, gathered during the lookup. */
struct wanted_ids {
  struct ubus_subscriber *s;
  uint32_t *ids;
  size_t count;
  size_t alloc;
};

void collect_wanted(struct ubus_context *ctx, struct ubus_object_data *obj, void *priv) {
  struct wanted_ids *w = (struct wanted_ids *)priv;

  if (!w->s->new_obj_cb(ctx, w->s, obj->path)) return;
  if (w->count == w->alloc) {
    size_t alloc = w->alloc ? 2 * w->alloc : 16;
    uint32_t *ids = (uint32_t *)realloc(w->ids, alloc * sizeof(*ids));

    if (!ids) return;
    w->ids = ids;
    w->alloc = alloc;
  }
  w->ids[w->count++] = obj->id;
}

/* Subscribes s to what is there now and, through the shared handler, to what comes. */
int start_following(struct ubus_context *ctx, struct ubus_subscriber *s) {
  struct ubus_event_handler *ev = &ctx->auto_subscribe_event_handler;
  struct wanted_ids w = {.s = s, .ids = NULL, .count = 0, .alloc = 0};
  int ret;

  if (!ev->obj.id) {
    ev->cb = subscribe_new_object;
    ret = ubus_register_event_handler(ctx, ev, "ubus.object.add");
    if (ret) return ret;
  }
  list_add(&s->list, &ctx->auto_subscribers);

  /* Subscribing only after the lookup keeps one request on the wire at a time. */
  ret = ubus_lookup(ctx, NULL, collect_wanted, &w);
  for (size_t i = 0; i < w.count; i++) ubus_subscribe(ctx, s, w.ids[i]);
  free(w.ids);
  return ret == UBUS_STATUS_NOT_FOUND ? UBUS_STATUS_OK : ret;
}

}  // namespace

void ubus_process_unsubscribe(struct ubus_context *ctx, struct blob_attr **tb) {
  struct ubus_object *obj;
  struct ubus_subscriber *s;

  if (!tb[UBUS_ATTR_OBJID] || !tb[UBUS_ATTR_TARGET]) return;
  obj = ubus_find_object(ctx, blob_get_u32(tb[UBUS_ATTR_OBJID]));
  /* Only subscribers watch anything; a removed one hears nothing more. */
  if (!obj || obj->methods != &watch_method) return;
  s = container_of(obj, struct ubus_subscriber, obj);
  if (s->remove_cb) s->remove_cb(ctx, s, blob_get_u32(tb[UBUS_ATTR_TARGET]));
}

int ubus_register_subscriber(struct ubus_context *ctx, struct ubus_subscriber *s) {
  int ret;

  INIT_LIST_HEAD(&s->list);
  s->obj.methods = &watch_method;
  s->obj.n_methods = 1;
  ret = ubus_add_object(ctx, &s->obj);
  if (ret || !s->new_obj_cb) return ret;
  return start_following(ctx, s);
}

int ubus_unregister_subscriber(struct ubus_context *ctx, struct ubus_subscriber *s) {
  if (s->list.next && !list_empty(&s->list)) list_del_init(&s->list);
  return ubus_remove_object(ctx, &s->obj);
}

int ubus_subscribe(struct ubus_context *ctx, struct ubus_subscriber *s, uint32_t id) {
  return subscription_msg(ctx, s, id, UBUS_MSG_SUBSCRIBE);
}

int ubus_unsubscribe(struct ubus_context *ctx, struct ubus_subscriber *s, uint32_t id) {
  return subscription_msg(ctx, s, id, UBUS_MSG_UNSUBSCRIBE);
}
