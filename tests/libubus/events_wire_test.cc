// Events, subscriptions, notifications and the monitor of libubus against a
// scripted bus daemon: the bytes written (those seen on the router's bus),
// the callbacks each message reaches, and what happens once an object is
// gone or the bus is lost.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "fake_bus.h"

namespace {

// The scripted bus hands out these ids, and the hex strings below spell them out again (HANDLER
// appears as "c3c09cab"), so changing a constant means changing those strings too.
constexpr uint32_t HANDLER = 0xc3c09cab;
constexpr uint32_t SUBSCRIBER = 0x28b288ee;
constexpr uint32_t TARGET = 0xa427baf7;
constexpr uint32_t OWNER_CLIENT = 0x7fcb8d4a;

// The sequence number has to be that of the request being answered; the caller passes it in,
// because nothing here reads it from the request.
bytes status_msg(uint16_t seq, uint32_t peer, uint32_t status) {
  return msg(UBUS_MSG_STATUS, seq, peer, {attr_u32(1, status)});
}

// Answers the next request with DATA {OBJID id} (if id) and STATUS 0.
void answer_add(fake_bus &bus, uint16_t seq, uint32_t id, bytes *request = nullptr) {
  // Blocks until the client has written its request, so it runs on a second thread while the test
  // thread sits in the library call that waits for the answer.
  bytes r = bus.read_msg();
  if (request) *request = r;
  if (id) bus.send(msg(UBUS_MSG_DATA, seq, 0, {attr_u32(3, id)}));
  bus.send(status_msg(seq, 0, 0));
}

// What the callbacks saw, as text, in order.
std::vector<std::string> seen;

// Flattens a table to comma-separated names, with "=value" added for 32-bit integers and strings
// only. {k:"v", n:42} becomes "k=v,n=42" and an empty table becomes "", which is why some expected
// texts end in a space or hold two in a row.
std::string json_of(blob_attr *m) {
  std::string s;
  blob_attr *pos;
  size_t rem;
  blob_for_each_attr(pos, m, rem) {
    s += s.empty() ? "" : ",";
    s += blobmsg_name(pos);
    if (blobmsg_type(pos) == BLOBMSG_TYPE_INT32) s += "=" + std::to_string(blobmsg_get_u32(pos));
    if (blobmsg_type(pos) == BLOBMSG_TYPE_STRING) s += "=" + std::string(blobmsg_get_string(pos));
  }
  return s;
}

void on_event(ubus_context *, ubus_event_handler *, const char *type, blob_attr *m) {
  seen.push_back(std::string("event ") + type + " " + json_of(m));
}

// Registering takes two round trips: ADD_OBJECT with seq 1, which yields the object id, then an
// INVOKE of "register" on object 1 with seq 2, which carries that id and the pattern. Both block
// the caller, so the bus side runs on its own thread.
TEST(libubus_events, register_writes_reference_bytes_and_adds_patterns) {
  fake_bus bus;
  ubus_context *ctx = bus.connect(hello(0x85ed9bc7));
  ASSERT_NE(ctx, nullptr);
  ubus_event_handler ev = {};
  ev.cb = on_event;

  bytes add, reg;
  std::thread server([&] {
    answer_add(bus, 1, HANDLER, &add);
    reg = bus.read_msg();
    bus.send(msg(UBUS_MSG_STATUS, 2, 1, {attr_u32(1, 0)}));
  });
  EXPECT_EQ(ubus_register_event_handler(ctx, &ev, "foo*"), 0);
  // The join has to come before the checks, since the thread writes add and reg.
  server.join();
  // The handler's object has neither name nor type, so the request is just the blob header, whose
  // length of 4 counts itself.
  EXPECT_EQ(to_hex(add), to_hex(hex("00 06 0001 00000000 | 00000004")));
  // Lengths leave out padding but include the attribute's own header: "register" with its NUL is 9
  // bytes, plus 4 is 0x0d, and it fills 16. The total 0x4c is 4 + 8 + 16 + 48.
  EXPECT_EQ(to_hex(reg), to_hex(hex("00 05 0002 00000001 | 0000004c 03000008 00000001 0400000d 72656769 "
                                    "73746572 00000000 07000030 85000014 00066f62 6a656374 00000000 "
                                    "c3c09cab 83000015 00077061 74746572 6e000000 666f6f2a 00000000")));
  EXPECT_EQ(ev.obj.id, HANDLER);

  // A second pattern goes to the same object; a refusal comes back as is.
  std::thread again([&] {
    // Just one message is read here: the object already has an id, so no second ADD_OBJECT is sent
    // and the register call gets seq 3.
    reg = bus.read_msg();
    bus.send(msg(UBUS_MSG_STATUS, 3, 1, {attr_u32(1, UBUS_STATUS_PERMISSION_DENIED)}));
  });
  EXPECT_EQ(ubus_register_event_handler(ctx, &ev, ""), UBUS_STATUS_PERMISSION_DENIED);
  again.join();
  EXPECT_EQ(to_hex(reg), to_hex(msg(UBUS_MSG_INVOKE, 3, 1,
                                    {attr_u32(3, 1), attr_str(4, "register"),
                                     attr(7, hex("85000014 00066f62 6a656374 00000000 c3c09cab 83000011 00077061 "
                                                 "74746572 6e000000 00000000"))})));
  // A refused pattern does not undo the object, which keeps the id it got with the first pattern.
  EXPECT_EQ(ev.obj.id, HANDLER);
  ubus_free(ctx);
}

TEST(libubus_events, name_without_type_is_refused_without_a_message) {
  fake_bus bus;
  ubus_context *ctx = bus.connect();
  ASSERT_NE(ctx, nullptr);
  ubus_object_type type = {.name = "t", .id = 0, .methods = nullptr, .n_methods = 0};
  ubus_event_handler named = {};
  named.obj.name = "x";
  ubus_event_handler typed = {};
  typed.obj.type = &type;
  // No thread plays the bus here, so both calls have to fail on their arguments alone; a request
  // sent by mistake would get no answer.
  EXPECT_EQ(ubus_register_event_handler(ctx, &named, "a"), UBUS_STATUS_INVALID_ARGUMENT);
  EXPECT_EQ(ubus_register_event_handler(ctx, &typed, "a"), UBUS_STATUS_INVALID_ARGUMENT);
  // quiet() does not wait, and need not: on a local socket, bytes written before the calls
  // returned are already readable.
  EXPECT_TRUE(bus.quiet());
  ubus_free(ctx);
}

TEST(libubus_events, send_writes_reference_bytes) {
  fake_bus bus;
  ubus_context *ctx = bus.connect();
  ASSERT_NE(ctx, nullptr);
  blob_buf b = {};
  blob_buf_init(&b, 0);
  blobmsg_add_u32(&b, "a", 1);

  bytes request;
  std::thread server([&] {
    request = bus.read_msg();
    bus.send(msg(UBUS_MSG_STATUS, 1, 1, {attr_u32(1, 0)}));
  });
  EXPECT_EQ(ubus_send_event(ctx, "foo.bar", b.head), 0);
  server.join();
  // The event name travels as "id" and the caller's table as "data". The nested table's length
  // 0x18 is 4 for the header, 8 for the padded name and 12 for the a=1 entry.
  EXPECT_EQ(to_hex(request), to_hex(hex("00 05 0001 00000001 | 00000048 03000008 00000001 04000009 73656e64 "
                                        "00000000 07000030 83000014 00026964 00000000 666f6f2e 62617200 "
                                        "82000018 00046461 74610000 8500000c 00016100 00000001")));

  // An empty buffer is an empty table; the bus's refusal is the result.
  blob_buf_init(&b, 0);
  std::thread refuse([&] {
    request = bus.read_msg();
    bus.send(msg(UBUS_MSG_STATUS, 2, 1, {attr_u32(1, UBUS_STATUS_PERMISSION_DENIED)}));
  });
  EXPECT_EQ(ubus_send_event(ctx, "ubus.x", b.head), UBUS_STATUS_PERMISSION_DENIED);
  refuse.join();
  // The "data" entry is still sent when there is nothing in it: its length 0x0c is the 4-byte
  // header plus 8 for the padded name, with no content after it.
  EXPECT_EQ(to_hex(request),
            to_hex(msg(UBUS_MSG_INVOKE, 2, 1,
                       {attr_u32(3, 1), attr_str(4, "send"),
                        attr(7, hex("83000013 00026964 00000000 75627573 2e780000 8200000c 00046461 74610000"))})));
  blob_buf_free(&b);
  ubus_free(ctx);
}

// Leaves each test with a handler registered under HANDLER for the pattern "*". Setup spends seq 1
// and 2, so the next request a test makes has seq 3, a number the scripted answers below rely on.
class delivery_test : public ::testing::Test {
 protected:
  void SetUp() override {
    seen.clear();
    ctx_ = bus_.connect();
    ASSERT_NE(ctx_, nullptr);
    ev_.cb = on_event;
    std::thread server([&] {
      answer_add(bus_, 1, HANDLER);
      bus_.read_msg();
      bus_.send(msg(UBUS_MSG_STATUS, 2, 1, {attr_u32(1, 0)}));
    });
    ASSERT_EQ(ubus_register_event_handler(ctx_, &ev_, "*"), 0);
    server.join();
  }
  void TearDown() override { ubus_free(ctx_); }

