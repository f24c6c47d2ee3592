// A bus server for the end-to-end tests, written against the bundled headers.
// Objects: "test" and "test.two" (one type, so the second registration goes
// by type id) and "test.empty" (no methods). Prints "ready" once registered.
// Usage: test_server [SOCKET]
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <initializer_list>

#include <libubus.h>

namespace {

// Shared by the handlers, which run one after another on the loop; each one that replies starts it
// afresh with blob_buf_init.
blob_buf reply;

enum { ECHO_MSG, __ECHO_MAX };
const blobmsg_policy echo_policy[] = {
    {.name = "msg", .type = BLOBMSG_TYPE_STRING},
};

enum { STATUS_CODE, __STATUS_MAX };
const blobmsg_policy status_policy[] = {
    {.name = "code", .type = BLOBMSG_TYPE_INT32},
};

// Serves to announce one argument of each listed type in the object's signature; types() itself
// ignores its message.
const blobmsg_policy types_policy[] = {
    {.name = "t", .type = BLOBMSG_TYPE_TABLE},  {.name = "a", .type = BLOBMSG_TYPE_ARRAY},
    {.name = "b", .type = BLOBMSG_TYPE_BOOL},   {.name = "i", .type = BLOBMSG_TYPE_INT32},
    {.name = "l", .type = BLOBMSG_TYPE_INT64},  {.name = "d", .type = BLOBMSG_TYPE_DOUBLE},
    {.name = "s", .type = BLOBMSG_TYPE_STRING}, {.name = "u", .type = BLOBMSG_TYPE_UNSPEC},
};

int echo(ubus_context *ctx, ubus_object *, ubus_request_data *req, const char *, blob_attr *msg) {
  blob_attr *tb[__ECHO_MAX];

  blobmsg_parse(echo_policy, __ECHO_MAX, tb, blob_data(msg), blob_len(msg));
  // blobmsg_parse leaves a null entry for a field that is missing or has another type than the
  // policy asks for, so both end here.
  if (!tb[ECHO_MSG]) return UBUS_STATUS_INVALID_ARGUMENT;
  blob_buf_init(&reply, 0);
  blobmsg_add_string(&reply, "msg", blobmsg_get_string(tb[ECHO_MSG]));
  ubus_send_reply(ctx, req, reply.head);
  return UBUS_STATUS_OK;
}

int status(ubus_context *, ubus_object *, ubus_request_data *, const char *, blob_attr *msg) {
  blob_attr *tb[__STATUS_MAX];

  blobmsg_parse(status_policy, __STATUS_MAX, tb, blob_data(msg), blob_len(msg));
  // The caller picks the status its own call ends with: {"code":4} comes back as
  // UBUS_STATUS_NOT_FOUND.
  return tb[STATUS_CODE] ? (int)blobmsg_get_u32(tb[STATUS_CODE]) : UBUS_STATUS_INVALID_ARGUMENT;
}

int nothing(ubus_context *, ubus_object *, ubus_request_data *, const char *, blob_attr *) { return UBUS_STATUS_OK; }

// Two answers before the status: the client prints both.
int twice(ubus_context *ctx, ubus_object *, ubus_request_data *req, const char *, blob_attr *) {
  for (int i = 1; i <= 2; i++) {
    blob_buf_init(&reply, 0);
    blobmsg_add_u32(&reply, "n", i);
    ubus_send_reply(ctx, req, reply.head);
  }
  return UBUS_STATUS_OK;
}

// Every value type, for the client's JSON output.
int types(ubus_context *ctx, ubus_object *, ubus_request_data *req, const char *, blob_attr *) {
  blob_buf_init(&reply, 0);
  // Holds characters that JSON output has to escape: a quote, a backslash, a newline, a tab and a
  // control byte. The slash also ends the hex escape before it.
  blobmsg_add_string(&reply, "s", "a\"b\\c\n\t\x01/");
  // All bits set, so the output shows whether the client prints the value as signed (-1) or
  // unsigned; "h" does the same for 16 bits.
  blobmsg_add_u32(&reply, "i", 0xffffffffu);
  blobmsg_add_u64(&reply, "l", (uint64_t)-5);
  blobmsg_add_u16(&reply, "h", 0xffff);
  // An 8-bit field is blobmsg's boolean. 5 checks that a nonzero value other than 1 still counts
  // as true.
  blobmsg_add_u8(&reply, "b", 5);
  blobmsg_add_u8(&reply, "f", 0);
  blobmsg_add_double(&reply, "d", 3.14159);
  blobmsg_add_field(&reply, BLOBMSG_TYPE_UNSPEC, "n", nullptr, 0);
  // The returned cookie must go to the matching close call, inner table first, because closing
  // fixes the length of the enclosing field. "e" stays empty on purpose of covering an empty
  // table.
  void *t = blobmsg_open_table(&reply, "t");
  blobmsg_add_u32(&reply, "x", 1);
  void *e = blobmsg_open_table(&reply, "e");
  blobmsg_close_table(&reply, e);
  blobmsg_close_table(&reply, t);
  void *a = blobmsg_open_array(&reply, "a");
  // Array elements carry no name, hence the null.
  blobmsg_add_u32(&reply, nullptr, 1);
  blobmsg_add_string(&reply, nullptr, "s");
  blobmsg_close_array(&reply, a);
  ubus_send_reply(ctx, req, reply.head);
  return UBUS_STATUS_OK;
}

// Never answered: the caller runs into its timeout.
ubus_request_data hung[16];
int hung_count;
int hang(ubus_context *ctx, ubus_object *, ubus_request_data *req, const char *, blob_attr *) {
  // Deferring moves the request into a slot that outlives this handler and keeps the OK below from
  // being sent as the final status. Slots are reused in turn: the 17th call takes slot 0 again.
  ubus_defer_request(ctx, req, &hung[hung_count++ % 16]);
  return UBUS_STATUS_OK;
}

// The server goes away in the middle of the call.
int die(ubus_context *, ubus_object *, ubus_request_data *, const char *, blob_attr *) { _exit(0); }

const ubus_method test_methods[] = {
    UBUS_METHOD("echo", echo, echo_policy),
    UBUS_METHOD("status", status, status_policy),
    UBUS_METHOD_NOARG("nothing", nothing),
    UBUS_METHOD_NOARG("twice", twice),
    UBUS_METHOD("types", types, types_policy),
    UBUS_METHOD_NOARG("hang", hang),
    UBUS_METHOD_NOARG("die", die),
};

// Both objects point to this one type, whose id is filled in when the first of them is registered.
ubus_object_type test_type = UBUS_OBJECT_TYPE("test", test_methods);

ubus_object test_object = {
    .name = "test",
    .type = &test_type,
    .methods = test_methods,
    .n_methods = ARRAY_SIZE(test_methods),
};

ubus_object test_two_object = {
    .name = "test.two",
    .type = &test_type,
    .methods = test_methods,
    .n_methods = ARRAY_SIZE(test_methods),
};

ubus_object_type empty_type = {.name = "empty", .id = 0, .methods = nullptr, .n_methods = 0};

ubus_object empty_object = {
    .name = "test.empty",
    .type = &empty_type,
    .methods = nullptr,
    .n_methods = 0,
};

// Ends uloop_run() in main, so the server cleans up and exits when the bus goes away.
void lost(ubus_context *) { uloop_end(); }

}  // namespace

int main(int argc, char **argv) {
  ubus_context *ctx = ubus_connect(argc > 1 ? argv[1] : nullptr);

  if (!ctx) {
    fprintf(stderr, "Failed to connect to ubus\n");
    return 1;
  }
  ctx->connection_lost = lost;
  ubus_add_uloop(ctx);
  // The order matters: "test" has to come first for "test.two" to find the type id already known.
  for (ubus_object *obj : {&test_object, &test_two_object, &empty_object}) {
    int ret = ubus_add_object(ctx, obj);
    if (ret) {
      fprintf(stderr, "Failed to add %s: %s\n", obj->name, ubus_strerror(ret));
      return 1;
    }
  }
  printf("ready\n");
  // stdout is a pipe when the harness starts this program and so is fully buffered; without the
  // flush, start_test_server() would time out waiting for the line.
  fflush(stdout);

  uloop_run();
  ubus_free(ctx);
  blob_buf_free(&reply);
  uloop_done();
  return 0;
}
