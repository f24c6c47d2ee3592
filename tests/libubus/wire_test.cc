// libubus against a scripted bus daemon: the bytes it writes, how it reads
// replies and calls, and how it copes with a broken or hostile daemon.
#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>

#include <chrono>
#include <cstring>
#include <thread>

#include "fake_bus.h"

namespace {

// The peer id that scripted calls come from; the library has to put it in the header of its
// answers.
constexpr uint32_t CALLER = 0x0badcafe;

double seconds_since(std::chrono::steady_clock::time_point t) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t).count();
}

// The array index is the status code, so 14 is the first code past the table and -1 the last one
// before it.
TEST(libubus_strerror, texts_of_every_status_and_unknown_codes) {
  const char *texts[] = {"Success",
                         "Invalid command",
                         "Invalid argument",
                         "Method not found",
                         "Not found",
                         "No response",
                         "Permission denied",
                         "Request timed out",
                         "Operation not supported",
                         "Unknown error",
                         "Connection failed",
                         "Out of memory",
                         "Parsing message data failed",
                         "System error"};
  for (int i = 0; i < 14; i++) EXPECT_STREQ(ubus_strerror(i), texts[i]);
  EXPECT_STREQ(ubus_strerror(-1), "Unknown error: -1");
  EXPECT_STREQ(ubus_strerror(14), "Unknown error: 14");
  EXPECT_STREQ(ubus_strerror(99), "Unknown error: 99");
}

TEST(libubus_connect, takes_only_a_proper_hello) {
  // The header is version, type, a 16-bit sequence number and a 32-bit peer, followed by a body
  // length that counts its own 4 bytes. That is why a length of 2 cannot be valid.
  struct {
    const char *name;
    bytes greeting;
    bool ok;
  } cases[] = {
      {"plain", hello(0x3dd42b0b), true},
      {"extra attribute in body", msg(UBUS_MSG_HELLO, 0, 0x3dd42b0b, {attr_u32(3, 1)}), true},
      {"version 1", msg(UBUS_MSG_HELLO, 0, 0x3dd42b0b, {}, 1), false},
      {"not HELLO", msg(UBUS_MSG_DATA, 0, 0x3dd42b0b, {}), false},
      {"id 1", hello(1), false},
      {"id 0", hello(0), false},
      {"cut short", hex("00 00 00 00 3d d4"), false},
      {"body length below 4", hex("00 00 00 00 3d d4 2b 0b 00 00 00 02"), false},
      {"body length 16 MiB", hex("00 00 00 00 3d d4 2b 0b 00 ff ff ff"), false},
      {"nothing", {}, false},
  };
  for (const auto &c : cases) {
    fake_bus bus;
    // Closing right after the greeting makes the short cases meet the end of the stream instead of
    // waiting for the connect deadline. The good greetings must be accepted even though the other
    // end is already closed.
    ubus_context *ctx = bus.connect(c.greeting, true);
    EXPECT_EQ(ctx != nullptr, c.ok) << c.name;
    if (ctx) {
      EXPECT_EQ(ctx->local_id, 0x3dd42b0bu) << c.name;
    }
    ubus_free(ctx);
  }
}

// A bus that accepts and never greets: the connect gives up at its fixed
// deadline (10 s), or at once when SIGINT asks the loop to stop.
TEST(libubus_connect, gives_up_on_a_silent_bus) {
  {
    fake_bus bus;
    EXPECT_EQ(bus.connect({}), nullptr) << "deadline";
  }
  fake_bus bus;
  pthread_t waiting = pthread_self();
  // The signal is sent after the connection is accepted and goes to the connecting thread itself,
  // so that it interrupts that thread's wait for the greeting.
  std::thread server([&] {
    EXPECT_TRUE(bus.accept_client({}));
    pthread_kill(waiting, SIGINT);
  });
  ubus_context *ctx = ubus_connect(bus.path().c_str());
  server.join();
  EXPECT_EQ(ctx, nullptr) << "SIGINT";
  EXPECT_TRUE(uloop_cancelled);
  // The flag is global to the process; left set, it would affect the loops of later tests.
  uloop_cancelled = false;
}

