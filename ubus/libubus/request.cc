/*
 * Outgoing requests: sending them, matching DATA/STATUS replies by
 * (seq, peer), waiting for completion, and the calls built on them
 * (invoke, lookup).
 */
#include "libubus_internal.h"

#include <errno.h>
#include <poll.h>
#include <string.h>
#include <time.h>

namespace {

// The monotonic clock keeps a change of the wall clock from stretching or cutting a wait.
int64_t now_us() {
  struct timespec ts;

  clock_gettime(CLOCK_MONOTONIC, &ts);
  return (int64_t)ts.tv_sec * 1000000 + ts.tv_nsec / 1000;
}

// The seq in a header has only 16 bits and comes round again, so the peer has to match as well.
struct ubus_request *find_request(struct ubus_context *ctx, uint16_t seq, uint32_t peer) {
  struct list_head *p;

  list_for_each(p, &ctx->requests) {
    struct ubus_request *req = container_of(p, struct ubus_request, list);

    if (req->notify ? ubus_notify_matches(req, seq, peer) : req->seq == seq && req->peer == peer) return req;
  }
  return NULL;
}

// Does nothing for a request that is zeroed or already unlinked, so the completion paths can call
// it without checking first.
void unlink_request(struct ubus_request *req) {
  if (req->list.next && !list_empty(&req->list)) list_del_init(&req->list);
}

}  // namespace

// Clears req, takes a new seq and sends, but does not list the request. Callbacks must be set
// after this call, and no reply can match until ubus_complete_request or
// ubus_complete_request_async lists it.
int ubus_start_request(struct ubus_context *ctx, struct ubus_request *req, struct blob_attr *body, int type,
                       uint32_t peer) {
  memset(req, 0, sizeof(*req));
  INIT_LIST_HEAD(&req->list);
  req->fd = -1;
  req->ctx = ctx;
  req->peer = peer;
  req->seq = ++ctx->request_seq;

  // The limit itself is allowed: a padded length of 1048576 passes, the next possible one,
  // 1048580, does not.
  if (blob_pad_len(body) > UBUS_MAX_MSGLEN) return UBUS_STATUS_INVALID_ARGUMENT;
  if (ubus_send_msg(ctx, req->seq, body, type, peer) < 0) return UBUS_STATUS_NO_DATA;
  return UBUS_STATUS_OK;
}

void ubus_process_req_msg(struct ubus_context *ctx, const struct ubus_rx_hdr *hdr, struct blob_attr *body,
                          struct blob_attr **tb) {
  struct ubus_request *req = find_request(ctx, hdr->seq, hdr->peer);

  // Replies to requests that were aborted or have timed out end here.
  if (!req) return;

  if (req->notify) {
    if (!ubus_notify_reply(req, hdr, tb)) return;
    /* Done once every listed subscriber has answered, whatever they said. */
    req->status_code = UBUS_STATUS_OK;
    req->status_msg = true;
    // ubus_complete_request is waiting for this one; it sees status_msg, unlinks the request and
    // runs the callback itself. Going on here would run the callback twice.
    if (req->blocked) return;
    unlink_request(req);
    if (req->complete_cb) req->complete_cb(req, req->status_code);
    return;
  }

  if (hdr->type == UBUS_MSG_DATA) {
    // The raw callback gets the whole message body, the other only its DATA attribute. The request
    // stays listed, since more DATA may follow until the STATUS.
    if (req->raw_data_cb) req->raw_data_cb(req, hdr->type, body);
    if (req->data_cb && tb[UBUS_ATTR_DATA]) req->data_cb(req, hdr->type, tb[UBUS_ATTR_DATA]);
    return;
  }

  /* A STATUS message without a status is as good as a refusal. */
  req->status_code = tb[UBUS_ATTR_STATUS] ? (int)blob_get_u32(tb[UBUS_ATTR_STATUS]) : UBUS_STATUS_INVALID_ARGUMENT;
  req->status_msg = true;
  if (req->blocked) return;

  // Unlinked before the callback, which may then reuse or free req; nothing touches it afterwards.
  unlink_request(req);
  if (req->complete_cb) req->complete_cb(req, req->status_code);
}

