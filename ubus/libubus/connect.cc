/*
 * The connection: connect and HELLO, the loop callback that reads and
 * dispatches messages, the queue of calls that arrive during a synchronous
 * request, reconnecting, and teardown.
 */
#include "libubus_internal.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>

namespace {

/* Messages handled per loop callback, so timers and other fds get a turn. */
constexpr unsigned MSGS_PER_CALLBACK = 64;

/*
 * How long a connect may take, the bus daemon's greeting included: a bus
 * that accepts and then says nothing (stopped, or hung) must not hold its
 * client for ever. A local bus answers at once.
 */
constexpr int CONNECT_DEADLINE_MS = 10000;

struct connect_wait {
  struct timespec deadline; /* CLOCK_MONOTONIC */
  bool stopped_before;      /* the loop was asked to stop before the connect */
};

/* Milliseconds left until the deadline, at least 0. */
int ms_left(const connect_wait *w) {
  struct timespec now;

  clock_gettime(CLOCK_MONOTONIC, &now);
  long long ms = (long long)(w->deadline.tv_sec - now.tv_sec) * 1000 + (w->deadline.tv_nsec - now.tv_nsec) / 1000000;
  return ms < 0 ? 0 : ms > CONNECT_DEADLINE_MS ? CONNECT_DEADLINE_MS : (int)ms;
}

bool stop_asked(void) { return __atomic_load_n(&uloop_cancelled, __ATOMIC_SEQ_CST); }

/*
 * A signal that interrupts the wait ends it once it asked the loop to stop:
 * SIGINT and SIGTERM through the loop's handlers (installed by
 * ubus_connect), or a handler of the program's own that calls uloop_end().
 * Others (a child that exits) let the wait go on, within the deadline.
 */
bool interrupted_for_good(void) { return errno == EINTR && stop_asked(); }

/* Waits until fd is ready for events, or the deadline or a stop. */
bool wait_for(int fd, short events, const connect_wait *w) {
  for (;;) {
    if (!w->stopped_before && stop_asked()) {
      errno = EINTR;
      return false;
    }
    struct pollfd pfd = {.fd = fd, .events = events, .revents = 0};
    int n = poll(&pfd, 1, ms_left(w));

    if (n > 0) return true;
    if (n == 0) {
      errno = ETIMEDOUT;
      return false;
    }
    if (errno != EINTR || interrupted_for_good()) return false;
  }
}

bool read_full(int fd, void *buf, size_t len, const connect_wait *w) {
  size_t done = 0;

  while (done < len) {
    if (!wait_for(fd, POLLIN, w)) return false;
    ssize_t n = recv(fd, (char *)buf + done, len - done, MSG_DONTWAIT);

    if (n > 0)
      done += (size_t)n;
    else if (n < 0 && (errno == EINTR || errno == EAGAIN))
      continue;
    else
      return false;
  }
  return true;
}

bool connect_unix(int fd, const char *path, const connect_wait *w) {
  struct sockaddr_un addr;
  size_t len = strlen(path);

  if (len >= sizeof(addr.sun_path)) {
    errno = ENAMETOOLONG;
    return false;
  }
  memset(&addr, 0, sizeof(addr));
  addr.sun_family = AF_UNIX;
  memcpy(addr.sun_path, path, len + 1);

  /* A bus whose backlog is full keeps a blocking connect waiting: the send
	 * timeout bounds that wait on a local socket. */
  struct timeval none = {.tv_sec = 0, .tv_usec = 0};

  for (;;) {
    int ms = ms_left(w);

    if (ms == 0) {
      errno = ETIMEDOUT;
      return false;
    }
    if (!w->stopped_before && stop_asked()) {
      errno = EINTR;
      return false;
    }
    struct timeval tv = {.tv_sec = ms / 1000, .tv_usec = (ms % 1000) * 1000};

    setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof(tv));
    int rc = connect(fd, (struct sockaddr *)&addr, sizeof(addr));
    int err = errno;

    setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &none, sizeof(none));
    if (rc == 0 || err == EISCONN) return true;
    errno = err;
    if (err != EINTR || interrupted_for_good()) return false;
  }
}