// The request of `ubus call` with {msg:"hi"} and its two replies, as seen on
// the reference bus.
TEST(libubus_invoke, writes_reference_bytes_and_delivers_replies) {
  fake_bus bus;
  ubus_context *ctx = bus.connect();
  ASSERT_NE(ctx, nullptr);
  // The next request takes the following number, 0x1234, which the recorded bytes contain.
  ctx->request_seq = 0x1233;

  blob_buf b = {};
  blob_buf_init(&b, 0);
  blobmsg_add_string(&b, "msg", "hi");

  bytes request;
  std::thread server([&] {
    request = bus.read_msg();
    // Replies to other requests are not ours.
    bus.send(msg(UBUS_MSG_DATA, 0x1235, 0xa8fbddab, {attr_u32(3, 0xa8fbddab), attr(7, {})}));
    // This one has the right sequence number but the wrong peer; the one before it has the right
    // peer but the wrong number. Had either been delivered, the callback would have added "?" to
    // got.
    bus.send(msg(UBUS_MSG_DATA, 0x1234, 0x1, {attr_u32(3, 0xa8fbddab), attr(7, {})}));
    // The body length 0x20 is 4 for itself, 8 for the object id and 20 for DATA. The field inside
    // is 15 long: a 4-byte head, the name padded to 8 and "hi" with its NUL; padding brings it to
    // 16.
    bus.send(
        hex("00 02 12 34 a8 fb dd ab | 00 00 00 20 03 00 00 08 a8 fb dd ab 07 00 00 14 83 00 00 0f "
            "00 03 6d 73 67 00 00 00 68 69 00 00"));
    bus.send(hex("00 01 12 34 a8 fb dd ab | 00 00 00 14 01 00 00 08 00 00 00 00 03 00 00 08 a8 fb dd ab"));
  });

  std::vector<std::string> got;
  // The library takes a plain function pointer, so the lambda captures nothing and reaches the
  // result vector through priv.
  auto cb = [](ubus_request *req, int type, blob_attr *m) {
    EXPECT_EQ(type, UBUS_MSG_DATA);
    EXPECT_EQ(blob_id(m), (unsigned)UBUS_ATTR_DATA);
    blobmsg_policy p = {"msg", BLOBMSG_TYPE_STRING};
    blob_attr *tb[1];
    blobmsg_parse(&p, 1, tb, blob_data(m), blob_len(m));
    static_cast<std::vector<std::string> *>(req->priv)->push_back(tb[0] ? blobmsg_get_string(tb[0]) : "?");
  };
  EXPECT_EQ(ubus_invoke(ctx, 0xa8fbddab, "echo", b.head, cb, &got, 5000), 0);
  // The join must come before request is read, since the server thread writes it.
  server.join();

  // The length 0x2c is 4 + 8 for the object id + 12 for the method + 20 for DATA. The method
  // attribute says 9 (4 + "echo" + NUL) but takes 12 with its padding.
  EXPECT_EQ(to_hex(request),
            to_hex(hex("00 05 12 34 a8 fb dd ab | 00 00 00 2c 03 00 00 08 a8 fb dd ab 04 00 00 09 65 63 68 6f "
                       "00 00 00 00 07 00 00 14 83 00 00 0f 00 03 6d 73 67 00 00 00 68 69 00 00")));
  EXPECT_EQ(got, std::vector<std::string>{"hi"});
  blob_buf_free(&b);
  ubus_free(ctx);
}

TEST(libubus_invoke, without_arguments_sends_empty_data) {
  fake_bus bus;
  ubus_context *ctx = bus.connect();
  ASSERT_NE(ctx, nullptr);
  bytes request;
  std::thread server([&] {
    request = bus.read_msg();
    // A new context numbers its first request 1, which the scripted answers here and below rely
    // on.
    bus.send(msg(UBUS_MSG_STATUS, 1, 0x42, {attr_u32(1, 0), attr_u32(3, 0x42)}));
  });
  EXPECT_EQ(ubus_invoke(ctx, 0x42, "m", nullptr, nullptr, nullptr, 5000), 0);
  server.join();
  // A null message still produces a DATA attribute, with a head and no content.
  EXPECT_EQ(to_hex(request), to_hex(msg(UBUS_MSG_INVOKE, 1, 0x42, {attr_u32(3, 0x42), attr_str(4, "m"), attr(7, {})})));
  ubus_free(ctx);
}

