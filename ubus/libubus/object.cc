/*
 * Objects this client serves: registration with the bus daemon and the
 * dispatch of incoming calls to method handlers, with their replies.
 */
#include "libubus_internal.h"

#include <string.h>

namespace {

struct ubus_object *node_object(struct avl_node *node) {
  return container_of(node, struct ubus_object, avl);
}

// Compares node addresses and reads nothing from obj, so it also works for an object whose links
// were never set up.
bool object_listed(struct ubus_context *ctx, const struct ubus_object *obj) {
  for (struct avl_node *n = ctx->objects.first; n; n = n->next)
    if (n == &obj->avl) return true;
  return false;
}

// The avl node serves as a plain doubly linked list, with new objects put at the head. The key
// points at the object's own id, so it follows when a new registration changes that id.
void list_object(struct ubus_context *ctx, struct ubus_object *obj) {
  obj->avl.key = &obj->id;
  obj->avl.prev = NULL;
  obj->avl.next = ctx->objects.first;
  if (ctx->objects.first) ctx->objects.first->prev = &obj->avl;
  ctx->objects.first = &obj->avl;
  ctx->objects.count++;
}

// The object must be listed: a NULL prev is taken to mean the head, so an unlisted one would
// overwrite objects.first and upset the count.
void unlist_object(struct ubus_context *ctx, struct ubus_object *obj) {
  if (obj->avl.prev)
    obj->avl.prev->next = obj->avl.next;
  else
    ctx->objects.first = obj->avl.next;
  if (obj->avl.next) obj->avl.next->prev = obj->avl.prev;
  obj->avl.next = obj->avl.prev = NULL;
  ctx->objects.count--;
}

/* One blobmsg table per method, holding one INT32 (the type) per argument. */
bool put_signature(struct blob_buf *b, const struct ubus_object_type *type) {
  void *sig = blob_nest_start(b, UBUS_ATTR_SIGNATURE);

  if (!sig) return false;
  for (int i = 0; i < type->n_methods; i++) {
    const struct ubus_method *m = &type->methods[i];
    void *tbl = blobmsg_open_table(b, m->name);

    if (!tbl) return false;
    for (int j = 0; j < m->n_policy; j++) {
      // A zero mask lists every argument; otherwise bit j selects policy[j], so mask 0x5 with
      // three entries lists entries 0 and 2. The bound on j is tested before the shift, because
      // shifting by the width of the type or more is undefined.
      bool listed = !m->mask || (j < (int)(8 * sizeof(m->mask)) && (m->mask & (1UL << j)));

      if (listed && blobmsg_add_u32(b, m->policy[j].name, (uint32_t)m->policy[j].type) < 0) return false;
    }
    blobmsg_close_table(b, tbl);
  }
  blob_nest_end(b, sig);
  return true;
}

// Filled by add_object_data_cb during the wait in register_object. The flags tell an absent
// attribute from one that holds zero.
struct add_result {
  uint32_t id;
  uint32_t type_id;
  bool has_id;
  bool has_type;
};

void add_object_data_cb(struct ubus_request *req, int, struct blob_attr *body) {
  struct add_result *res = (struct add_result *)req->priv;
  struct blob_attr *tb[UBUS_ATTR_MAX];

  ubus_parse_msg(body, blob_pad_len(body), tb);
  if (tb[UBUS_ATTR_OBJID]) {
    res->id = blob_get_u32(tb[UBUS_ATTR_OBJID]);
    res->has_id = true;
  }
  if (tb[UBUS_ATTR_OBJTYPE]) {
    res->type_id = blob_get_u32(tb[UBUS_ATTR_OBJTYPE]);
    res->has_type = true;
  }
}

/* The ADD_OBJECT exchange; sets obj->id (and the type's id) on success. */
int register_object(struct ubus_context *ctx, struct ubus_object *obj) {
  struct blob_buf *b = &ctx->buf;
  struct add_result res = {};
  struct ubus_request req;
  int ret;

  if (blob_buf_init(b, 0) < 0) return UBUS_STATUS_NO_MEMORY;
  if (obj->name && !blob_put_string(b, UBUS_ATTR_OBJPATH, obj->name)) return UBUS_STATUS_NO_MEMORY;
  if (obj->type) {
    /* A type the bus already knows is referred to by its id. */
    if (obj->type->id) {
      if (!blob_put_u32(b, UBUS_ATTR_OBJTYPE, obj->type->id)) return UBUS_STATUS_NO_MEMORY;
    } else if (!put_signature(b, obj->type)) {
      return UBUS_STATUS_NO_MEMORY;
    }
  }

  ret = ubus_start_request(ctx, &req, b->head, UBUS_MSG_ADD_OBJECT, 0);
  if (ret) return ret;
  // Set only now because ubus_start_request clears the whole request. The replies are matched
  // during the wait below, so the callback is in place in time.
  req.raw_data_cb = add_object_data_cb;
  req.priv = &res;
  ret = ubus_complete_request(ctx, &req, 0);
  if (ret) return ret;
  // Id 0 stands for an unregistered object, so an OK without a usable id counts as a failure and
  // leaves obj unchanged.
  if (!res.has_id || !res.id) return UBUS_STATUS_NO_DATA;

  obj->id = res.id;
  // The next object that shares this type then sends only the id instead of the whole signature.
  if (obj->type && res.has_type) obj->type->id = res.type_id;
  return UBUS_STATUS_OK;
}

int send_status(struct ubus_context *ctx, struct ubus_request_data *req, int ret) {
  struct blob_buf *b = &ctx->buf;

  if (blob_buf_init(b, 0) < 0 || !blob_put_int32(b, UBUS_ATTR_STATUS, ret) ||
      !blob_put_u32(b, UBUS_ATTR_OBJID, req->object))
    return UBUS_STATUS_NO_MEMORY;
  return ubus_send_msg(ctx, req->seq, b->head, UBUS_MSG_STATUS, req->peer) < 0 ? UBUS_STATUS_NO_DATA : UBUS_STATUS_OK;
}

// The first match wins, so a nameless entry hides the entries after it.
const struct ubus_method *find_method(const struct ubus_object *obj, const char *name) {
  for (int i = 0; i < obj->n_methods; i++) {
    const struct ubus_method *m = &obj->methods[i];

    /* An entry without a name takes every method. */
    if (!m->name || !strcmp(m->name, name)) return m;
  }
  return NULL;
}

// The checks go from object to method to data, and the first failure picks the status sent back. A
// call without OBJID gets object 0, which ubus_find_object refuses, and so ends as NOT_FOUND.
void process_invoke(struct ubus_context *ctx, const struct ubus_rx_hdr *hdr, struct blob_attr **tb) {
  struct ubus_request_data req;
  struct ubus_object *obj;
  const struct ubus_method *m;
  const char *method;
  int ret;

  memset(&req, 0, sizeof(req));
  req.peer = hdr->peer;
  req.seq = hdr->seq;
  req.fd = -1;
  req.object = tb[UBUS_ATTR_OBJID] ? blob_get_u32(tb[UBUS_ATTR_OBJID]) : 0;
  req.no_reply = tb[UBUS_ATTR_NO_REPLY] && blob_get_u8(tb[UBUS_ATTR_NO_REPLY]);

  obj = ubus_find_object(ctx, req.object);
  if (!obj) {
    ret = UBUS_STATUS_NOT_FOUND;
    goto send;
  }
  if (!tb[UBUS_ATTR_METHOD]) {
    ret = UBUS_STATUS_INVALID_ARGUMENT;
    goto send;
  }
  method = blob_get_string(tb[UBUS_ATTR_METHOD]);
  m = find_method(obj, method);
  if (!m || !m->handler) {
    ret = UBUS_STATUS_METHOD_NOT_FOUND;
    goto send;
  }
  if (!tb[UBUS_ATTR_DATA]) {
    ret = UBUS_STATUS_INVALID_ARGUMENT;
    goto send;
  }

  // With only one of the two names present, the acl stays all NULL.
  if (tb[UBUS_ATTR_USER] && tb[UBUS_ATTR_GROUP]) {
    req.acl.user = blob_get_string(tb[UBUS_ATTR_USER]);
    req.acl.group = blob_get_string(tb[UBUS_ATTR_GROUP]);
    req.acl.object = obj->name;
  }

  /* The handler may remove obj: nothing below looks at it again. */
  ret = m->handler(ctx, obj, &req, method, tb[UBUS_ATTR_DATA]);
  // The handler used ubus_defer_request: its return value is dropped, and the status comes later
  // from ubus_complete_deferred_request.
  if (req.deferred) return;

send:
  if (!req.no_reply) send_status(ctx, &req, ret);
}

// Handles the bus's word on whether an object has subscribers. Incomplete messages and unknown ids
// are dropped without a reply. The flag is set before the callback runs, so the callback sees the
// new state.
void process_notify(struct ubus_context *ctx, struct blob_attr **tb) {
  struct ubus_object *obj;

  if (!tb[UBUS_ATTR_OBJID] || !tb[UBUS_ATTR_ACTIVE]) return;
  obj = ubus_find_object(ctx, blob_get_u32(tb[UBUS_ATTR_OBJID]));
  if (!obj) return;
  obj->has_subscribers = blob_get_u8(tb[UBUS_ATTR_ACTIVE]) != 0;
  if (obj->subscribe_cb) obj->subscribe_cb(ctx, obj);
}

}  // namespace

