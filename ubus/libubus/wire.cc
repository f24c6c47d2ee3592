/*
 * Message framing on the bus socket: reading one message at a time from a
 * non-blocking stream, writing whole messages, and checking the message
 * attributes of a body that came from the (untrusted) bus daemon.
 */
#include "libubus_internal.h"

#include <errno.h>
#include <poll.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

namespace {

enum attr_kind { KIND_ANY, KIND_U8, KIND_U32, KIND_STRING };

/* What each message attribute id must look like to be accepted, by id. */
constexpr attr_kind attr_kinds[UBUS_ATTR_MAX] = {
    KIND_ANY,    /* UNSPEC */
    KIND_U32,    /* STATUS */
    KIND_STRING, /* OBJPATH */
    KIND_U32,    /* OBJID */
    KIND_STRING, /* METHOD */
    KIND_U32,    /* OBJTYPE */
    KIND_ANY,    /* SIGNATURE */
    KIND_ANY,    /* DATA */
    KIND_U32,    /* TARGET */
    KIND_U8,     /* ACTIVE */
    KIND_U8,     /* NO_REPLY */
    KIND_ANY,    /* SUBSCRIBERS */
    KIND_STRING, /* USER */
    KIND_STRING, /* GROUP */
};

bool attr_ok(const struct blob_attr *attr, attr_kind kind) {
  size_t len = blob_len(attr);
  const char *data = (const char *)blob_data(attr);

  switch (kind) {
    case KIND_U8:
      return len == 1;
    case KIND_U32:
      return len == 4;
    case KIND_STRING:
      return len >= 1 && data[len - 1] == '\0';
    case KIND_ANY:
      break;
  }
  return true;
}

uint32_t load_be32(const uint8_t *p) {
  return ((uint32_t)p[0] << 24) | ((uint32_t)p[1] << 16) | ((uint32_t)p[2] << 8) | p[3];
}

}  // namespace

void ubus_parse_msg(struct blob_attr *body, size_t buf_len, struct blob_attr **tb) {
  struct blob_attr *pos;
  size_t rem;

  memset(tb, 0, sizeof(*tb) * UBUS_ATTR_MAX);
  blob_for_each_attr_len(pos, body, buf_len, rem) {
    unsigned int id = blob_id(pos);

    if (id >= UBUS_ATTR_MAX || !attr_ok(pos, attr_kinds[id])) continue;
    tb[id] = pos;
  }
}

void ubus_mark_lost(struct ubus_context *ctx) {
  ctx->dead = true;
  ctx->sock.eof = true;
}

void ubus_reset_rx(struct ubus_context *ctx) {
  free(ctx->msgbuf.data);
  ctx->msgbuf.data = NULL;
  ctx->msgbuf_alloc = 0;
  ctx->msgbuf_data_len = 0;
  ctx->rx_hdr_pos = 0;
  ctx->rx_body_pos = 0;
  ctx->rx_dry = false;
}

int ubus_send_msg(struct ubus_context *ctx, uint16_t seq, struct blob_attr *body, int type, uint32_t peer) {
  struct ubus_msghdr hdr;
  struct iovec iov[2];
  struct msghdr msg;

  if (ctx->sock.fd < 0 || ctx->dead) return -1;

  hdr.version = 0;
  hdr.type = (uint8_t)type;
  hdr.seq = cpu_to_be16(seq);
  hdr.peer = cpu_to_be32(peer);

  iov[0].iov_base = &hdr;
  iov[0].iov_len = sizeof(hdr);
  iov[1].iov_base = body;
  iov[1].iov_len = blob_raw_len(body);

  memset(&msg, 0, sizeof(msg));
  msg.msg_iov = iov;
  msg.msg_iovlen = 2;

  while (msg.msg_iovlen > 0) {
    ssize_t n = sendmsg(ctx->sock.fd, &msg, MSG_NOSIGNAL);

    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) {
        struct pollfd pfd = {.fd = ctx->sock.fd, .events = POLLOUT};

        if (poll(&pfd, 1, -1) < 0 && errno != EINTR) break;
        continue;
      }
      break;
    }

    /* Skip what went out; a stream socket may take part of it. */
    size_t done = (size_t)n;
    while (msg.msg_iovlen > 0 && done >= msg.msg_iov[0].iov_len) {
      done -= msg.msg_iov[0].iov_len;
      msg.msg_iov++;
      msg.msg_iovlen--;
    }
    if (msg.msg_iovlen > 0) {
      msg.msg_iov[0].iov_base = (char *)msg.msg_iov[0].iov_base + done;
      msg.msg_iov[0].iov_len -= done;
    }
  }

  /* Messages are built in ctx->buf; a rare large one does not stay allocated. */
  if (ctx->buf.buflen > UBUS_BUF_KEEP) blob_buf_free(&ctx->buf);

  if (msg.msg_iovlen == 0) return 0;

  /* A message cut short leaves the stream unusable. */
  ubus_mark_lost(ctx);
  return -1;
}