TEST(libubus_lookup, sends_path_and_reports_each_object) {
  fake_bus bus;
  ubus_context *ctx = bus.connect();
  ASSERT_NE(ctx, nullptr);

  bytes request;
  std::thread server([&] {
    request = bus.read_msg();
    bus.send(msg(UBUS_MSG_DATA, 1, 0, {attr_str(2, "test"), attr_u32(3, 0x11), attr_u32(5, 0x22), attr(6, {})}));
    // A path without its NUL: not an object.
    bus.send(msg(UBUS_MSG_DATA, 1, 0, {attr(2, {'x', 'y'}), attr_u32(3, 0x33)}));
    bus.send(msg(UBUS_MSG_STATUS, 1, 0, {attr_u32(1, 0)}));
  });
  struct found {
    uint32_t id, type_id;
    std::string path;
    bool has_signature;
  };
  std::vector<found> objs;
  auto cb = [](ubus_context *, ubus_object_data *o, void *priv) {
    static_cast<std::vector<found> *>(priv)->push_back({o->id, o->type_id, o->path, o->signature != nullptr});
  };
  EXPECT_EQ(ubus_lookup(ctx, "test", cb, &objs), 0);
  server.join();
  EXPECT_EQ(to_hex(request), to_hex(hex("00 04 00 01 00 00 00 00 | 00 00 00 10 02 00 00 09 74 65 73 74 00 00 00 00")));
  // The entry with the unterminated path was dropped without failing the lookup or hiding the good
  // one.
  ASSERT_EQ(objs.size(), 1u);
  EXPECT_EQ(objs[0].id, 0x11u);
  EXPECT_EQ(objs[0].type_id, 0x22u);
  EXPECT_EQ(objs[0].path, "test");
  EXPECT_TRUE(objs[0].has_signature);

  // A miss, then an OK without any object: neither yields an id.
  for (uint32_t status : {4u, 0u}) {
    // An arbitrary start value, which shows below that a failed lookup leaves the caller's
    // variable alone.
    uint32_t id = 7;
    // Worked out before the thread starts, because the lookup itself changes request_seq while the
    // thread is running.
    uint16_t seq = ctx->request_seq + 1;
    std::thread s([&] {
      request = bus.read_msg();
      bus.send(msg(UBUS_MSG_STATUS, seq, 0, {attr_u32(1, status)}));
    });
    EXPECT_EQ(ubus_lookup_id(ctx, "nope", &id), UBUS_STATUS_NOT_FOUND);
    s.join();
    EXPECT_EQ(id, 7u);
  }

  // All objects: no path attribute.
  std::thread s([&] {
    request = bus.read_msg();
    // The fourth request on this connection, after one lookup and two id lookups.
    bus.send(msg(UBUS_MSG_STATUS, 4, 0, {attr_u32(1, 0)}));
  });
  EXPECT_EQ(ubus_lookup(ctx, nullptr, cb, &objs), 0);
  s.join();
  // The body is just its own length word, 4.
  EXPECT_EQ(to_hex(request), to_hex(hex("00 04 00 04 00 00 00 00 00 00 00 04")));
  ubus_free(ctx);
}

// Objects and handlers shared by the registration and dispatch tests.
blob_buf reply_buf;
// Counts calls of both echo and status; tests reset it before they compare.
int handler_calls;
int next_status;
std::string last_acl_user, last_acl_group, last_acl_object;

const blobmsg_policy echo_policy[] = {{"msg", BLOBMSG_TYPE_STRING}};
const blobmsg_policy masked_policy[] = {{"a", BLOBMSG_TYPE_STRING}, {"b", BLOBMSG_TYPE_INT32}};

int echo(ubus_context *ctx, ubus_object *, ubus_request_data *req, const char *, blob_attr *m) {
  blob_attr *tb[1];
  handler_calls++;
  // The names are copied before the arguments are parsed, so a call that echo rejects still
  // records them. Null becomes "", which also overwrites what an earlier call left.
  last_acl_user = req->acl.user ? req->acl.user : "";
  last_acl_group = req->acl.group ? req->acl.group : "";
  last_acl_object = req->acl.object ? req->acl.object : "";
  blobmsg_parse(echo_policy, 1, tb, blob_data(m), blob_len(m));
  if (!tb[0]) return UBUS_STATUS_INVALID_ARGUMENT;
  blob_buf_init(&reply_buf, 0);
  blobmsg_add_string(&reply_buf, "msg", blobmsg_get_string(tb[0]));
  ubus_send_reply(ctx, req, reply_buf.head);
  return UBUS_STATUS_OK;
}

int status(ubus_context *, ubus_object *, ubus_request_data *, const char *, blob_attr *) {
  handler_calls++;
  return next_status;
}

const ubus_method test_methods[] = {
    UBUS_METHOD("echo", echo, echo_policy),
    UBUS_METHOD_NOARG("status", status),
};
// Bit 1 of the mask selects the second policy entry, "b", and leaves out "a".
const ubus_method masked_methods[] = {UBUS_METHOD_MASK("m", status, masked_policy, 1 << 1)};

// A fresh set per test, because registration writes ids into the objects and their types. The
// objects point at types inside the same struct, so a copy would still refer to the original's
// types.
struct objects {
  ubus_object_type type = UBUS_OBJECT_TYPE("test", test_methods);
  ubus_object_type masked_type = UBUS_OBJECT_TYPE("masked", masked_methods);
  ubus_object test = {.name = "test", .type = &type, .methods = test_methods, .n_methods = 2};
  ubus_object two = {.name = "test.two", .type = &type, .methods = test_methods, .n_methods = 2};
  ubus_object masked = {.name = "masked", .type = &masked_type, .methods = masked_methods, .n_methods = 1};
};

// Registers obj on the fake bus, which answers with the given ids.
int add_object(fake_bus &bus, ubus_context *ctx, ubus_object *obj, uint32_t id, uint32_t type_id,
               bytes *request = nullptr, uint32_t status = 0) {
  // ubus_add_object() blocks until the bus answers, so a thread plays the bus. The sequence number
  // is taken beforehand, as the call advances it.
  uint16_t seq = ctx->request_seq + 1;
  std::thread server([&] {
    bytes r = bus.read_msg();
    if (request) *request = r;
    if (status == 0) {
      std::vector<bytes> a = {attr_u32(3, id)};
      // A type_id of 0 leaves the attribute out, as in an answer for an object whose type the bus
      // already knows.
      if (type_id) a.push_back(attr_u32(5, type_id));
      bus.send(msg(UBUS_MSG_DATA, seq, 0, a));
    }
    bus.send(msg(UBUS_MSG_STATUS, seq, 0, {attr_u32(1, status)}));
  });
  int ret = ubus_add_object(ctx, obj);
  server.join();
  return ret;
}