  // Needs no second thread: the message is in the socket before the library is told to read, and
  // its answer waits there until the test reads it. That holds only while handling the message
  // makes no blocking request of its own.
  void deliver(const bytes &m) {
    bus_.send(m);
    ubus_handle_event(ctx_);
  }

  fake_bus bus_;
  ubus_context *ctx_ = nullptr;
  ubus_event_handler ev_ = {};
};

// The seq in an incoming INVOKE is the sender's and unrelated to the client's own counter, which
// has used 1 already. The answer repeats that seq and peer and names the object, so the sender can
// match it.
TEST_F(delivery_test, event_reaches_the_handler_and_is_answered) {
  deliver(
      hex("00 05 0001 00000000 | 00000028 03000008 c3c09cab 0400000c 666f6f2e 62617200 "
          "07000010 8500000c 00016100 00000001"));
  EXPECT_EQ(seen, std::vector<std::string>{"event foo.bar a=1"});
  EXPECT_EQ(to_hex(bus_.read_msg()), to_hex(hex("00 01 0001 00000000 | 00000014 01000008 00000000 03000008 c3c09cab")));
}

TEST_F(delivery_test, nothing_reaches_a_removed_handler) {
  std::thread server([&] {
    bus_.read_msg();
    bus_.send(msg(UBUS_MSG_STATUS, 3, 0, {attr_u32(1, 0)}));
  });
  ASSERT_EQ(ubus_unregister_event_handler(ctx_, &ev_), 0);
  server.join();
  // Once the bus confirms the removal the id goes back to 0, so the object no longer counts as
  // registered.
  EXPECT_EQ(ev_.obj.id, 0u);

  // A copy already on its way finds no object.
  deliver(msg(UBUS_MSG_INVOKE, 2, 0, {attr_u32(3, HANDLER), attr_str(4, "late"), attr(7, {})}));
  EXPECT_TRUE(seen.empty());
  // The sender still gets an answer: NOT_FOUND together with the id it asked for.
  EXPECT_EQ(to_hex(bus_.read_msg()),
            to_hex(msg(UBUS_MSG_STATUS, 2, 0, {attr_u32(1, UBUS_STATUS_NOT_FOUND), attr_u32(3, HANDLER)})));
}

// An event that came during a synchronous request is handled before one
// that comes after it, even before the loop's timer runs the queue.
TEST_F(delivery_test, events_queued_during_a_request_keep_their_order) {
  std::thread server([&] {
    bus_.read_msg();
    // Sent ahead of the STATUS, so the library meets the event while it is still waiting for the
    // answer to seq 3.
    bus_.send(msg(UBUS_MSG_INVOKE, 5, 0, {attr_u32(3, HANDLER), attr_str(4, "first"), attr(7, {})}));
    bus_.send(msg(UBUS_MSG_STATUS, 3, 0x55, {attr_u32(1, 0), attr_u32(3, 0x55)}));
  });
  EXPECT_EQ(ubus_invoke(ctx_, 0x55, "m", nullptr, nullptr, nullptr, 5000), 0);
  server.join();
  // The handler must not run from inside ubus_invoke; at this point the event is only queued.
  EXPECT_TRUE(seen.empty());

  deliver(msg(UBUS_MSG_INVOKE, 6, 0, {attr_u32(3, HANDLER), attr_str(4, "second"), attr(7, {})}));
  EXPECT_EQ(seen, (std::vector<std::string>{"event first ", "event second "}));
  // Each event is answered under its own seq, and the answers leave in the order the handler ran:
  // 5, then 6.
  EXPECT_EQ(to_hex(bus_.read_msg()), to_hex(msg(UBUS_MSG_STATUS, 5, 0, {attr_u32(1, 0), attr_u32(3, HANDLER)})));
  EXPECT_EQ(to_hex(bus_.read_msg()), to_hex(msg(UBUS_MSG_STATUS, 6, 0, {attr_u32(1, 0), attr_u32(3, HANDLER)})));
}

// The subscriber side: SUBSCRIBE/UNSUBSCRIBE, notifications, removal of targets.
int notified_status;

// The return value becomes the status sent back to the notifier, so tests choose the answer
// through notified_status. "-" stands for a message without a user attribute, and a trailing "?"
// would show that the object pointer was null.
int on_notify(ubus_context *, ubus_object *obj, ubus_request_data *req, const char *method, blob_attr *m) {
  seen.push_back(std::string("notify ") + method + " " + json_of(m) + " from " + (req->acl.user ? req->acl.user : "-") +
                 (obj ? "" : "?"));
  return notified_status;
}

void on_remove(ubus_context *, ubus_subscriber *, uint32_t id) {
  char text[32];
  snprintf(text, sizeof(text), "remove %08x", id);
  seen.push_back(text);
}

// Registers a subscriber that has no new_obj_cb, which takes a single ADD_OBJECT and no event
// registration. Only seq 1 is spent by the time a test starts.
class subscriber_test : public ::testing::Test {
 protected:
  void SetUp() override {
    seen.clear();
    // seen and notified_status are globals that outlive a test, and one test leaves a non-zero
    // status behind.
    notified_status = 0;
    ctx_ = bus_.connect();
    ASSERT_NE(ctx_, nullptr);
    sub_.cb = on_notify;
    sub_.remove_cb = on_remove;
    bytes add;
    std::thread server([&] { answer_add(bus_, 1, SUBSCRIBER, &add); });
    ASSERT_EQ(ubus_register_subscriber(ctx_, &sub_), 0);
    server.join();
    EXPECT_EQ(to_hex(add), to_hex(hex("00 06 0001 00000000 | 00000004")));
  }
  void TearDown() override { ubus_free(ctx_); }

