/*
 * Notifications from an object to its subscribers. The bus answers the
 * NOTIFY first with the list of subscriptions it delivers to; then each
 * subscriber's own STATUS comes back with that subscriber's object id as
 * the peer. A request therefore matches its seq with any peer it still
 * waits for: bit 0 of `pending` is the bus's answer (from id[0], the
 * notifying object), bits 1..16 the subscribers listed in id[1..16].
 */
#include "libubus_internal.h"

#include <string.h>

namespace {

struct ubus_notify_request *notify_of(struct ubus_request *req) {
  return container_of(req, struct ubus_notify_request, req);
}

/* Whatever happened, the caller hears (req, 0, 0). */
void notify_complete(struct ubus_request *req, int) {
  struct ubus_notify_request *nreq = notify_of(req);

  if (nreq->complete_cb) nreq->complete_cb(nreq, 0, 0);
}

void take_subscriber_list(struct ubus_notify_request *nreq, struct blob_attr *list) {
  struct blob_attr *pos;
  size_t rem;
  int n = 0;

  if (!list) return;
  blob_for_each_attr(pos, list, rem) {
    if (blob_len(pos) != sizeof(uint32_t)) continue;
    /* More are delivered to, but not waited for. */
    if (n == UBUS_MAX_NOTIFY_PEERS) break;
    nreq->id[++n] = blob_get_u32(pos);
    nreq->pending |= 1u << n;
  }
}

int notify_send(struct ubus_context *ctx, struct ubus_object *obj, const char *type, struct blob_attr *msg,
                struct ubus_notify_request *req, bool reply) {
  struct blob_buf *b = &ctx->buf;
  int ret;

  memset(req, 0, sizeof(*req));
  INIT_LIST_HEAD(&req->req.list);
  if (!obj || !type) return UBUS_STATUS_INVALID_ARGUMENT;

  if (blob_buf_init(b, 0) < 0 || !blob_put_u32(b, UBUS_ATTR_OBJID, obj->id) ||
      !blob_put_string(b, UBUS_ATTR_METHOD, type) ||
      !blob_put(b, UBUS_ATTR_DATA, msg ? blob_data(msg) : NULL, msg ? (unsigned int)blob_len(msg) : 0) ||
      (!reply && !blob_put_u8(b, UBUS_ATTR_NO_REPLY, 1)))
    return UBUS_STATUS_NO_MEMORY;

  ret = ubus_start_request(ctx, &req->req, b->head, UBUS_MSG_NOTIFY, obj->id);
  req->req.notify = true;
  req->req.complete_cb = notify_complete;
  req->pending = 1;
  req->id[0] = obj->id;
  return ret;
}

}  // namespace

bool ubus_notify_matches(struct ubus_request *req, uint16_t seq, uint32_t peer) {
  struct ubus_notify_request *nreq = notify_of(req);

  if (req->seq != seq) return false;
  for (int i = 0; i <= UBUS_MAX_NOTIFY_PEERS; i++)
    if ((nreq->pending & (1u << i)) && nreq->id[i] == peer) return true;
  return false;
}

bool ubus_notify_reply(struct ubus_request *req, const struct ubus_rx_hdr *hdr, struct blob_attr **tb) {
  struct ubus_notify_request *nreq = notify_of(req);

  if (hdr->type == UBUS_MSG_DATA) {
    if (nreq->data_cb && tb[UBUS_ATTR_DATA]) nreq->data_cb(nreq, hdr->type, tb[UBUS_ATTR_DATA]);
    return false;
  }

  if ((nreq->pending & 1) && hdr->peer == nreq->id[0]) {
    /* The bus's own answer; its status is not passed on (a refusal lists nobody). */
    nreq->pending &= ~1u;
    take_subscriber_list(nreq, tb[UBUS_ATTR_SUBSCRIBERS]);
    return nreq->pending == 0;
  }

  for (int i = 1; i <= UBUS_MAX_NOTIFY_PEERS; i++) {
    if (!(nreq->pending & (1u << i)) || nreq->id[i] != hdr->peer) continue;
    nreq->pending &= ~(1u << i);
    if (nreq->status_cb)
      nreq->status_cb(nreq, i,
                      tb[UBUS_ATTR_STATUS] ? (int)blob_get_u32(tb[UBUS_ATTR_STATUS]) : UBUS_STATUS_INVALID_ARGUMENT);
    break;
  }
  return nreq->pending == 0;
}

int ubus_notify_async(struct ubus_context *ctx, struct ubus_object *obj, const char *type, struct blob_attr *msg,
                      struct ubus_notify_request *req) {
  return notify_send(ctx, obj, type, msg, req, true);
}

int ubus_notify(struct ubus_context *ctx, struct ubus_object *obj, const char *type, struct blob_attr *msg,
                int timeout) {
  struct ubus_notify_request req;
  int ret = notify_send(ctx, obj, type, msg, &req, timeout >= 0);

  if (ret) return ret;
  if (timeout < 0) {
    /* Nobody answers: the seq is spent, nothing is waited for. */
    ubus_abort_request(ctx, &req.req);
    return UBUS_STATUS_OK;
  }
  return ubus_complete_request(ctx, &req.req, timeout);
}