// The steps share one connection and their order is fixed: the requests are numbered 1 to 6, and
// several expected messages contain the number. Calls refused locally use none.
TEST(libubus_add_object, sends_signature_first_then_type_id) {
  fake_bus bus;
  objects o;
  ubus_context *ctx = bus.connect();
  ASSERT_NE(ctx, nullptr);
  bytes request;

  ASSERT_EQ(add_object(bus, ctx, &o.test, 0x1001, 0x2001, &request), 0);
  // The body is 64 bytes: 4 + 12 for the path + 48 for the signature. The signature holds one
  // table per method, 28 bytes for echo and 16 for status. Each argument is an integer field whose
  // value is its type, here 3 for a string.
  EXPECT_EQ(to_hex(request),
            to_hex(hex("00 06 00 01 00 00 00 00 | 00 00 00 40 | 02 00 00 09 74 65 73 74 00 00 00 00 "
                       "06 00 00 30 | 82 00 00 1c 00 04 65 63 68 6f 00 00 85 00 00 10 00 03 6d 73 67 00 00 00 "
                       "00 00 00 03 | 82 00 00 10 00 06 73 74 61 74 75 73 00 00 00 00")));
  EXPECT_EQ(o.test.id, 0x1001u);
  EXPECT_EQ(o.type.id, 0x2001u);

  ASSERT_EQ(add_object(bus, ctx, &o.two, 0x1002, 0, &request), 0);
  EXPECT_EQ(to_hex(request), to_hex(msg(UBUS_MSG_ADD_OBJECT, 2, 0, {attr_str(2, "test.two"), attr_u32(5, 0x2001)})));
  EXPECT_EQ(o.two.id, 0x1002u);
  // The answer carried no type id, and the known one must survive that.
  EXPECT_EQ(o.type.id, 0x2001u);

  // Only the policy entries of the mask are announced.
  ASSERT_EQ(add_object(bus, ctx, &o.masked, 0x1003, 0x2002, &request), 0);
  // The one argument listed is "b" with value 5, the integer type.
  EXPECT_EQ(to_hex(request),
            to_hex(msg(
                UBUS_MSG_ADD_OBJECT, 3, 0,
                {attr_str(2, "masked"), attr(6, hex("82 00 00 14 00 01 6d 00 85 00 00 0c 00 01 62 00 00 00 00 05"))})));

  // A refusal leaves the object unregistered; a registered one is not sent twice.
  ubus_object dup = {.name = "test", .type = &o.type, .methods = test_methods, .n_methods = 2};
  EXPECT_EQ(add_object(bus, ctx, &dup, 0, 0, nullptr, UBUS_STATUS_INVALID_ARGUMENT), UBUS_STATUS_INVALID_ARGUMENT);
  EXPECT_EQ(dup.id, 0u);
  // Refused because the object already has an id; the quiet check that follows shows that nothing
  // was written.
  EXPECT_EQ(ubus_add_object(ctx, &o.test), UBUS_STATUS_INVALID_ARGUMENT);
  EXPECT_TRUE(bus.quiet());

  // STATUS 0 without an id is no registration.
  ubus_object anon = {};
  // add_object() does send a DATA message here, but with an object id of 0, which counts as none.
  // The object has neither name nor type, so the request body is empty.
  EXPECT_EQ(add_object(bus, ctx, &anon, 0, 0, &request, 0), UBUS_STATUS_NO_DATA);
  EXPECT_EQ(to_hex(request), to_hex(msg(UBUS_MSG_ADD_OBJECT, 5, 0, {})));

  // Removal: REMOVE_OBJECT with the id, then the object is gone locally.
  std::thread server([&] {
    request = bus.read_msg();
    bus.send(msg(UBUS_MSG_STATUS, 6, 0, {attr_u32(1, 0)}));
  });
  EXPECT_EQ(ubus_remove_object(ctx, &o.two), 0);
  server.join();
  EXPECT_EQ(to_hex(request), to_hex(msg(UBUS_MSG_REMOVE_OBJECT, 6, 0, {attr_u32(3, 0x1002)})));
  EXPECT_EQ(o.two.id, 0u);
  // Removal set the id to 0, so a second removal is refused without asking the bus.
  EXPECT_EQ(ubus_remove_object(ctx, &o.two), UBUS_STATUS_INVALID_ARGUMENT);
  EXPECT_TRUE(bus.quiet());
  ubus_free(ctx);
}