/* Connects and takes the HELLO; returns the socket, or -1. */
int open_connection(const char *path, uint32_t *local_id) {
  uint8_t hdr[12];
  uint32_t body_len, peer;
  char discard[256];
  connect_wait w;
  int fd;

  clock_gettime(CLOCK_MONOTONIC, &w.deadline);
  w.deadline.tv_sec += CONNECT_DEADLINE_MS / 1000;
  w.stopped_before = stop_asked();
  fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  if (!connect_unix(fd, path ? path : UBUS_UNIX_SOCKET, &w) || !read_full(fd, hdr, sizeof(hdr), &w)) goto fail;

  body_len = ((uint32_t)hdr[8] << 24 | (uint32_t)hdr[9] << 16 | (uint32_t)hdr[10] << 8 | hdr[11]) & BLOB_ATTR_LEN_MASK;
  peer = (uint32_t)hdr[4] << 24 | (uint32_t)hdr[5] << 16 | (uint32_t)hdr[6] << 8 | hdr[7];

  /* Id 1 is not a client id; anything else here is not our bus. */
  if (hdr[0] != 0 || hdr[1] != UBUS_MSG_HELLO || peer <= 1 || body_len < sizeof(struct blob_attr) ||
      ubus_pad4(body_len) > UBUS_MAX_MSGLEN)
    goto fail;

  for (size_t left = body_len - sizeof(struct blob_attr); left > 0;) {
    size_t chunk = left < sizeof(discard) ? left : sizeof(discard);

    if (!read_full(fd, discard, chunk, &w)) goto fail;
    left -= chunk;
  }

  if (fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK) < 0) goto fail;
  *local_id = peer;
  return fd;

fail:
  close(fd);
  return -1;
}

void default_connection_lost(struct ubus_context *ctx) {
  if (ctx->sock.registered) uloop_end();
}

void process_pending(struct uloop_timeout *t);

/* Dispatches one received message whose body the caller hands over. */
void dispatch(struct ubus_context *ctx, const struct ubus_rx_hdr *hdr, struct blob_attr *body, size_t buf_len,
              bool *taken) {
  struct blob_attr *tb[UBUS_ATTR_MAX];

  *taken = false;
  switch (hdr->type) {
    case UBUS_MSG_STATUS:
    case UBUS_MSG_DATA:
      ubus_parse_msg(body, buf_len, tb);
      ubus_process_req_msg(ctx, hdr, body, tb);
      break;
    case UBUS_MSG_INVOKE:
    case UBUS_MSG_NOTIFY:
    case UBUS_MSG_UNSUBSCRIBE:
      if (ctx->stack_depth > 0) {
        /* Not inside someone's synchronous wait: run it from the loop later. */
        struct ubus_pending_msg *pm = (struct ubus_pending_msg *)calloc(1, sizeof(*pm));

        if (!pm) break;
        pm->hdr = *hdr;
        pm->body = body;
        list_add_tail(&pm->list, &ctx->pending);
        *taken = true;
        break;
      }
      /* Calls queued during an earlier wait go first: events keep their order. */
      if (!list_empty(&ctx->pending)) process_pending(&ctx->pending_timer);
      ubus_parse_msg(body, buf_len, tb);
      ubus_process_obj_msg(ctx, hdr, body, tb);
      break;
    case UBUS_MSG_MONITOR:
      /* Not queued: a monitor sees traffic in the order the bus sent it. */
      if (ctx->monitor_cb) ctx->monitor_cb(ctx, hdr->seq, body);
      break;
    default:
      break;
  }
}

void process_pending(struct uloop_timeout *t) {
  struct ubus_context *ctx = container_of(t, struct ubus_context, pending_timer);

  while (ctx->stack_depth == 0 && !list_empty(&ctx->pending)) {
    struct ubus_pending_msg *pm = list_first_entry(&ctx->pending, struct ubus_pending_msg, list);
    struct blob_attr *tb[UBUS_ATTR_MAX];

    list_del(&pm->list);
    ubus_parse_msg(pm->body, blob_pad_len(pm->body), tb);
    ubus_process_obj_msg(ctx, &pm->hdr, pm->body, tb);
    free(pm->body);
    free(pm);
  }
}

void connection_lost(struct ubus_context *ctx) {
  int fd = ctx->sock.fd;

  ubus_fail_async_requests(ctx, UBUS_STATUS_TIMEOUT);
  if (ctx->connection_lost) ctx->connection_lost(ctx);

  /* Still the dead socket: a level-triggered loop would spin on it. */
  if (ctx->sock.fd == fd && ctx->dead && ctx->sock.registered) uloop_fd_delete(&ctx->sock);
}

void sock_cb(struct uloop_fd *u, unsigned int) {
  struct ubus_context *ctx = container_of(u, struct ubus_context, sock);

  ubus_poll_msgs(ctx, NULL, MSGS_PER_CALLBACK);
  /*
	 * The bus daemon has closed its end, and a hung-up socket is reported
	 * once and then taken out of the loop: what it sent before is all there,
	 * so it is read to the end now, where the loss is found. A handler that
	 * reconnects clears eof and ends this.
	 */
  while (!ctx->dead && (u->eof || u->error)) ubus_poll_msgs(ctx, NULL, 0);
  if (ctx->dead) connection_lost(ctx);
}

