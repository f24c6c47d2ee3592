/*
 * Bus client library: connection to the bus daemon, object registration,
 * method calls in both directions and lookups. Messages are an 8-byte
 * header (version, type, seq, peer) followed by one blob attribute holding
 * the message attributes; everything on the wire is big-endian.
 * C API header: usable from C and C++, the libubox headers it includes too.
 */
#ifndef LIBUBUS_H
#define LIBUBUS_H

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* The libubox headers declare plain C functions: this block gives them C
 * linkage in C++ too. */
#include <libubox/avl.h>
#include <libubox/blobmsg.h>
#include <libubox/list.h>
#include <libubox/uloop.h>
#include <libubox/utils.h>

#define UBUS_SYSTEM_OBJECT_EVENT 1
#define UBUS_SYSTEM_OBJECT_ACL 2
#define UBUS_SYSTEM_OBJECT_MONITOR 3

enum ubus_msg_type {
  UBUS_MSG_HELLO,
  UBUS_MSG_STATUS,
  UBUS_MSG_DATA,
  UBUS_MSG_PING,
  UBUS_MSG_LOOKUP,
  UBUS_MSG_INVOKE,
  UBUS_MSG_ADD_OBJECT,
  UBUS_MSG_REMOVE_OBJECT,
  UBUS_MSG_SUBSCRIBE,
  UBUS_MSG_UNSUBSCRIBE,
  UBUS_MSG_NOTIFY,
  UBUS_MSG_MONITOR,
  __UBUS_MSG_LAST,
};

enum ubus_msg_attr {
  UBUS_ATTR_UNSPEC,
  UBUS_ATTR_STATUS,
  UBUS_ATTR_OBJPATH,
  UBUS_ATTR_OBJID,
  UBUS_ATTR_METHOD,
  UBUS_ATTR_OBJTYPE,
  UBUS_ATTR_SIGNATURE,
  UBUS_ATTR_DATA,
  UBUS_ATTR_TARGET,
  UBUS_ATTR_ACTIVE,
  UBUS_ATTR_NO_REPLY,
  UBUS_ATTR_SUBSCRIBERS,
  UBUS_ATTR_USER,
  UBUS_ATTR_GROUP,
  UBUS_ATTR_MAX,
};

enum ubus_msg_status {
  UBUS_STATUS_OK,
  UBUS_STATUS_INVALID_COMMAND,
  UBUS_STATUS_INVALID_ARGUMENT,
  UBUS_STATUS_METHOD_NOT_FOUND,
  UBUS_STATUS_NOT_FOUND,
  UBUS_STATUS_NO_DATA,
  UBUS_STATUS_PERMISSION_DENIED,
  UBUS_STATUS_TIMEOUT,
  UBUS_STATUS_NOT_SUPPORTED,
  UBUS_STATUS_UNKNOWN_ERROR,
  UBUS_STATUS_CONNECTION_FAILED,
  UBUS_STATUS_NO_MEMORY,
  UBUS_STATUS_PARSE_ERROR,
  UBUS_STATUS_SYSTEM_ERROR,
  __UBUS_STATUS_LAST,
};

/* Message header as it travels: seq and peer big-endian. */
struct ubus_msghdr {
  uint8_t version;
  uint8_t type;
  uint16_t seq;
  uint32_t peer;
} __attribute__((packed));

struct ubus_context;
struct ubus_object;
struct ubus_request;
struct ubus_request_data;
struct ubus_object_data;

typedef void (*ubus_lookup_handler_t)(struct ubus_context *ctx, struct ubus_object_data *obj, void *priv);
typedef int (*ubus_handler_t)(struct ubus_context *ctx, struct ubus_object *obj, struct ubus_request_data *req,
                              const char *method, struct blob_attr *msg);
typedef void (*ubus_state_handler_t)(struct ubus_context *ctx, struct ubus_object *obj);
typedef void (*ubus_data_handler_t)(struct ubus_request *req, int type, struct blob_attr *msg);
typedef void (*ubus_complete_handler_t)(struct ubus_request *req, int ret);

