/*
 * Pieces shared by the libubus sources; not part of the public API.
 */
#ifndef LIBUBUS_INTERNAL_H
#define LIBUBUS_INTERNAL_H

#include <libubus.h>

/* The bus daemon's socket: the build passes it as a compiler definition, as
 * the router's build does; no public header names it. */
#ifndef UBUS_UNIX_SOCKET
#define UBUS_UNIX_SOCKET "/var/run/ubus/ubus.sock"
#endif

/* Largest message body (padded) either side accepts; the header is extra. */
#define UBUS_MAX_MSGLEN 1048576

/* Largest send or receive buffer kept between messages. */
#define UBUS_BUF_KEEP (64 * 1024)

/* Host-order copy of a received message header. */
struct ubus_rx_hdr {
  uint8_t version;
  uint8_t type;
  uint16_t seq;
  uint32_t peer;
};

/* A call or notification that arrived while a synchronous request waited. */
struct ubus_pending_msg {
  struct list_head list;
  struct ubus_rx_hdr hdr;
  struct blob_attr *body;
};

/* wire.cc */

/*
 * Fills tb[0..UBUS_ATTR_MAX) from the children of the message body `body`
 * (the buffer holds `buf_len` bytes): unknown ids and children that fail
 * their type check are ignored; of duplicates the last one wins.
 */
void ubus_parse_msg(struct blob_attr *body, size_t buf_len, struct blob_attr **tb);

/*
 * Writes header + body, polling while the socket is full. 0, or -1 when the
 * connection is unusable (it is then marked lost).
 */
int ubus_send_msg(struct ubus_context *ctx, uint16_t seq, struct blob_attr *body, int type, uint32_t peer);

/*
 * Reads towards the next message. 1: a whole message is in ctx->msgbuf;
 * 0: the socket has no more bytes now; -1: the connection is lost. Sets
 * ctx->rx_dry when its last read showed the socket empty.
 */
int ubus_read_msg(struct ubus_context *ctx);

/* Marks the connection unusable; the loop callback reports it. */
void ubus_mark_lost(struct ubus_context *ctx);

/* Frees the receive buffer and forgets any half-read message. */
void ubus_reset_rx(struct ubus_context *ctx);

/* connect.cc */

/*
 * Reads and dispatches messages until the socket runs dry, the connection
 * is lost, `until` (if any) has its STATUS, or `max_msgs` (0 = no limit)
 * messages were handled.
 */
void ubus_poll_msgs(struct ubus_context *ctx, struct ubus_request *until, unsigned max_msgs);

/* Drops every queued incoming call (e.g. those of a closed connection). */
void ubus_drop_pending(struct ubus_context *ctx);

/* request.cc */

int ubus_start_request(struct ubus_context *ctx, struct ubus_request *req, struct blob_attr *body, int type,
                       uint32_t peer);
void ubus_process_req_msg(struct ubus_context *ctx, const struct ubus_rx_hdr *hdr, struct blob_attr *body,
                          struct blob_attr **tb);
/* Completes every request not being waited for synchronously with `status`. */
void ubus_fail_async_requests(struct ubus_context *ctx, int status);

/* object.cc */

void ubus_process_obj_msg(struct ubus_context *ctx, const struct ubus_rx_hdr *hdr, struct blob_attr *body,
                          struct blob_attr **tb);
/* Registers every object of the context again, e.g. on a new connection. */
int ubus_register_all_objects(struct ubus_context *ctx);
/* The context's object with this id, or NULL. */
struct ubus_object *ubus_find_object(struct ubus_context *ctx, uint32_t id);

/* subscriber.cc */

/* The bus's UNSUBSCRIBE: a watched object went away. */
void ubus_process_unsubscribe(struct ubus_context *ctx, struct blob_attr **tb);

/* notify.cc */

/* Whether a reply with this seq and peer belongs to the notification req. */
bool ubus_notify_matches(struct ubus_request *req, uint16_t seq, uint32_t peer);
/* Takes one DATA or STATUS of the notification; true once it is complete. */
bool ubus_notify_reply(struct ubus_request *req, const struct ubus_rx_hdr *hdr, struct blob_attr **tb);

/* Unaligned-safe big-endian reads from a payload. */
static inline uint32_t ubus_attr_u32(const struct blob_attr *attr) { return blob_get_u32(attr); }

static inline size_t ubus_pad4(size_t len) { return (len + 3) & ~(size_t)3; }

#endif