  void deliver(const bytes &m) {
    bus_.send(m);
    ubus_handle_event(ctx_);
  }

  fake_bus bus_;
  ubus_context *ctx_ = nullptr;
  ubus_subscriber sub_ = {};
};

TEST_F(subscriber_test, subscribe_and_unsubscribe_write_reference_bytes) {
  // request_seq holds the last number used, so the first case goes out with seq 3.
  ctx_->request_seq = 2;
  struct {
    int (*call)(ubus_context *, ubus_subscriber *, uint32_t);
    int type;
    uint32_t status;
  } cases[] = {
      {ubus_subscribe, UBUS_MSG_SUBSCRIBE, 0},
      {ubus_subscribe, UBUS_MSG_SUBSCRIBE, UBUS_STATUS_NOT_FOUND},
      {ubus_unsubscribe, UBUS_MSG_UNSUBSCRIBE, 0},
      {ubus_unsubscribe, UBUS_MSG_UNSUBSCRIBE, UBUS_STATUS_NOT_FOUND},
  };
  for (const auto &c : cases) {
    // Worked out before the call, because the call itself advances the counter and the server
    // thread needs the number for its answer.
    uint16_t seq = ctx_->request_seq + 1;
    bytes request;
    std::thread server([&] {
      request = bus_.read_msg();
      bus_.send(status_msg(seq, 0, c.status));
    });
    EXPECT_EQ(c.call(ctx_, &sub_, TARGET), (int)c.status);
    server.join();
    // Both requests have the same shape: attribute 3 is the subscriber's own object and attribute
    // 8 the object it follows. Only the message type differs.
    EXPECT_EQ(to_hex(request), to_hex(msg(c.type, seq, 0, {attr_u32(3, SUBSCRIBER), attr_u32(8, TARGET)})));
  }
  // An UNSUBSCRIBE the client asked for itself does not call remove_cb; that callback is for
  // targets removed by the bus.
  EXPECT_EQ(seen.size(), 0u);
}

TEST_F(subscriber_test, notifications_reach_cb_and_are_answered_unless_no_reply) {
  // As the bus forwards ubus_notify(..., 1000) of "hello" {k:"v",n:42}.
  deliver(
      hex("00 05 0002 7fcb8d4a | 0000004c 03000008 28b288ee 0400000a 68656c6c 6f000000 "
          "0c000009 726f6f74 00000000 0d000009 726f6f74 00000000 "
          "0700001c 8300000a 00016b00 76000000 8500000c 00016e00 0000002a"));
  // The peer field holds the notifying client's id, and the answer has to carry it back so that
  // the bus can route it.
  EXPECT_EQ(to_hex(bus_.read_msg()), to_hex(hex("00 01 0002 7fcb8d4a | 00000014 01000008 00000000 03000008 28b288ee")));

  // With NO_REPLY first: the callback runs, nothing goes back.
  notified_status = UBUS_STATUS_METHOD_NOT_FOUND;
  // Attribute 10 is a single byte of 1. Placing it ahead of the object id checks that the flag is
  // honoured wherever it stands in the message.
  deliver(msg(UBUS_MSG_INVOKE, 3, OWNER_CLIENT,
              {attr(10, {1}), attr_u32(3, SUBSCRIBER), attr_str(4, "nr"), attr_str(12, "root"), attr_str(13, "root"),
               attr(7, {})}));
  EXPECT_TRUE(bus_.quiet());
  // The callback's status is the answer.
  deliver(msg(UBUS_MSG_INVOKE, 4, OWNER_CLIENT, {attr_u32(3, SUBSCRIBER), attr_str(4, "st"), attr(7, {})}));
  // The 3 is UBUS_STATUS_METHOD_NOT_FOUND, still set from the step above.
  EXPECT_EQ(to_hex(bus_.read_msg()),
            to_hex(msg(UBUS_MSG_STATUS, 4, OWNER_CLIENT, {attr_u32(1, 3), attr_u32(3, SUBSCRIBER)})));
  // The last message carried no user attribute, hence "-". The double spaces come from tables with
  // no entries.
  EXPECT_EQ(seen,
            (std::vector<std::string>{"notify hello k=v,n=42 from root", "notify nr  from root", "notify st  from -"}));
}

TEST_F(subscriber_test, target_gone_reaches_remove_cb_silently) {
  deliver(hex("00 09 0001 00000000 | 00000014 03000008 28b288ee 08000008 a427baf7"));
  // Not for a subscriber of ours, or without a target: nothing.
  deliver(msg(UBUS_MSG_UNSUBSCRIBE, 2, 0, {attr_u32(3, 0x999), attr_u32(8, TARGET)}));
  deliver(msg(UBUS_MSG_UNSUBSCRIBE, 3, 0, {attr_u32(3, SUBSCRIBER)}));
  EXPECT_EQ(seen, std::vector<std::string>{"remove a427baf7"});
  EXPECT_TRUE(bus_.quiet());
  // Losing a target ends that one subscription only; the subscriber object stays registered and
  // can follow others.
  EXPECT_EQ(sub_.obj.id, SUBSCRIBER);
}

TEST_F(subscriber_test, without_callbacks_notifications_are_answered_ok) {
  // Cleared after registration, so this covers callbacks that are missing when a message arrives.
  // A notification then counts as handled with status 0, and a removal is dropped.
  sub_.cb = nullptr;
  sub_.remove_cb = nullptr;
  deliver(msg(UBUS_MSG_INVOKE, 5, OWNER_CLIENT, {attr_u32(3, SUBSCRIBER), attr_str(4, "x"), attr(7, {})}));
  EXPECT_EQ(to_hex(bus_.read_msg()),
            to_hex(msg(UBUS_MSG_STATUS, 5, OWNER_CLIENT, {attr_u32(1, 0), attr_u32(3, SUBSCRIBER)})));
  deliver(msg(UBUS_MSG_UNSUBSCRIBE, 6, 0, {attr_u32(3, SUBSCRIBER), attr_u32(8, TARGET)}));
  EXPECT_TRUE(bus_.quiet());
}

// The owner side: ubus_notify and ubus_notify_async.
const ubus_method no_methods[1] = {};
// n_methods is 0, so the single zeroed element of no_methods is never a method; it exists because
// C++ has no arrays of length zero.
ubus_object_type owner_type = {.name = "test", .id = 0, .methods = no_methods, .n_methods = 0};

// The context plays the owner: its client id is OWNER_CLIENT and its object "test" gets the id
// TARGET. Adding the object spends seq 1, so a test's first notify has seq 2. b_ holds {k:"v",
// n:42}, the payload in the reference bytes.
class notify_test : public ::testing::Test {
 protected:
  void SetUp() override {
    seen.clear();
    ctx_ = bus_.connect(hello(OWNER_CLIENT));
    ASSERT_NE(ctx_, nullptr);
    std::thread server([&] {
      bus_.read_msg();
      bus_.send(msg(UBUS_MSG_DATA, 1, 0, {attr_u32(3, TARGET), attr_u32(5, 0x77)}));
      bus_.send(status_msg(1, 0, 0));
    });
    ASSERT_EQ(ubus_add_object(ctx_, &obj_), 0);
    server.join();
    blob_buf_init(&b_, 0);
    blobmsg_add_string(&b_, "k", "v");
    blobmsg_add_u32(&b_, "n", 42);
  }
  void TearDown() override {
    blob_buf_free(&b_);
    ubus_free(ctx_);
  }