void ubus_fail_async_requests(struct ubus_context *ctx, int status) {
  struct list_head *p, *n;

  list_for_each_safe(p, n, &ctx->requests) {
    struct ubus_request *req = container_of(p, struct ubus_request, list);

    // A blocked request belongs to the loop in ubus_complete_request, which ends it when it finds
    // the connection dead.
    if (req->blocked) continue;
    unlink_request(req);
    req->status_code = status;
    req->status_msg = true;
    if (req->complete_cb) req->complete_cb(req, status);
  }
}

// Waits for the STATUS while dispatching whatever else arrives. A timeout of zero or less means no
// limit. If the status is already in, the loop is skipped and the result returned at once.
int ubus_complete_request(struct ubus_context *ctx, struct ubus_request *req, int timeout) {
  /* In microseconds, so that the wait never ends before the whole timeout. */
  int64_t deadline = timeout > 0 ? now_us() + (int64_t)timeout * 1000 : 0;
  ubus_complete_handler_t complete_cb = req->complete_cb;
  int ret = UBUS_STATUS_OK;

  unlink_request(req);
  list_add(&req->list, &ctx->requests);
  req->blocked = true;
  ctx->stack_depth++;

  /* Signals do not end the wait: only the reply, the deadline or EOF do. */
  while (!req->status_msg) {
    int wait = -1;

    if (ctx->dead || ctx->sock.fd < 0) {
      ret = UBUS_STATUS_CONNECTION_FAILED;
      break;
    }
    if (timeout > 0) {
      int64_t left = deadline - now_us();

      if (left <= 0) {
        ret = UBUS_STATUS_TIMEOUT;
        break;
      }
      // Rounded up to whole milliseconds: 1500 us left gives 2, and 1 us gives 1. Rounding down
      // would turn the last fraction into 0 and make the loop spin.
      wait = (int)((left + 999) / 1000);
    }

    struct pollfd pfd = {.fd = ctx->sock.fd, .events = POLLIN};
    int n = poll(&pfd, 1, wait);

    if (n < 0 && errno != EINTR) {
      ret = UBUS_STATUS_CONNECTION_FAILED;
      break;
    }
    if (n > 0) ubus_poll_msgs(ctx, req, 0);
  }

  ctx->stack_depth--;
  // The request often lives on the caller's stack, as in ubus_invoke, so it must be off the list
  // before this returns. A late reply then finds no match.
  unlink_request(req);
  req->blocked = false;
  if (req->status_msg)
    ret = req->status_code;
  else {
    req->status_code = ret;
    req->status_msg = true;
  }

  if (complete_cb) complete_cb(req, ret);

  /* Calls that came in meanwhile run from the loop, outside this wait. */
  if (ctx->stack_depth == 0 && !list_empty(&ctx->pending)) uloop_timeout_set(&ctx->pending_timer, 1);
  return ret;
}

// If the status is already in, the callback runs before this returns. Otherwise req must stay
// valid until it completes or is aborted, because the list links to it.
void ubus_complete_request_async(struct ubus_context *ctx, struct ubus_request *req) {
  unlink_request(req);
  req->blocked = false;
  if (req->status_msg) {
    if (req->complete_cb) req->complete_cb(req, req->status_code);
    return;
  }
  list_add(&req->list, &ctx->requests);
}

// Purely local: the peer is not told and complete_cb is not called.
void ubus_abort_request(struct ubus_context *, struct ubus_request *req) {
  unlink_request(req);
  req->cancelled = true;
}