void ubus_process_obj_msg(struct ubus_context *ctx, const struct ubus_rx_hdr *hdr, struct blob_attr *,
                          struct blob_attr **tb) {
  switch (hdr->type) {
    case UBUS_MSG_INVOKE:
      process_invoke(ctx, hdr, tb);
      break;
    case UBUS_MSG_NOTIFY:
      process_notify(ctx, tb);
      break;
    case UBUS_MSG_UNSUBSCRIBE:
      ubus_process_unsubscribe(ctx, tb);
      break;
    default:
      break;
  }
}

// Id 0 is refused because ubus_register_all_objects keeps objects listed with that id until their
// turn comes.
struct ubus_object *ubus_find_object(struct ubus_context *ctx, uint32_t id) {
  if (!id) return NULL;
  for (struct avl_node *n = ctx->objects.first; n; n = n->next)
    if (node_object(n)->id == id) return node_object(n);
  return NULL;
}

// The object is listed only once the bus has given it an id, so a failed call leaves the list as
// it was. Listing the same node twice would corrupt the links, hence the check.
int ubus_add_object(struct ubus_context *ctx, struct ubus_object *obj) {
  int ret;

  if (!obj || object_listed(ctx, obj)) return UBUS_STATUS_INVALID_ARGUMENT;

  ret = register_object(ctx, obj);
  if (ret) return ret;
  obj->has_subscribers = false;
  list_object(ctx, obj);
  return UBUS_STATUS_OK;
}