  // The bus's answer to NOTIFY seq: STATUS {OBJID, SUBSCRIBERS, STATUS}.
  bytes bus_answer(uint16_t seq, const std::vector<uint32_t> &subscribers, uint32_t status = 0) {
    bytes list;
    for (uint32_t id : subscribers) {
      // Each id is packed as an attribute of type 0, which takes 8 bytes. One subscriber therefore
      // makes a list attribute of length 0x0c, as in the reference bytes further down.
      bytes a = attr_u32(0, id);
      list.insert(list.end(), a.begin(), a.end());
    }
    return msg(UBUS_MSG_STATUS, seq, TARGET, {attr_u32(3, TARGET), attr(11, list), attr_u32(1, status)});
  }
  // Uses the seq of the NOTIFY itself, with the subscriber as peer; that is how one request
  // collects answers from several objects.
  static bytes subscriber_status(uint16_t seq, uint32_t sub, uint32_t status) {
    return msg(UBUS_MSG_STATUS, seq, sub, {attr_u32(1, status), attr_u32(3, sub)});
  }

  fake_bus bus_;
  ubus_context *ctx_ = nullptr;
  ubus_object obj_ = {.name = "test", .type = &owner_type, .methods = no_methods, .n_methods = 0};
  blob_buf b_ = {};
};

// Two STATUS messages share seq 2. The one from the bus lists who was notified and does not end
// the wait; the one from the listed subscriber does. Its NO_DATA is not passed on, so the call
// returns 0.
TEST_F(notify_test, waits_for_each_listed_subscriber_whatever_they_answer) {
  bytes request;
  std::thread server([&] {
    request = bus_.read_msg();
    bus_.send(
        hex("00 01 0002 a427baf7 | 00000020 03000008 a427baf7 0b00000c 00000008 28b288ee "
            "01000008 00000000"));
    bus_.send(subscriber_status(2, SUBSCRIBER, UBUS_STATUS_NO_DATA));
  });
  EXPECT_EQ(ubus_notify(ctx_, &obj_, "hello", b_.head, 1000), 0);
  server.join();
  EXPECT_EQ(to_hex(request), to_hex(hex("00 0a 0002 a427baf7 | 00000034 03000008 a427baf7 0400000a "
                                        "68656c6c 6f000000 0700001c 8300000a 00016b00 76000000 "
                                        "8500000c 00016e00 0000002a")));
}

TEST_F(notify_test, negative_timeout_asks_for_no_reply_and_returns_at_once) {
  EXPECT_EQ(ubus_notify(ctx_, &obj_, "hello", b_.head, -1), 0);
  bytes request = bus_.read_msg();
  // The same request as with a timeout plus the no-reply attribute: length 5, padded to 8, which
  // raises the total from 0x34 to 0x3c.
  EXPECT_EQ(to_hex(request), to_hex(hex("00 0a 0002 a427baf7 | 0000003c 03000008 a427baf7 0400000a "
                                        "68656c6c 6f000000 0700001c 8300000a 00016b00 76000000 "
                                        "8500000c 00016e00 0000002a 0a000005 01000000")));
  // The seq is spent.
  bus_.send(bus_answer(2, {}));
  // The answer to seq 2 is already in the socket when the next notify starts. The library has to
  // pass over it and finish on the answer to seq 3, whose list has no subscribers to wait for.
  std::thread server([&] {
    bus_.read_msg();
    bus_.send(bus_answer(3, {}));
  });
  EXPECT_EQ(ubus_notify(ctx_, &obj_, "x", nullptr, 1000), 0);
  server.join();
}

// A refusal comes as a STATUS without a subscriber list, so there is nobody to wait for. The
// caller cannot tell a refused notification from one that had no subscribers.
TEST_F(notify_test, the_bus_refusing_still_gives_zero) {
  for (uint32_t status : {UBUS_STATUS_NOT_FOUND, UBUS_STATUS_PERMISSION_DENIED}) {
    uint16_t seq = ctx_->request_seq + 1;
    std::thread server([&] {
      bus_.read_msg();
      bus_.send(msg(UBUS_MSG_STATUS, seq, TARGET, {attr_u32(1, status)}));
    });
    EXPECT_EQ(ubus_notify(ctx_, &obj_, "x", nullptr, 1000), 0);
    server.join();
  }
}

// Two subscribers are listed and only 0x1234 answers. One missing answer is enough for the call to
// use up its 300 ms and return a timeout.
TEST_F(notify_test, a_silent_subscriber_costs_a_timeout) {
  std::thread server([&] {
    bus_.read_msg();
    bus_.send(bus_answer(2, {SUBSCRIBER, 0x1234}));
    bus_.send(subscriber_status(2, 0x1234, 0));
  });
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(ubus_notify(ctx_, &obj_, "x", nullptr, 300), UBUS_STATUS_TIMEOUT);
  EXPECT_GE(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count(), 0.3);
  server.join();
}

// req has to stay the first member: the callbacks get a pointer to it and cast that back to the
// whole record.
struct async_record {
  ubus_notify_request req;
  std::vector<std::string> calls;
};

void record_status(ubus_notify_request *req, int idx, int ret) {
  reinterpret_cast<async_record *>(req)->calls.push_back("status " + std::to_string(idx) + " " + std::to_string(ret));
}
void record_complete(ubus_notify_request *req, int idx, int ret) {
  reinterpret_cast<async_record *>(req)->calls.push_back("complete " + std::to_string(idx) + " " + std::to_string(ret));
}
void record_data(ubus_notify_request *req, int type, blob_attr *m) {
  reinterpret_cast<async_record *>(req)->calls.push_back("data " + std::to_string(type) + " " + json_of(m));
}

// Indexes count from 1 in the order of the bus's list, so 0x5000 is 1 and 0x5001 is 2. Of the 18
// listed only the first 16 are tracked, and the request completes once those have answered.
TEST_F(notify_test, async_reports_each_subscriber_by_index_up_to_sixteen) {
  async_record rec;
  std::vector<uint32_t> subs;
  for (uint32_t i = 0; i < 18; i++) subs.push_back(0x5000 + i);

  ASSERT_EQ(ubus_notify_async(ctx_, &obj_, "x", b_.head, &rec.req), 0);
  // No answer has been sent yet, so callbacks set after the notify call still see each one.
  rec.req.status_cb = record_status;
  rec.req.complete_cb = record_complete;
  rec.req.data_cb = record_data;
  // Hands the request over to the context, so that answers read later by the loop are matched to
  // it by seq.
  ubus_complete_request_async(ctx_, &rec.req.req);
  ubus_add_uloop(ctx_);

  bus_.read_msg();
  bus_.send(bus_answer(2, subs));
  bus_.send(msg(UBUS_MSG_DATA, 2, 0x5001, {attr_u32(3, 0x5001), attr(7, hex("8500000c 00016e00 00000007"))}));
  // Answers beyond the sixteenth, or from nobody listed, change nothing.
  bus_.send(subscriber_status(2, 0x5010, 0));
  bus_.send(subscriber_status(2, 0x9999, 0));
  for (uint32_t i = 0; i < 16; i++) bus_.send(subscriber_status(2, subs[i], i == 1 ? 5 : 0));

  auto start = std::chrono::steady_clock::now();
  // 18 calls are expected: one data, sixteen status and one complete. Short slices let the loop
  // stop soon after the last one, and the 20 s limit keeps a lost answer from hanging the test.
  while (rec.calls.size() < 18 && std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count() < 20)
    uloop_run_timeout(100);
  std::vector<std::string> want = {"data 2 n=7"};
  for (int i = 1; i <= 16; i++) want.push_back("status " + std::to_string(i) + (i == 2 ? " 5" : " 0"));
  // Completion reports 0 although the second subscriber answered 5; single failures show up in the
  // status callback only.
  want.push_back("complete 0 0");
  EXPECT_EQ(rec.calls, want);
}

TEST_F(notify_test, async_completes_with_zero_when_the_bus_is_lost) {
  async_record rec;
  ASSERT_EQ(ubus_notify_async(ctx_, &obj_, "x", nullptr, &rec.req), 0);
  rec.req.complete_cb = record_complete;
  ubus_complete_request_async(ctx_, &rec.req.req);
  // A lambda that becomes a C function pointer cannot capture, so the flag is static and has to be
  // reset by hand.
  static bool lost;
  lost = false;
  ctx_->connection_lost = [](ubus_context *) { lost = true; };
  bus_.read_msg();
  // The listed subscriber never answers, so the request is still pending when the connection
  // closes, and only the loss can complete it.
  bus_.send(bus_answer(2, {SUBSCRIBER}));
  bus_.close_conn();
  auto start = std::chrono::steady_clock::now();
  // The queued STATUS and the end of the stream may take more than one call to work through, so
  // this repeats until connection_lost has run.
  while (!lost && std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count() < 20)
    ubus_handle_event(ctx_);
  EXPECT_TRUE(lost);
  EXPECT_EQ(rec.calls, std::vector<std::string>{"complete 0 0"});
}

// The monitor: "add"/"remove" with their odd data, and copies to monitor_cb,
// also those that arrive while "add" waits for its answer.
TEST(libubus_monitor, start_stop_bytes_and_copies) {
  fake_bus bus;
  ubus_context *ctx = bus.connect();
  ASSERT_NE(ctx, nullptr);
  static std::vector<std::string> copies;
  copies.clear();
  ctx->monitor_cb = [](ubus_context *, uint32_t seq, blob_attr *data) {
    // Copies the whole blob with its own 4-byte header, so the comparison further down skips just
    // the first 8 bytes of the frame.
    copies.push_back(std::to_string(seq) + ":" + to_hex(bytes((uint8_t *)data, (uint8_t *)data + blob_pad_len(data))));
  };
  const bytes copy = msg(UBUS_MSG_MONITOR, 1, 0, {attr_u32(0, 0xbae5eca5), attr_u32(1, 3)});

  bytes request;
  std::thread server([&] {
    request = bus.read_msg();
    // Goes out before the STATUS, so the copy has to reach monitor_cb while ubus_monitor_start is
    // still waiting.
    bus.send(copy);
    bus.send(msg(UBUS_MSG_STATUS, 1, 3, {attr_u32(1, 0)}));
  });
  EXPECT_EQ(ubus_monitor_start(ctx), 0);
  server.join();
  // The data attribute (07) repeats the object id and method attributes in raw form instead of
  // holding named fields: 4 + 8 + 8 gives its length 0x14.
  EXPECT_EQ(to_hex(request), to_hex(hex("00 05 0001 00000003 | 00000028 03000008 00000003 04000008 61646400 "
                                        "07000014 03000008 00000003 04000008 61646400")));
  ASSERT_EQ(copies.size(), 1u);
  EXPECT_EQ(copies[0], "1:" + to_hex(bytes(copy.begin() + 8, copy.end())));

  // Non-root: refused, and "remove" waits one second at most.
  std::thread refuse([&] {
    request = bus.read_msg();
    bus.send(msg(UBUS_MSG_STATUS, 2, 3, {attr_u32(1, UBUS_STATUS_PERMISSION_DENIED)}));
  });
  EXPECT_EQ(ubus_monitor_stop(ctx), UBUS_STATUS_PERMISSION_DENIED);
  refuse.join();
  EXPECT_EQ(to_hex(request), to_hex(hex("00 05 0002 00000003 | 00000030 03000008 00000003 0400000b 72656d6f "
                                        "76650000 07000018 03000008 00000003 0400000b 72656d6f 76650000")));
  // Nobody answers this time. The lower bound proves that the call waited its second; the wide
  // upper bound leaves room for a slow machine.
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(ubus_monitor_stop(ctx), UBUS_STATUS_TIMEOUT);
  double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  EXPECT_GE(took, 1.0);
  EXPECT_LT(took, 10.0);
  ubus_free(ctx);
}

}  // namespace