// Each test starts with a connected context and the object "test" registered under id 0x1001. That
// registration used up sequence number 1.
class dispatch_test : public ::testing::Test {
 protected:
  void SetUp() override {
    ctx_ = bus_.connect();
    ASSERT_NE(ctx_, nullptr);
    ASSERT_EQ(add_object(bus_, ctx_, &o_.test, 0x1001, 0x2001), 0);
    handler_calls = 0;
  }
  // Runs before the fixture's members are destroyed, so the context is freed while the registered
  // object and the bus still exist.
  void TearDown() override { ubus_free(ctx_); }

  // Delivers one message and lets the library handle it.
  void deliver(const bytes &m) {
    bus_.send(m);
    // Handles what has arrived on the calling thread, so the handler has run and its answers are
    // written by the time this returns.
    ubus_handle_event(ctx_);
  }

  fake_bus bus_;
  objects o_;
  ubus_context *ctx_ = nullptr;
};

bytes status_reply(uint16_t seq, uint32_t status, uint32_t obj) {
  return msg(UBUS_MSG_STATUS, seq, CALLER, {attr_u32(1, status), attr_u32(3, obj)});
}

TEST_F(dispatch_test, invoke_outcomes) {
  const bytes args_hi = hex("83 00 00 0f 00 03 6d 73 67 00 00 00 68 69 00 00");
  // Each case lists the complete output expected, in order. An empty list means that the call is
  // ignored without even a STATUS.
  struct {
    const char *name;
    std::vector<bytes> attrs;
    uint8_t version;
    std::vector<bytes> replies;
    int calls;
  } cases[] = {
      {"unknown object",
       {attr_u32(3, 0x999), attr_str(4, "echo"), attr(7, {})},
       0,
       {status_reply(0x1234, UBUS_STATUS_NOT_FOUND, 0x999)},
       0},
      {"no method",
       {attr_u32(3, 0x1001), attr(7, {})},
       0,
       {status_reply(0x1234, UBUS_STATUS_INVALID_ARGUMENT, 0x1001)},
       0},
      {"unknown method",
       {attr_u32(3, 0x1001), attr_str(4, "nope"), attr(7, {})},
       0,
       {status_reply(0x1234, UBUS_STATUS_METHOD_NOT_FOUND, 0x1001)},
       0},
      {"no DATA",
       {attr_u32(3, 0x1001), attr_str(4, "echo")},
       0,
       {status_reply(0x1234, UBUS_STATUS_INVALID_ARGUMENT, 0x1001)},
       0},
      {"handler status",
       {attr_u32(3, 0x1001), attr_str(4, "status"), attr(7, {})},
       0,
       {status_reply(0x1234, 99, 0x1001)},
       1},
      {"reply then status",
       {attr_u32(3, 0x1001), attr_str(4, "echo"), attr_str(12, "root"), attr_str(13, "wheel"), attr(7, args_hi)},
       0,
       {hex("00 02 12 34 0b ad ca fe | 00 00 00 20 03 00 00 08 00 00 10 01 07 00 00 14 83 00 00 0f "
            "00 03 6d 73 67 00 00 00 68 69 00 00"),
        status_reply(0x1234, 0, 0x1001)},
       1},
      {"NO_REPLY: data only",
       {attr_u32(3, 0x1001), attr_str(4, "echo"), attr(7, args_hi), attr(10, {1})},
       0,
       {hex("00 02 12 34 0b ad ca fe | 00 00 00 20 03 00 00 08 00 00 10 01 07 00 00 14 83 00 00 0f "
            "00 03 6d 73 67 00 00 00 68 69 00 00")},
       1},
      {"other protocol version", {attr_u32(3, 0x1001), attr_str(4, "status"), attr(7, {})}, 1, {}, 0},
  };
  // Not a known status code, which shows that the handler's result is passed on unchanged.
  next_status = 99;
  for (const auto &c : cases) {
    handler_calls = 0;
    deliver(msg(UBUS_MSG_INVOKE, 0x1234, CALLER, c.attrs, c.version));
    for (const bytes &r : c.replies) EXPECT_EQ(to_hex(bus_.read_msg()), to_hex(r)) << c.name;
    // Catches surplus messages, such as a STATUS sent in spite of NO_REPLY.
    EXPECT_TRUE(bus_.quiet()) << c.name;
    EXPECT_EQ(handler_calls, c.calls) << c.name;
  }
}

TEST_F(dispatch_test, acl_names_need_both_user_and_group) {
  deliver(msg(UBUS_MSG_INVOKE, 1, CALLER,
              {attr_u32(3, 0x1001), attr_str(4, "echo"), attr_str(12, "root"), attr_str(13, "wheel"),
               attr(7, hex("83 00 00 0a 00 03 6d 73 67 00 00 00 78 00 00 00"))}));
  EXPECT_EQ(last_acl_user, "root");
  EXPECT_EQ(last_acl_group, "wheel");
  EXPECT_EQ(last_acl_object, "test");

  // The same call without a group. The user alone must not be reported, and the object name goes
  // with it.
  deliver(msg(UBUS_MSG_INVOKE, 2, CALLER,
              {attr_u32(3, 0x1001), attr_str(4, "echo"), attr_str(12, "root"),
               attr(7, hex("83 00 00 0a 00 03 6d 73 67 00 00 00 78 00 00 00"))}));
  EXPECT_EQ(last_acl_user, "");
  EXPECT_EQ(last_acl_object, "");
}

