// sablewatch: answers "ipsec-status" / "status" and "statusall" on ubus with
// the standard output of `ipsec status` and `ipsec statusall`.
#include <libubus.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

// Largest text buffer of the two methods; each method uses its own capacity.
constexpr size_t IPSEC_TEXT_MAX = 4096;
constexpr size_t IPSEC_STATUS_CAPACITY = 4024;
constexpr size_t IPSEC_STATUSALL_CAPACITY = 4096;
constexpr size_t IPSEC_LINE_SIZE = 128;
static_assert(IPSEC_STATUS_CAPACITY <= IPSEC_TEXT_MAX && IPSEC_STATUSALL_CAPACITY <= IPSEC_TEXT_MAX);

// Pause between attempts to reach the bus again after it went away.
constexpr int RECONNECT_DELAY_MS = 1000;

struct ubus_context *ubus_ctx;

// Shared by both handlers: calls run one at a time on the loop's thread.
// Initialised for every answer and never freed, so its storage is reused.
struct blob_buf ipsec_reply_buf;

int run_ipsec_query(struct ubus_context *ctx, struct ubus_request_data *req, const char *command,
                    size_t capacity)
{
  char line[IPSEC_LINE_SIZE];
  char text[IPSEC_TEXT_MAX];
  memset(line, 0, sizeof line);
  memset(text, 0, sizeof text);
  if (capacity > sizeof text)
    capacity = sizeof text;

  FILE *pipe = popen(command, "r");
  if (!pipe) {
    perror("popen");
    exit(1);
  }

  // Text beyond the capacity is dropped, but the tool's output is still read
  // to its end so that the tool never writes into a closed pipe.
  size_t length = 0;
  for (;;) {
    // The bus library's SIGCHLD handler has no SA_RESTART, so any child that
    // exits can interrupt a read. fgets then fails after possibly storing part
    // of a line; the buffer is cleared first so those bytes are kept, and the
    // read is retried.
    memset(line, 0, sizeof line);
    const char *piece = fgets(line, sizeof line, pipe);
    const int read_errno = errno;
    size_t n = strlen(line);
    const size_t room = capacity - 1 - length;
    if (n > room)
      n = room;
    memcpy(text + length, line, n);
    length += n;
    if (!piece) {
      if (ferror(pipe) && read_errno == EINTR) {
        clearerr(pipe);
        continue;
      }
      break;
    }
  }
  pclose(pipe);

  blob_buf_init(&ipsec_reply_buf, 0);
  blobmsg_add_string(&ipsec_reply_buf, "message", text);
  ubus_send_reply(ctx, req, ipsec_reply_buf.head);
  return UBUS_STATUS_OK;
}

int handle_ipsec_status(struct ubus_context *ctx, struct ubus_object *, struct ubus_request_data *req,
                        const char *, struct blob_attr *)
{
  return run_ipsec_query(ctx, req, "ipsec status", IPSEC_STATUS_CAPACITY);
}

int handle_ipsec_statusall(struct ubus_context *ctx, struct ubus_object *,
                           struct ubus_request_data *req, const char *, struct blob_attr *)
{
  return run_ipsec_query(ctx, req, "ipsec statusall", IPSEC_STATUSALL_CAPACITY);
}

const struct ubus_method ipsec_methods[] = {
  UBUS_METHOD_NOARG("status", handle_ipsec_status),
  UBUS_METHOD_NOARG("statusall", handle_ipsec_statusall),
};

struct ubus_object_type ipsec_object_type = UBUS_OBJECT_TYPE("ipsec-status", ipsec_methods);

struct ubus_object ipsec_object = {
  .name = "ipsec-status",
  .type = &ipsec_object_type,
  .methods = ipsec_methods,
  .n_methods = ARRAY_SIZE(ipsec_methods),
};

void add_ipsec_object(struct ubus_context *ctx)
{
  int ret = ubus_add_object(ctx, &ipsec_object);
  if (ret)
    fprintf(stderr, "Failed to add object: %s\n", ubus_strerror(ret));
}

void reconnect_cb(struct uloop_timeout *timeout);
struct uloop_timeout reconnect_timer = { .cb = reconnect_cb };

// Without this the daemon would keep its dead socket and stay in the loop
// without ever being reachable again. The old context is still inside its
// own callback here, so it is replaced later, from the timer.
void connection_lost_cb(struct ubus_context *)
{
  puts("Lost connection to ubus, reconnecting");
  fflush(stdout);
  uloop_timeout_set(&reconnect_timer, RECONNECT_DELAY_MS);
}

void reconnect_cb(struct uloop_timeout *timeout)
{
  struct ubus_context *ctx = ubus_connect(nullptr);
  if (!ctx) {
    uloop_timeout_set(timeout, RECONNECT_DELAY_MS);
    return;
  }
  ubus_free(ubus_ctx);
  ubus_ctx = ctx;
  ubus_ctx->connection_lost = connection_lost_cb;
  ubus_add_uloop(ubus_ctx);
  puts("Reconnected to ubus");
  fflush(stdout);
  // The ids belong to the bus daemon that is gone; a known type id would be
  // sent instead of the method list and refused by the new one.
  ipsec_object.id = 0;
  ipsec_object_type.id = 0;
  add_ipsec_object(ubus_ctx);
}

} // namespace

int main()
{
  uloop_init();
  signal(SIGPIPE, SIG_IGN);

  ubus_ctx = ubus_connect(nullptr);
  if (!ubus_ctx) {
    fprintf(stderr, "Failed to connect to ubus\n");
    return -1;
  }
  ubus_ctx->connection_lost = connection_lost_cb;
  ubus_add_uloop(ubus_ctx);
  add_ipsec_object(ubus_ctx);

  uloop_run_timeout(-1);

  ubus_free(ubus_ctx);
  uloop_done();
  return 0;
}