namespace {

// A subscriber with new_obj_cb follows the objects it wants: those there now
// (one LOOKUP of all) and those added later ("ubus.object.add").
TEST(libubus_subscriber, new_obj_cb_subscribes_to_present_and_later_objects) {
  fake_bus bus;
  ubus_context *ctx = bus.connect();
  ASSERT_NE(ctx, nullptr);
  static ubus_subscriber sub;
  sub = {};
  // Wants paths that start with 'a', so "a.one" and "a.three" are followed while "b.two" and
  // "b.far" are not.
  sub.new_obj_cb = [](ubus_context *, ubus_subscriber *, const char *path) { return path[0] == 'a'; };

  std::vector<bytes> requests;
  std::thread server([&] {
    // Registration makes five requests in a fixed order: add the subscriber (1), add an event
    // handler object (2), register it for "ubus.object.add" (3), look up all objects (4) and
    // subscribe to the one match (5).
    answer_add(bus, 1, SUBSCRIBER);
    answer_add(bus, 2, HANDLER);
    requests.push_back(bus.read_msg());
    bus.send(msg(UBUS_MSG_STATUS, 3, 1, {attr_u32(1, 0)}));
    requests.push_back(bus.read_msg());
    bus.send(msg(UBUS_MSG_DATA, 4, 0, {attr_str(2, "a.one"), attr_u32(3, 0x1111), attr_u32(5, 9), attr(6, {})}));
    bus.send(msg(UBUS_MSG_DATA, 4, 0, {attr_str(2, "b.two"), attr_u32(3, 0x2222), attr_u32(5, 9), attr(6, {})}));
    bus.send(msg(UBUS_MSG_STATUS, 4, 0, {attr_u32(1, 0)}));
    requests.push_back(bus.read_msg());
    bus.send(msg(UBUS_MSG_STATUS, 5, 0, {attr_u32(1, 0)}));
  });
  EXPECT_EQ(ubus_register_subscriber(ctx, &sub), 0);
  server.join();
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_EQ(to_hex(requests[0]),
            to_hex(msg(UBUS_MSG_INVOKE, 3, 1,
                       {attr_u32(3, 1), attr_str(4, "register"),
                        attr(7, hex("85000014 00066f62 6a656374 00000000 c3c09cab 83000020 00077061 74746572 "
                                    "6e000000 75627573 2e6f626a 6563742e 61646400"))})));
  EXPECT_EQ(to_hex(requests[1]), to_hex(msg(UBUS_MSG_LOOKUP, 4, 0, {})));
  // Only 0x1111 is subscribed to; "b.two" was offered to new_obj_cb and turned down.
  EXPECT_EQ(to_hex(requests[2]), to_hex(msg(UBUS_MSG_SUBSCRIBE, 5, 0, {attr_u32(3, SUBSCRIBER), attr_u32(8, 0x1111)})));

  // A later object: wanted, then not wanted.
  bytes request;
  // Handling the event makes a blocking SUBSCRIBE from inside ubus_handle_event, so this delivery
  // needs a thread to answer it. The event's own STATUS follows once the handler is done.
  std::thread later([&] {
    request = bus.read_msg();
    bus.send(msg(UBUS_MSG_STATUS, 6, 0, {attr_u32(1, 0)}));
    bus.read_msg();  // the answer to the event
  });
  bus.send(msg(UBUS_MSG_INVOKE, 1, 0,
               {attr_u32(3, HANDLER), attr_str(4, "ubus.object.add"),
                attr(7, hex("85000010 00026964 00000000 00003333 83000014 00047061 74680000 612e7468 72656500"))}));
  ubus_handle_event(ctx);
  later.join();
  EXPECT_EQ(to_hex(request), to_hex(msg(UBUS_MSG_SUBSCRIBE, 6, 0, {attr_u32(3, SUBSCRIBER), attr_u32(8, 0x3333)})));

  bus.send(msg(UBUS_MSG_INVOKE, 2, 0,
               {attr_u32(3, HANDLER), attr_str(4, "ubus.object.add"),
                attr(7, hex("85000010 00026964 00000000 00004444 83000014 00047061 74680000 622e6661 72000000"))}));
  ubus_handle_event(ctx);
  // The path "b.far" is not wanted, so the first message out is already the event's answer, with
  // no SUBSCRIBE before it, and no thread is needed.
  EXPECT_EQ(to_hex(bus.read_msg()), to_hex(msg(UBUS_MSG_STATUS, 2, 0, {attr_u32(1, 0), attr_u32(3, HANDLER)})));
  EXPECT_TRUE(bus.quiet());
  ubus_free(ctx);
}

}  // namespace