void close_socket(struct ubus_context *ctx) {
  if (ctx->sock.registered) uloop_fd_delete(&ctx->sock);
  if (ctx->sock.fd >= 0) close(ctx->sock.fd);
  ctx->sock.fd = -1;
  ubus_reset_rx(ctx);
}

}  // namespace

void ubus_poll_msgs(struct ubus_context *ctx, struct ubus_request *until, unsigned max_msgs) {
  for (unsigned n = 0; max_msgs == 0 || n < max_msgs; n++) {
    if (ubus_read_msg(ctx) <= 0) return;

    /* Handlers may start requests of their own that read into msgbuf. */
    struct ubus_rx_hdr hdr = {
        .version = ctx->msgbuf.hdr.version,
        .type = ctx->msgbuf.hdr.type,
        .seq = be16_to_cpu(ctx->msgbuf.hdr.seq),
        .peer = be32_to_cpu(ctx->msgbuf.hdr.peer),
    };
    struct blob_attr *body = ctx->msgbuf.data;
    uint32_t alloc = ctx->msgbuf_alloc;
    bool taken;

    ctx->msgbuf.data = NULL;
    ctx->msgbuf_alloc = 0;
    dispatch(ctx, &hdr, body, alloc, &taken);
    if (!taken) {
      /* Keep a small buffer for reuse; a rare large one goes back. */
      if (!ctx->msgbuf.data && alloc <= UBUS_BUF_KEEP) {
        ctx->msgbuf.data = body;
        ctx->msgbuf_alloc = alloc;
      } else {
        free(body);
      }
    }

    if (until && until->status_msg) return;
    /* The socket was empty at the last read: no read to find that out. */
    if (ctx->rx_dry) return;
  }
}

void ubus_drop_pending(struct ubus_context *ctx) {
  while (!list_empty(&ctx->pending)) {
    struct ubus_pending_msg *pm = list_first_entry(&ctx->pending, struct ubus_pending_msg, list);

    list_del(&pm->list);
    free(pm->body);
    free(pm);
  }
}

int ubus_connect_ctx(struct ubus_context *ctx, const char *path) {
  uint32_t id = 0;

  memset(ctx, 0, sizeof(*ctx));
  INIT_LIST_HEAD(&ctx->requests);
  INIT_LIST_HEAD(&ctx->pending);
  INIT_LIST_HEAD(&ctx->auto_subscribers);
  ctx->sock.fd = -1;
  ctx->sock.cb = sock_cb;
  ctx->pending_timer.cb = process_pending;
  ctx->connection_lost = default_connection_lost;

  /* The loop (and its signal handling) exists from connect time on. */
  if (uloop_init() < 0) return -1;

  ctx->sock.fd = open_connection(path, &id);
  if (ctx->sock.fd < 0) return -1;
  ctx->local_id = id;
  return 0;
}

struct ubus_context *ubus_connect(const char *path) {
  struct ubus_context *ctx = (struct ubus_context *)calloc(1, sizeof(*ctx));

  if (!ctx) return NULL;
  if (ubus_connect_ctx(ctx, path) < 0) {
    free(ctx);
    return NULL;
  }
  return ctx;
}

int ubus_reconnect(struct ubus_context *ctx, const char *path) {
  bool in_loop = ctx->want_uloop || ctx->sock.registered;
  uint32_t id = 0;
  int fd;

  close_socket(ctx);
  ubus_fail_async_requests(ctx, UBUS_STATUS_CONNECTION_FAILED);
  /* Calls of the old connection cannot be answered on the new one. */
  ubus_drop_pending(ctx);
  uloop_timeout_cancel(&ctx->pending_timer);

  fd = open_connection(path, &id);
  if (fd < 0) {
    ctx->dead = true;
    return UBUS_STATUS_CONNECTION_FAILED;
  }

  ctx->sock.fd = fd;
  ctx->sock.eof = false;
  ctx->sock.error = false;
  ctx->dead = false;
  ctx->local_id = id;
  if (in_loop) ubus_add_uloop(ctx);

  return ubus_register_all_objects(ctx);
}

void ubus_add_uloop(struct ubus_context *ctx) {
  ctx->want_uloop = true;
  if (ctx->sock.fd >= 0) uloop_fd_add(&ctx->sock, ULOOP_BLOCKING | ULOOP_READ);
}

void ubus_handle_event(struct ubus_context *ctx) { ctx->sock.cb(&ctx->sock, ULOOP_READ); }

void ubus_shutdown(struct ubus_context *ctx) {
  if (!ctx) return;
  close_socket(ctx);
  uloop_timeout_cancel(&ctx->pending_timer);
  ubus_drop_pending(ctx);
  blob_buf_free(&ctx->buf);
}

void ubus_free(struct ubus_context *ctx) {
  if (!ctx) return;
  ubus_shutdown(ctx);
  free(ctx);
}