// Calls that arrive while the client waits for its own request run later,
// from the loop, not inside the wait.
TEST_F(dispatch_test, invoke_during_synchronous_request_is_queued) {
  // Queued calls are run by the loop, so the context has to be part of it.
  ubus_add_uloop(ctx_);
  next_status = 0;
  uint16_t seq = ctx_->request_seq + 1;
  std::thread server([&] {
    bus_.read_msg();
    // Sent ahead of the STATUS that ends the wait, so the client has to read this call while its
    // own request is still open.
    bus_.send(msg(UBUS_MSG_INVOKE, 0x77, CALLER, {attr_u32(3, 0x1001), attr_str(4, "status"), attr(7, {})}));
    bus_.send(msg(UBUS_MSG_STATUS, seq, 0x55, {attr_u32(1, 0), attr_u32(3, 0x55)}));
  });
  EXPECT_EQ(ubus_invoke(ctx_, 0x55, "x", nullptr, nullptr, nullptr, 5000), 0);
  server.join();
  // The call has been read by now but must not have run yet; the loop below gives it the chance.
  EXPECT_EQ(handler_calls, 0);

  auto start = std::chrono::steady_clock::now();
  while (handler_calls == 0 && seconds_since(start) < 20) uloop_run_timeout(100);
  EXPECT_EQ(handler_calls, 1);
  EXPECT_EQ(to_hex(bus_.read_msg()), to_hex(status_reply(0x77, 0, 0x1001)));
}

TEST_F(dispatch_test, subscriber_notification_sets_flag) {
  // The callback cannot capture and gets no private pointer, hence a static. It is reset
  // separately because it keeps its value if the test is repeated in one process.
  static int calls;
  calls = 0;
  o_.test.subscribe_cb = [](ubus_context *, ubus_object *) { calls++; };
  deliver(msg(UBUS_MSG_NOTIFY, 0, 0, {attr_u32(3, 0x1001), attr(9, {1})}));
  EXPECT_TRUE(o_.test.has_subscribers);
  deliver(msg(UBUS_MSG_NOTIFY, 0, 0, {attr_u32(3, 0x1001), attr(9, {0})}));
  EXPECT_FALSE(o_.test.has_subscribers);
  // The callback runs when the last subscriber goes as well as when the first one comes.
  EXPECT_EQ(calls, 2);
  EXPECT_TRUE(bus_.quiet());
}

// Replies up to the size the bus daemon accepts go out; larger ones are
// refused here rather than cost the server its connection.
TEST_F(dispatch_test, reply_size_limit) {
  // Filled in by hand, since ubus_send_reply() needs just the object, peer and sequence number to
  // address its answer.
  ubus_request_data req = {.object = 0x1001, .peer = CALLER, .seq = 9};
  blob_buf b = {};
  std::vector<char> zeros(1048560);

  blob_buf_init(&b, 0);
  // The reply body adds a 4-byte length word and an 8-byte object id to this: 4 + 8 + 1048568 =
  // 1048580, which is 4 over 1 MiB.
  blob_put(&b, 1, zeros.data(), 1048560);  // pad len of head: 1048568
  EXPECT_EQ(ubus_send_reply(ctx_, &req, b.head), UBUS_STATUS_NO_DATA);
  EXPECT_TRUE(bus_.quiet());

  blob_buf_init(&b, 0);
  blob_put(&b, 1, zeros.data(), 1048556);  // 1048564: a body of exactly 1 MiB
  bytes got;
  // A message this large may not fit in the socket buffer, so someone has to read while the send
  // is going on.
  std::thread reader([&] { got = bus_.read_msg(); });
  EXPECT_EQ(ubus_send_reply(ctx_, &req, b.head), 0);
  reader.join();
  // The 8 header bytes come on top of the body, whose length includes its own length word.
  EXPECT_EQ(got.size(), 8u + 1048576u);

  // Requests over the limit are refused before anything is sent.
  EXPECT_EQ(ubus_invoke(ctx_, 0x55, "x", b.head, nullptr, nullptr, 1000), UBUS_STATUS_INVALID_ARGUMENT);
  // The buffer that just fitted as a reply is too large as a request, because the method attribute
  // adds 8 bytes: 4 + 8 + 8 + 1048564 = 1048584.
  EXPECT_TRUE(bus_.quiet());
  blob_buf_free(&b);
}

