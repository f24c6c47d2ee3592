// Calls routed from a caller through the daemon to an object's owner and
// back.
#include "bus_harness.h"

namespace bustest {
namespace {

// Only the numbers used repeatedly have names here; the tests also use message type 4 (lookup by
// path) and attributes 2, 12 and 13 as bare numbers.
constexpr uint8_t STATUS = 1, DATA = 2, INVOKE = 5;
constexpr uint8_t A_STATUS = 1, A_OBJID = 3, A_METHOD = 4, A_DATA = 7, A_NO_REPLY = 10;

// Gives the four big-endian bytes as hex, so ids assigned at run time can be spliced into the
// from_hex strings: 1000 becomes the bytes 00 00 03 e8.
std::string hex32(uint32_t v) {
  bytes b;
  put_be32(b, v);
  return to_hex(b);
}

class Invoke : public bus_test {
 protected:
  void SetUp() override {
    bus_test::SetUp();
    owner_ = client();
    caller_ = client();
    obj_ = owner_.add_object("test", signature({"echo"}));
  }
  // Nothing reached the caller: a PING is the next thing it gets back. The
  // owner's own PING first makes sure the daemon has handled what the owner
  // sent before.
  void expect_caller_got_nothing(const std::string &what) {
    EXPECT_EQ(owner_.ping_ok(0x0a0a), 0) << what;
    EXPECT_EQ(caller_.ping_ok(0x0b0b), 0) << what;
  }
  raw_client owner_, caller_;
  uint32_t obj_ = 0;
};

TEST_F(Invoke, EchoCallBytesAsOnTheWire) {
  std::string x = hex32(obj_), caller = hex32(caller_.id());
  caller_.send(
      from_hex("00 05 12 34" + x + "00 00 00 2c 03 00 00 08" + x +
               "04 00 00 09 65 63 68 6f 00 00 00 00 07 00 00 14 83 00 00 0f 00 03 6d 73 67 00 00 00 68 69 00 00"));
  msg call = owner_.expect();
  EXPECT_EQ(to_hex(call.raw), to_hex(from_hex("00 05 12 34" + caller + "00000044 03000008" + x +
                                              "04000009 6563686f 00000000"
                                              "0c000009 726f6f74 00000000 0d000009 726f6f74 00000000"
                                              "07000014 8300000f 00036d73 67000000 68690000")));

  owner_.send(
      from_hex("00 02 12 34" + caller + "00000020 03000008" + x + "07000014 8300000f 00036d73 67000000 68690000"));
  owner_.send(from_hex("00 01 12 34" + caller + "00000014 01000008 00000000 03000008" + x));
  msg data = caller_.expect();
  EXPECT_EQ(to_hex(data.raw), to_hex(from_hex("00 02 12 34" + x + "00 00 00 20 03 00 00 08" + x +
                                              "07 00 00 14 83 00 00 0f 00 03 6d 73 67 00 00 00 68 69 00 00")));
  msg status = caller_.expect();
  EXPECT_EQ(to_hex(status.raw),
            to_hex(from_hex("00 01 12 34" + x + "00 00 00 14 01 00 00 08 00 00 00 00 03 00 00 08" + x)));
}

TEST_F(Invoke, ForwardsWithoutDataAndWithoutNoReply) {
  caller_.send(frame(INVOKE, 9, obj_, cat({attr_u32(A_OBJID, obj_), attr_str(A_METHOD, "m"), attr(A_NO_REPLY, {1})})));
  msg call = owner_.expect();
  EXPECT_EQ(to_hex(call.raw), to_hex(frame(INVOKE, 9, caller_.id(),
                                           cat({attr_u32(A_OBJID, obj_), attr_str(A_METHOD, "m"), attr_str(12, "root"),
                                                attr_str(13, "root")}))));
}

TEST_F(Invoke, BusAnswersBadCalls) {
  struct bad_call {
    const char *what;
    bytes attrs;
    int32_t status;
  };
  const bad_call cases[] = {
      {"no method", cat({attr_u32(A_OBJID, obj_), attr(A_DATA, {})}), 2},
      {"method without NUL", cat({attr_u32(A_OBJID, obj_), attr(A_METHOD, {'m'}), attr(A_DATA, {})}), 2},
      {"no object", cat({attr_str(A_METHOD, "echo"), attr(A_DATA, {})}), 2},
      {"short object id", cat({attr(A_OBJID, {1, 2}), attr_str(A_METHOD, "echo")}), 2},
      {"unknown object", cat({attr_u32(A_OBJID, 1000), attr_str(A_METHOD, "echo"), attr(A_DATA, {})}), 4},
      {"event without a name", cat({attr_u32(A_OBJID, 1), attr_str(A_METHOD, "send"), attr(A_DATA, {})}), 2},
      {"ACL object", cat({attr_u32(A_OBJID, 2), attr_str(A_METHOD, "query"), attr(A_DATA, {})}), 8},
  };
  for (const bad_call &bc : cases) {
    auto replies = caller_.request(frame(INVOKE, 0x3131, 0x55667788, bc.attrs));
    ASSERT_EQ(replies.size(), 1u) << bc.what;
    EXPECT_EQ(to_hex(replies[0].raw), to_hex(frame(STATUS, 0x3131, 0x55667788, attr_u32(A_STATUS, bc.status))))
        << bc.what;
  }
  expect_caller_got_nothing("owner must not have been called");
  EXPECT_EQ(owner_.ping_ok(), 0);
}

TEST_F(Invoke, DropsRepliesThatDoNotFit) {
  uint32_t callers_own = caller_.add_object("mine", signature({"m"}));
  uint32_t c = caller_.id();
  struct bad_reply {
    const char *what;
    bytes frame;
  };
  const bad_reply cases[] = {
      {"DATA without object", frame(DATA, 1, c, attr(A_DATA, {}))},
      {"STATUS without object", frame(STATUS, 1, c, attr_u32(A_STATUS, 0))},
      {"DATA for someone else's object", frame(DATA, 1, c, cat({attr_u32(A_OBJID, callers_own), attr(A_DATA, {})}))},
      {"STATUS for an unknown object", frame(STATUS, 1, c, cat({attr_u32(A_STATUS, 0), attr_u32(A_OBJID, 1000)}))},
      {"DATA without DATA", frame(DATA, 1, c, attr_u32(A_OBJID, obj_))},
      {"STATUS without STATUS", frame(STATUS, 1, c, attr_u32(A_OBJID, obj_))},
      {"STATUS with a short status", frame(STATUS, 1, c, cat({attr(A_STATUS, {0, 0}), attr_u32(A_OBJID, obj_)}))},
      {"DATA to an unknown client", frame(DATA, 1, 77, cat({attr_u32(A_OBJID, obj_), attr(A_DATA, {})}))},
  };
  for (const bad_reply &br : cases) {
    owner_.send(br.frame);
    expect_caller_got_nothing(br.what);
  }
  // The same route with a fitting reply does arrive.
  owner_.send(frame(STATUS, 1, c, cat({attr_u32(A_STATUS, 3), attr_u32(A_OBJID, obj_)})));
  msg m = caller_.expect();
  EXPECT_EQ(m.type, STATUS);
  EXPECT_EQ(m.peer, obj_);
  EXPECT_EQ(m.status(), 3);
}

TEST_F(Invoke, ReplyToCallerThatLeft) {
  caller_.send(frame(INVOKE, 4, obj_, cat({attr_u32(A_OBJID, obj_), attr_str(A_METHOD, "echo"), attr(A_DATA, {})})));
  msg call = owner_.expect();
  ASSERT_EQ(call.type, INVOKE);
  caller_.close_now();
  // The close is not synchronised with the daemon, so the early replies may be handled before it
  // and later ones after it. Neither may disturb the owner's connection, whose next PING must
  // still succeed.
  for (int i = 0; i < 50; i++) {
    owner_.send(frame(DATA, 4, call.peer, cat({attr_u32(A_OBJID, obj_), attr(A_DATA, {})})));
    owner_.send(frame(STATUS, 4, call.peer, cat({attr_u32(A_STATUS, 0), attr_u32(A_OBJID, obj_)})));
  }
  EXPECT_EQ(owner_.ping_ok(), 0);
  expect_bus_serves();
}

TEST_F(Invoke, OwnerThatLeftTakesItsObject) {
  caller_.send(frame(INVOKE, 4, obj_, cat({attr_u32(A_OBJID, obj_), attr_str(A_METHOD, "echo"), attr(A_DATA, {})})));
  // Waiting for the call to arrive makes sure it is open when the owner hangs up.
  ASSERT_EQ(owner_.expect().type, INVOKE);
  owner_.close_now();
  // The open call gets no answer; once the bus has seen the close, the
  // object is gone and calls to it are refused.
  auto end = std::chrono::steady_clock::now() + DEADLINE;
  // Starting from 0 makes the loop look up "test" at least once; it then repeats until the lookup
  // reports 4 or the deadline passes, which the assertion below turns into a failure.
  int32_t status = 0;
  while (status != 4 && std::chrono::steady_clock::now() < end)
    status = caller_.request(frame(4, 5, 0, attr_str(2, "test"))).back().status();
  ASSERT_EQ(status, 4);
  auto replies = caller_.request(
      frame(INVOKE, 6, obj_, cat({attr_u32(A_OBJID, obj_), attr_str(A_METHOD, "echo"), attr(A_DATA, {})})));
  ASSERT_EQ(replies.size(), 1u);
  // The sequence tells this refusal apart from a late answer to the abandoned call, which had
  // sequence 4.
  EXPECT_EQ(replies[0].seq, 6);
  EXPECT_EQ(replies[0].status(), 4);
}

}  // namespace
}  // namespace bustest