namespace {

/*
 * One read; the bytes read (> 0), 0 if it would block, -1 if the connection
 * is lost (then marked so).
 */
ssize_t read_some(struct ubus_context *ctx, struct iovec *iov, int iovcnt) {
  for (;;) {
    ssize_t n = readv(ctx->sock.fd, iov, iovcnt);

    if (n > 0) return n;
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return 0;
    ubus_mark_lost(ctx);
    return -1;
  }
}

/* Sets up the body buffer once the 12 header bytes are in; false: bad length. */
bool start_body(struct ubus_context *ctx) {
  uint32_t len = load_be32(ctx->rx_hdr + 8) & BLOB_ATTR_LEN_MASK;
  size_t padded = ubus_pad4(len);

  if (len < sizeof(struct blob_attr) || padded > UBUS_MAX_MSGLEN) return false;

  if (ctx->msgbuf_alloc < padded) {
    void *buf = malloc(padded);

    if (!buf) return false;
    free(ctx->msgbuf.data);
    ctx->msgbuf.data = (struct blob_attr *)buf;
    ctx->msgbuf_alloc = (uint32_t)padded;
  }

  /* Padding the sender did not send reads as zeros. */
  memcpy(ctx->msgbuf.data, ctx->rx_hdr + 8, 4);
  memset((char *)ctx->msgbuf.data + len, 0, padded - len);
  memcpy(&ctx->msgbuf.hdr, ctx->rx_hdr, sizeof(ctx->msgbuf.hdr));
  ctx->msgbuf_data_len = len;
  ctx->rx_body_pos = 4;
  return true;
}

}  // namespace

/*
 * A message that is all there costs two reads: its header, then its body
 * together with at most 11 bytes of the next header. A read that comes back
 * short shows the socket empty, so the caller stops without a read that ends
 * in EAGAIN; the loop's level-triggered poll reports the socket again when
 * more arrives. A whole next message is never held back here, where no poll
 * would see it: 11 bytes are less than any header.
 */
int ubus_read_msg(struct ubus_context *ctx) {
  ctx->rx_dry = false;
  if (ctx->dead || ctx->sock.fd < 0) return -1;

  for (;;) {
    if (ctx->rx_hdr_pos < sizeof(ctx->rx_hdr)) {
      size_t want = sizeof(ctx->rx_hdr) - ctx->rx_hdr_pos;
      struct iovec iov = {ctx->rx_hdr + ctx->rx_hdr_pos, want};
      ssize_t n = read_some(ctx, &iov, 1);

      if (n <= 0) return (int)n;
      ctx->rx_hdr_pos += (uint32_t)n;
      if ((size_t)n < want) {
        ctx->rx_dry = true;
        return 0;
      }
    }

    if (ctx->rx_body_pos == 0 && !start_body(ctx)) {
      /* A length we cannot take leaves no way to find the next message. */
      ubus_mark_lost(ctx);
      return -1;
    }

    /* start_body copied the header out: rx_hdr takes the next one. */
    size_t want = ctx->msgbuf_data_len - ctx->rx_body_pos;
    uint32_t next = 0;

    if (want > 0) {
      struct iovec iov[2] = {
          {(char *)ctx->msgbuf.data + ctx->rx_body_pos, want},
          {ctx->rx_hdr, sizeof(ctx->rx_hdr) - 1},
      };
      ssize_t n = read_some(ctx, iov, 2);

      if (n <= 0) return (int)n;
      if ((size_t)n < want) {
        ctx->rx_body_pos += (uint32_t)n;
        ctx->rx_dry = true;
        return 0;
      }
      next = (uint32_t)((size_t)n - want);
      ctx->rx_dry = next < sizeof(ctx->rx_hdr) - 1;
    }
    ctx->rx_hdr_pos = next;
    ctx->rx_body_pos = 0;

    /* Other protocol versions are not ours to interpret. */
    if (ctx->msgbuf.hdr.version != 0) {
      if (ctx->rx_dry) return 0;
      continue;
    }
    return 1;
  }
}