TEST(libubus_request, timeout_and_late_reply) {
  fake_bus bus;
  ubus_context *ctx = bus.connect();
  ASSERT_NE(ctx, nullptr);

  int calls = 0;
  auto count = [](ubus_request *req, int, blob_attr *) { ++*static_cast<int *>(req->priv); };
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(ubus_invoke(ctx, 0x55, "x", nullptr, count, &calls, 200), UBUS_STATUS_TIMEOUT);
  EXPECT_GE(seconds_since(start), 0.2);
  // Takes the first request off the socket, so that the server thread below reads the second one.
  ASSERT_FALSE(bus.read_msg().empty());

  // The late answer to seq 1 must not be taken for the answer to seq 2.
  bus.send(msg(UBUS_MSG_DATA, 1, 0x55, {attr_u32(3, 0x55), attr(7, {})}));
  // Both late messages are already waiting when the second call starts. Matched by peer alone,
  // this STATUS would end that call with 0 instead of the expected refusal.
  bus.send(msg(UBUS_MSG_STATUS, 1, 0x55, {attr_u32(1, 0), attr_u32(3, 0x55)}));
  std::thread server([&] {
    bus.read_msg();
    bus.send(msg(UBUS_MSG_STATUS, 2, 0x55, {attr_u32(1, 6), attr_u32(3, 0x55)}));
  });
  EXPECT_EQ(ubus_invoke(ctx, 0x55, "x", nullptr, count, &calls, 5000), UBUS_STATUS_PERMISSION_DENIED);
  server.join();
  // The late DATA must not reach the second call's callback either.
  EXPECT_EQ(calls, 0);
  ubus_free(ctx);
}

TEST(libubus_request, bus_gone_mid_call_fails_the_call) {
  fake_bus bus;
  ubus_context *ctx = bus.connect();
  ASSERT_NE(ctx, nullptr);
  std::thread server([&] {
    bus.read_msg();
    bus.close_conn();
  });
  // A timeout of 0 means no time limit, so the call can end here only because the loss of the
  // connection is noticed.
  EXPECT_EQ(ubus_invoke(ctx, 0x55, "x", nullptr, nullptr, nullptr, 0), UBUS_STATUS_CONNECTION_FAILED);
  server.join();
  // Further requests fail at once.
  EXPECT_NE(ubus_invoke(ctx, 0x55, "x", nullptr, nullptr, nullptr, 0), 0);
  ubus_free(ctx);
}

// Whatever a broken bus daemon sends, the client neither reads out of
// bounds nor takes garbage for answers.
TEST(libubus_request, hostile_replies) {
  // Two kinds of failure are told apart. An impossible length in the header leaves no way to find
  // the next message, so the connection fails; a correctly framed message with bad contents fails
  // just the request.
  struct {
    const char *name;
    bytes reply;  // sent for a request with seq 1 to object 0x55
    int ret;
  } cases[] = {
      {"status of 3 bytes", msg(UBUS_MSG_STATUS, 1, 0x55, {attr(1, {0, 0, 0})}), UBUS_STATUS_INVALID_ARGUMENT},
      {"attribute longer than body", bytes(hex("00 01 00 01 00 00 00 55 | 00 00 00 0c 01 00 00 40 00 00 00 00")),
       UBUS_STATUS_INVALID_ARGUMENT},
      {"body length 16 MiB", hex("00 01 00 01 00 00 00 55 | 00 ff ff ff"), UBUS_STATUS_CONNECTION_FAILED},
      {"body length 1 MiB + 4", hex("00 01 00 01 00 00 00 55 | 00 10 00 04"), UBUS_STATUS_CONNECTION_FAILED},
      {"body length 2", hex("00 01 00 01 00 00 00 55 | 00 00 00 02"), UBUS_STATUS_CONNECTION_FAILED},
      {"odd body length", hex("00 01 00 01 00 00 00 55 | 00 00 00 0b 01 00 00 07 00 00 00"),
       UBUS_STATUS_INVALID_ARGUMENT},
      {"status after a 1 MiB data",
       [] {
         // The payload leaves room for the length word and the attribute head, 4 bytes each, so
         // the body is exactly 1 MiB, the largest size accepted. The STATUS after it shows that
         // reading continues at the right byte.
         bytes big = msg(UBUS_MSG_DATA, 1, 0x55, {attr(7, bytes(1048576 - 8))});
         bytes st = msg(UBUS_MSG_STATUS, 1, 0x55, {attr_u32(1, 5)});
         big.insert(big.end(), st.begin(), st.end());
         return big;
       }(),
       UBUS_STATUS_NO_DATA},
  };
  for (const auto &c : cases) {
    fake_bus bus;
    ubus_context *ctx = bus.connect();
    ASSERT_NE(ctx, nullptr);
    // The reply is sent from a thread after the request has come in, because the 1 MiB case may
    // block until the client reads.
    std::thread server([&] {
      bus.read_msg();
      bus.send(c.reply);
    });
    EXPECT_EQ(ubus_invoke(ctx, 0x55, "x", nullptr, nullptr, nullptr, 2000), c.ret) << c.name;
    server.join();
    ubus_free(ctx);
  }
}