struct ubus_event_handler;
struct ubus_subscriber;
struct ubus_notify_request;

typedef void (*ubus_event_handler_t)(struct ubus_context *ctx, struct ubus_event_handler *ev, const char *type,
                                     struct blob_attr *msg);
typedef void (*ubus_remove_handler_t)(struct ubus_context *ctx, struct ubus_subscriber *obj, uint32_t id);
typedef bool (*ubus_new_object_handler_t)(struct ubus_context *ctx, struct ubus_subscriber *sub, const char *path);
typedef void (*ubus_notify_complete_handler_t)(struct ubus_notify_request *req, int idx, int ret);
typedef void (*ubus_notify_data_handler_t)(struct ubus_notify_request *req, int type, struct blob_attr *msg);

/*
 * Tags of a method, or-ed into ubus_method.tags: what kind of call it is
 * (one that reports state, one that administers, one meant for its own
 * software only), for access lists that grant by tag. This bus grants by
 * method name only, so the tags stay with the program.
 */
#define UBUS_TAG_STATUS (1ul << 0)
#define UBUS_TAG_ADMIN (1ul << 1)
#define UBUS_TAG_PRIVATE (1ul << 2)

struct ubus_method {
  const char *name;
  ubus_handler_t handler;

  /* Bit i set: policy entry i is announced in the signature (0 = all). */
  unsigned long mask;
  unsigned long tags;
  const struct blobmsg_policy *policy;
  int n_policy;
};

struct ubus_object_type {
  const char *name;
  uint32_t id;

  const struct ubus_method *methods;
  int n_methods;
};

struct ubus_object {
  struct avl_node avl;

  const char *name;
  uint32_t id;

  const char *path;
  struct ubus_object_type *type;

  ubus_state_handler_t subscribe_cb;
  bool has_subscribers;

  const struct ubus_method *methods;
  int n_methods;
};

/* Receives every event whose name matches one of its patterns. */
struct ubus_event_handler {
  struct ubus_object obj;

  ubus_event_handler_t cb;
};

/*
 * Watches other objects: cb gets their notifications, remove_cb the id of
 * a watched object that went away. With new_obj_cb it subscribes itself to
 * every existing and later object for which new_obj_cb says true.
 */
struct ubus_subscriber {
  struct list_head list;
  struct ubus_object obj;

  ubus_handler_t cb;
  ubus_remove_handler_t remove_cb;
  ubus_new_object_handler_t new_obj_cb;
};

struct ubus_object_data {
  uint32_t id;
  uint32_t type_id;
  const char *path;
  struct blob_attr *signature;
};

struct ubus_acl_key {
  const char *user;
  const char *group;
  const char *object;
};

/* One incoming call, as seen by a method handler. */
struct ubus_request_data {
  uint32_t object;
  uint32_t peer;
  uint16_t seq;

  struct ubus_acl_key acl;

  bool deferred;
  bool no_reply;
  int fd;
};

/* One outgoing request (call, lookup, registration) waiting for its STATUS. */
struct ubus_request {
  struct list_head list;

  int status_code;
  bool status_msg;
  bool blocked;
  bool cancelled;

  bool notify;

  uint32_t peer;
  uint16_t seq;

  ubus_data_handler_t raw_data_cb;
  ubus_data_handler_t data_cb;
  ubus_complete_handler_t complete_cb;

  int fd;

  struct ubus_context *ctx;
  void *priv;
};

/* Subscribers answering one notification that the caller waits for. */
#define UBUS_MAX_NOTIFY_PEERS 16

/*
 * A notification sent to an object's subscribers: status_cb(req, index,
 * status) per subscriber that answered (index 1..16 in the order the bus
 * listed them), data_cb per DATA one of them sent, complete_cb(req, 0, 0)
 * once all have answered or the wait ended.
 */
struct ubus_notify_request {
  struct ubus_request req;

  ubus_notify_complete_handler_t status_cb;
  ubus_notify_complete_handler_t complete_cb;
  ubus_notify_data_handler_t data_cb;