// A failure on a live connection leaves the object listed with its id, so the call can be
// repeated. On a lost connection the object is unlisted even though the error is still returned.
int ubus_remove_object(struct ubus_context *ctx, struct ubus_object *obj) {
  struct blob_buf *b = &ctx->buf;
  struct ubus_request req;
  int ret;

  if (!obj || !object_listed(ctx, obj)) return UBUS_STATUS_INVALID_ARGUMENT;

  if (blob_buf_init(b, 0) < 0 || !blob_put_u32(b, UBUS_ATTR_OBJID, obj->id)) return UBUS_STATUS_NO_MEMORY;
  ret = ubus_start_request(ctx, &req, b->head, UBUS_MSG_REMOVE_OBJECT, 0);
  if (!ret) ret = ubus_complete_request(ctx, &req, 0);

  /* On a lost connection the bus has dropped the object already. */
  if (ret == UBUS_STATUS_OK || ctx->dead) {
    unlist_object(ctx, obj);
    obj->id = 0;
  }
  return ret;
}

// All ids are cleared before the first registration because objects may share a type: in a single
// pass, a later object would wipe the type id an earlier one had just obtained. An object that
// fails is unlisted while the others carry on, and the first error is returned.
int ubus_register_all_objects(struct ubus_context *ctx) {
  struct avl_node *n, *next;
  int first_error = UBUS_STATUS_OK;

  /* Ids from the old connection mean nothing to the new bus daemon. */
  for (n = ctx->objects.first; n; n = n->next) {
    node_object(n)->id = 0;
    if (node_object(n)->type) node_object(n)->type->id = 0;
  }

  for (n = ctx->objects.first; n; n = next) {
    struct ubus_object *obj = node_object(n);
    int ret;

    // Taken before registering, because unlist_object clears the links of n.
    next = n->next;
    ret = register_object(ctx, obj);
    if (ret) {
      unlist_object(ctx, obj);
      obj->id = 0;
      if (!first_error) first_error = ret;
    }
  }
  return first_error;
}

// Sends one DATA message and no status, so a handler may call it several times before it returns.
// The message must not live in ctx->buf, which is rebuilt here before msg is copied.
int ubus_send_reply(struct ubus_context *ctx, struct ubus_request_data *req, struct blob_attr *msg) {
  struct blob_buf *b = &ctx->buf;

  if (blob_buf_init(b, 0) < 0 || !blob_put_u32(b, UBUS_ATTR_OBJID, req->object) ||
      !blob_put(b, UBUS_ATTR_DATA, msg ? blob_data(msg) : NULL, msg ? (unsigned int)blob_len(msg) : 0))
    return UBUS_STATUS_NO_DATA;

  /* The bus daemon would cut the whole connection for an over-size message. */
  if (blob_pad_len(b->head) > UBUS_MAX_MSGLEN) return UBUS_STATUS_NO_DATA;

  if (ubus_send_msg(ctx, req->seq, b->head, UBUS_MSG_DATA, req->peer) < 0) return UBUS_STATUS_NO_DATA;
  return UBUS_STATUS_OK;
}

void ubus_defer_request(struct ubus_context *, struct ubus_request_data *req, struct ubus_request_data *new_req) {
  // Copied before the deferred mark is set, so the copy keeps seq, peer, object and no_reply for
  // the later answer.
  memcpy(new_req, req, sizeof(*req));
  /* The names point into the received message, which is gone by then. */
  memset(&new_req->acl, 0, sizeof(new_req->acl));
  req->deferred = true;
}

// Takes the copy made by ubus_defer_request. Until this STATUS goes out, a caller that expects a
// reply has no end to its request.
void ubus_complete_deferred_request(struct ubus_context *ctx, struct ubus_request_data *req, int ret) {
  if (!req->no_reply) send_status(ctx, req, ret);
}