// Only sends the call; the caller still has to pass req to one of the completing functions. The
// early error returns leave req zeroed with an empty list, so aborting it does no harm. The
// arguments must not live in ctx->buf, which is rebuilt here.
int ubus_invoke_async(struct ubus_context *ctx, uint32_t obj, const char *method, struct blob_attr *msg,
                      struct ubus_request *req) {
  struct blob_buf *b = &ctx->buf;

  if (!method) {
    memset(req, 0, sizeof(*req));
    INIT_LIST_HEAD(&req->list);
    return UBUS_STATUS_INVALID_ARGUMENT;
  }

  /* DATA always goes along, empty without arguments: owners demand it. */
  if (blob_buf_init(b, 0) < 0 || !blob_put_u32(b, UBUS_ATTR_OBJID, obj) ||
      !blob_put_string(b, UBUS_ATTR_METHOD, method) ||
      !blob_put(b, UBUS_ATTR_DATA, msg ? blob_data(msg) : NULL, msg ? (unsigned int)blob_len(msg) : 0)) {
    memset(req, 0, sizeof(*req));
    INIT_LIST_HEAD(&req->list);
    return UBUS_STATUS_NO_MEMORY;
  }

  return ubus_start_request(ctx, req, b->head, UBUS_MSG_INVOKE, obj);
}

int ubus_invoke(struct ubus_context *ctx, uint32_t obj, const char *method, struct blob_attr *msg,
                ubus_data_handler_t cb, void *priv, int timeout) {
  struct ubus_request req;
  int ret = ubus_invoke_async(ctx, obj, method, msg, &req);

  if (ret) return ret;
  req.data_cb = cb;
  req.priv = priv;
  return ubus_complete_request(ctx, &req, timeout);
}

namespace {

struct lookup_state {
  ubus_lookup_handler_t cb;
  void *priv;
  uint32_t id;
  bool found;
};

// Runs once for each DATA reply, and a reply without an id or path is skipped. The path and
// signature point into the received message, so a callback that wants to keep them must copy them.
void lookup_data_cb(struct ubus_request *req, int, struct blob_attr *body) {
  struct lookup_state *st = (struct lookup_state *)req->priv;
  struct blob_attr *tb[UBUS_ATTR_MAX];
  struct ubus_object_data obj;

  ubus_parse_msg(body, blob_pad_len(body), tb);
  if (!tb[UBUS_ATTR_OBJID] || !tb[UBUS_ATTR_OBJPATH]) return;

  obj.id = blob_get_u32(tb[UBUS_ATTR_OBJID]);
  obj.type_id = tb[UBUS_ATTR_OBJTYPE] ? blob_get_u32(tb[UBUS_ATTR_OBJTYPE]) : 0;
  obj.path = blob_get_string(tb[UBUS_ATTR_OBJPATH]);
  obj.signature = tb[UBUS_ATTR_SIGNATURE];

  // When several objects are reported, the first one supplies the id for ubus_lookup_id.
  if (!st->found) {
    st->id = obj.id;
    st->found = true;
  }
  if (st->cb) st->cb(req->ctx, &obj, st->priv);
}

// A NULL path sends the request without an OBJPATH. The wait has no time limit.
int lookup(struct ubus_context *ctx, const char *path, struct lookup_state *st) {
  struct blob_buf *b = &ctx->buf;
  struct ubus_request req;
  int ret;

  if (blob_buf_init(b, 0) < 0 || (path && !blob_put_string(b, UBUS_ATTR_OBJPATH, path))) return UBUS_STATUS_NO_MEMORY;

  ret = ubus_start_request(ctx, &req, b->head, UBUS_MSG_LOOKUP, 0);
  if (ret) return ret;
  req.raw_data_cb = lookup_data_cb;
  req.priv = st;
  return ubus_complete_request(ctx, &req, 0);
}

}  // namespace

int ubus_lookup(struct ubus_context *ctx, const char *path, ubus_lookup_handler_t cb, void *priv) {
  struct lookup_state st = {.cb = cb, .priv = priv, .id = 0, .found = false};

  return lookup(ctx, path, &st);
}

// On failure *id is left untouched.
int ubus_lookup_id(struct ubus_context *ctx, const char *path, uint32_t *id) {
  struct lookup_state st = {.cb = NULL, .priv = NULL, .id = 0, .found = false};
  int ret;

  if (!path || !id) return UBUS_STATUS_INVALID_ARGUMENT;

  ret = lookup(ctx, path, &st);
  if (ret) return ret;
  /* Never hand out id 0: a bus that answered OK without the object is wrong. */
  if (!st.found) return UBUS_STATUS_NOT_FOUND;
  *id = st.id;
  return UBUS_STATUS_OK;
}