  uint32_t pending;
  uint32_t id[UBUS_MAX_NOTIFY_PEERS + 1];
};

/* Attributes of a MONITOR message body (their own id space). */
enum ubus_monitor_attr {
  UBUS_MONITOR_CLIENT,
  UBUS_MONITOR_PEER,
  UBUS_MONITOR_SEND,
  UBUS_MONITOR_SEQ,
  UBUS_MONITOR_TYPE,
  UBUS_MONITOR_DATA,
  UBUS_MONITOR_MAX,
};

/* Receive state: the header being read and the body buffer it announces. */
struct ubus_msghdr_buf {
  struct ubus_msghdr hdr;
  struct blob_attr *data;
};

struct ubus_context {
  struct list_head requests;
  struct avl_tree objects;
  struct list_head pending;

  struct uloop_fd sock;
  struct uloop_timeout pending_timer;

  uint32_t local_id;
  uint16_t request_seq;
  int stack_depth;

  /*
	 * Called from the socket callback once the bus connection is gone.
	 * The default ends uloop_run() if the socket is still registered with
	 * the loop; an epoll hang-up unregisters it first, so daemons install
	 * their own (uloop_end() or ubus_reconnect()).
	 */
  void (*connection_lost)(struct ubus_context *ctx);
  /* Copies of the bus traffic, once ubus_monitor_start() succeeded. */
  void (*monitor_cb)(struct ubus_context *ctx, uint32_t seq, struct blob_attr *data);

  struct ubus_msghdr_buf msgbuf;
  uint32_t msgbuf_data_len;

  /* Library-private state below. */
  uint8_t rx_hdr[12];
  uint32_t rx_hdr_pos;
  uint32_t rx_body_pos;
  uint32_t msgbuf_alloc;
  bool rx_dry;
  bool dead;
  bool want_uloop;
  struct blob_buf buf;
  /* Subscribers with a new_obj_cb, and the handler of "ubus.object.add" they share. */
  struct list_head auto_subscribers;
  struct ubus_event_handler auto_subscribe_event_handler;
};

const char *ubus_strerror(int error);

/* Connects to path (NULL: the default socket); NULL on failure. */
struct ubus_context *ubus_connect(const char *path);
int ubus_connect_ctx(struct ubus_context *ctx, const char *path);
void ubus_shutdown(struct ubus_context *ctx);
void ubus_free(struct ubus_context *ctx);

/*
 * Drops the current connection and connects again; objects registered on
 * the context are registered anew (new ids), and the socket goes back into
 * the loop if it was there. 0 or a UBUS_STATUS_* code.
 */
int ubus_reconnect(struct ubus_context *ctx, const char *path);

void ubus_add_uloop(struct ubus_context *ctx);

/* Reads and dispatches what the socket holds, as the loop callback does. */
void ubus_handle_event(struct ubus_context *ctx);

int ubus_add_object(struct ubus_context *ctx, struct ubus_object *obj);
int ubus_remove_object(struct ubus_context *ctx, struct ubus_object *obj);

int ubus_lookup(struct ubus_context *ctx, const char *path, ubus_lookup_handler_t cb, void *priv);
int ubus_lookup_id(struct ubus_context *ctx, const char *path, uint32_t *id);

/* timeout in ms, 0 waits forever. Returns the call's status. */
int ubus_invoke(struct ubus_context *ctx, uint32_t obj, const char *method, struct blob_attr *msg,
                ubus_data_handler_t cb, void *priv, int timeout);
int ubus_invoke_async(struct ubus_context *ctx, uint32_t obj, const char *method, struct blob_attr *msg,
                      struct ubus_request *req);

/* Waits for req's STATUS (timeout in ms, 0 = forever). */
int ubus_complete_request(struct ubus_context *ctx, struct ubus_request *req, int timeout);
/* Lets the socket callback finish req; complete_cb is called then. */
void ubus_complete_request_async(struct ubus_context *ctx, struct ubus_request *req);
void ubus_abort_request(struct ubus_context *ctx, struct ubus_request *req);