// Global because the callback receives nothing but the context; tests clear it before they provoke
// a loss.
bool lost;
void on_lost(ubus_context *) { lost = true; }

TEST(libubus_connection_lost, reported_once_and_fails_async_requests) {
  fake_bus bus;
  ubus_context *ctx = bus.connect();
  ASSERT_NE(ctx, nullptr);
  ctx->connection_lost = on_lost;

  ubus_request req;
  ASSERT_EQ(ubus_invoke_async(ctx, 0x55, "x", nullptr, &req), 0);
  static int completed_with;
  // Not a status code, so a callback that did not run cannot be mistaken for a result.
  completed_with = -100;
  req.complete_cb = [](ubus_request *, int ret) { completed_with = ret; };
  // Puts the request on the context's pending list. req lives on this stack frame and must stay
  // valid until it completes.
  ubus_complete_request_async(ctx, &req);

  lost = false;
  bus.close_conn();
  ubus_handle_event(ctx);
  EXPECT_TRUE(lost);
  // A pending asynchronous request ends with TIMEOUT when the bus goes, unlike the synchronous
  // call above, which reports CONNECTION_FAILED.
  EXPECT_EQ(completed_with, UBUS_STATUS_TIMEOUT);
  ubus_free(ctx);
}

TEST(libubus_connection_lost, async_request_completes_from_the_loop) {
  fake_bus bus;
  ubus_context *ctx = bus.connect();
  ASSERT_NE(ctx, nullptr);
  ubus_request req;
  ASSERT_EQ(ubus_invoke_async(ctx, 0x55, "x", nullptr, &req), 0);
  static int completed_with, data_msgs;
  completed_with = -100;
  data_msgs = 0;
  req.data_cb = [](ubus_request *, int, blob_attr *) { data_msgs++; };
  req.complete_cb = [](ubus_request *, int ret) { completed_with = ret; };
  ubus_complete_request_async(ctx, &req);

  // No thread is needed here: the asynchronous call has already written its request and returned.
  bus.read_msg();
  bus.send(msg(UBUS_MSG_DATA, 1, 0x55, {attr_u32(3, 0x55), attr(7, {})}));
  bus.send(msg(UBUS_MSG_STATUS, 1, 0x55, {attr_u32(1, 3), attr_u32(3, 0x55)}));
  // One call has to handle both waiting messages, the DATA and the STATUS that completes the
  // request.
  ubus_handle_event(ctx);
  EXPECT_EQ(data_msgs, 1);
  EXPECT_EQ(completed_with, UBUS_STATUS_METHOD_NOT_FOUND);
  ubus_free(ctx);
}

// The default handler ends the loop only while the socket is still in it.
TEST(libubus_connection_lost, default_handler_ends_loop_if_registered) {
  for (bool registered : {true, false}) {
    fake_bus bus;
    ubus_context *ctx = bus.connect();
    ASSERT_NE(ctx, nullptr);
    if (registered) ubus_add_uloop(ctx);
    // Cleared before the loss, so that the comparison below sees what the default handler did and
    // nothing older.
    uloop_cancelled = false;
    bus.close_conn();
    ubus_handle_event(ctx);
    EXPECT_EQ(uloop_cancelled, registered);
    EXPECT_FALSE(ctx->sock.registered);
    uloop_cancelled = false;
    ubus_free(ctx);
  }
}

// A bus daemon that dies leaves its last messages and the end of the stream
// in the socket, and the loop reports a hung-up socket once: the loss is
// heard however much was still to be read.
TEST(libubus_connection_lost, heard_from_the_loop_after_what_was_left_to_read) {
  // With 200 messages of 28 bytes each, 5600 bytes are waiting ahead of the end of the stream.
  struct {
    const char *name;
    int messages;
  } cases[] = {
      {"nothing left", 0},
      {"one message", 1},
      {"more than one callback reads", 200},
  };
  for (const auto &c : cases) {
    fake_bus bus;
    ubus_context *ctx = bus.connect();
    ASSERT_NE(ctx, nullptr) << c.name;
    ctx->connection_lost = on_lost;
    ubus_add_uloop(ctx);
    // Replies to no request of ours: read and dropped, nothing is written.
    bytes all;
    for (int i = 0; i < c.messages; i++) {
      bytes m = msg(UBUS_MSG_STATUS, uint16_t(0x200 + i), 0x55, {attr_u32(1, 0), attr_u32(3, 0x55)});
      all.insert(all.end(), m.begin(), m.end());
    }
    bus.send(all);
    // Data already written to a Unix socket stays readable after the writer closes, so the client
    // finds the messages first and then the end.
    bus.close_conn();
    lost = false;
    auto start = std::chrono::steady_clock::now();
    while (!lost && seconds_since(start) < 20) uloop_run_timeout(100);
    EXPECT_TRUE(lost) << c.name;
    // The dead socket must also leave the loop, or its hang-up would keep waking it.
    EXPECT_FALSE(ctx->sock.registered) << c.name;
    ubus_free(ctx);
  }
}

}  // namespace