/* One DATA answer to an incoming call; 0, or UBUS_STATUS_NO_DATA. */
int ubus_send_reply(struct ubus_context *ctx, struct ubus_request_data *req, struct blob_attr *msg);

/* Takes over req so that the handler can return and answer later. */
void ubus_defer_request(struct ubus_context *ctx, struct ubus_request_data *req, struct ubus_request_data *new_req);
void ubus_complete_deferred_request(struct ubus_context *ctx, struct ubus_request_data *req, int ret);

/*
 * Events. The handler's object is registered on first use (anonymous
 * unless both obj.name and obj.type are set); each call adds one pattern,
 * a trailing '*' matching every name that begins with the rest. Waits for
 * the bus without a time limit; 0 or the bus's status.
 */
int ubus_register_event_handler(struct ubus_context *ctx, struct ubus_event_handler *ev, const char *pattern);
/* Drops the handler's object and with it all of its patterns. */
static inline int ubus_unregister_event_handler(struct ubus_context *ctx, struct ubus_event_handler *ev) {
  return ubus_remove_object(ctx, &ev->obj);
}
/* Sends event `id` with the children of `data` as its table; 0 or the bus's status. */
int ubus_send_event(struct ubus_context *ctx, const char *id, struct blob_attr *data);

/* Subscriptions: registers s->obj (anonymous); 0 or the registration's status. */
int ubus_register_subscriber(struct ubus_context *ctx, struct ubus_subscriber *obj);
int ubus_unregister_subscriber(struct ubus_context *ctx, struct ubus_subscriber *obj);
int ubus_subscribe(struct ubus_context *ctx, struct ubus_subscriber *obj, uint32_t id);
int ubus_unsubscribe(struct ubus_context *ctx, struct ubus_subscriber *obj, uint32_t id);

/*
 * Notifies obj's subscribers. timeout < 0: nobody answers, returns 0 at
 * once; otherwise waits (0 = forever) for every listed subscriber: 0, or
 * UBUS_STATUS_TIMEOUT. What the subscribers or the bus answered is not
 * reflected in the result.
 */
int ubus_notify(struct ubus_context *ctx, struct ubus_object *obj, const char *type, struct blob_attr *msg,
                int timeout);
/* Sends the notification; set the callbacks, then ubus_complete_request_async(). */
int ubus_notify_async(struct ubus_context *ctx, struct ubus_object *obj, const char *type, struct blob_attr *msg,
                      struct ubus_notify_request *req);

/* Makes this connection a monitor of all traffic (root only), or stops it. */
int ubus_monitor_start(struct ubus_context *ctx);
int ubus_monitor_stop(struct ubus_context *ctx);

#define UBUS_METHOD(_name, _handler, _policy) \
  { .name = _name, .handler = _handler, .mask = 0, .tags = 0, .policy = _policy, .n_policy = ARRAY_SIZE(_policy) }

#define UBUS_METHOD_MASK(_name, _handler, _policy, _mask) \
  { .name = _name, .handler = _handler, .mask = _mask, .tags = 0, .policy = _policy, .n_policy = ARRAY_SIZE(_policy) }

#define UBUS_METHOD_TAG(_name, _handler, _policy, _tags) \
  { .name = _name, .handler = _handler, .mask = 0, .tags = _tags, .policy = _policy, .n_policy = ARRAY_SIZE(_policy) }

#define UBUS_METHOD_NOARG(_name, _handler) \
  { .name = _name, .handler = _handler, .mask = 0, .tags = 0, .policy = NULL, .n_policy = 0 }

#define UBUS_METHOD_TAG_NOARG(_name, _handler, _tags) \
  { .name = _name, .handler = _handler, .mask = 0, .tags = _tags, .policy = NULL, .n_policy = 0 }

#define UBUS_OBJECT_TYPE(_name, _methods) \
  { .name = _name, .id = 0, .methods = _methods, .n_methods = ARRAY_SIZE(_methods) }

#ifdef __cplusplus
}
#endif

#endif
