// Junk on the bus while the daemons are on it: random and cut-off frames,
// lengths past the limit, lying attribute lengths, forged replies and
// attempts to take over the daemons' names. The bus and both daemons keep
// serving.
#include <random>

#include "daemons.h"

namespace hostile {
namespace {

using bustest::attr;
using bustest::attr_str;
using bustest::attr_u32;
using bustest::cat;
using bustest::frame;
using namespace std::chrono_literals;

// Random frames, well framed on the outside, of every type and aimed at the
// daemons' objects, with attribute lists that often lie about their lengths.
// A PING after each keeps the reader in step with the bus.
TEST_F(Daemons, RandomFramesAimedAtTheDaemons) {
  std::mt19937 rng(0xfeed);
  auto rnd = [&](uint32_t n) { return static_cast<uint32_t>(rng() % n); };
  const uint32_t objects[] = {gpio_id_, dio_id_, ipsec_id_};
  const char *methods[] = {"status", "statusall", "ubus_dio_method", "x"};
  raw_client c = client();
  for (int round = 0; round < 1500; round++) {
    uint32_t object = objects[rnd(3)];
    bytes attrs;
    if (rnd(2)) attrs = cat({attr_u32(A_OBJID, object), attr_str(A_METHOD, methods[rnd(4)])});
    int n = static_cast<int>(rnd(5));
    for (int i = 0; i < n; i++) {
      uint32_t id = rnd(16) | (rnd(4) == 0 ? 0x80 : 0);
      bytes payload(rnd(48));
      for (uint8_t &b : payload) b = static_cast<uint8_t>(rng());
      if (rnd(2) && !payload.empty()) payload.back() = 0;
      uint32_t len = static_cast<uint32_t>(4 + payload.size());
      if (rnd(4) == 0) len = rnd(3) == 0 ? rnd(4) : rng() & 0xffffff;  // a lie
      bustest::put_be32(attrs, id << 24 | len);
      attrs.insert(attrs.end(), payload.begin(), payload.end());
      attrs.resize((attrs.size() + 3) & ~size_t{3}, 0);
    }
    // Calls, forged replies, registrations, unknown types.
    const uint8_t types[] = {M_INVOKE, M_INVOKE, M_DATA, M_STATUS, M_ADD_OBJECT, 7, 8, 9, 10, M_LOOKUP, 42};
    uint8_t type = types[rnd(sizeof types)];
    c.send(frame(type, static_cast<uint16_t>(round), rnd(2) ? object : rng(), attrs));
    uint16_t seq = static_cast<uint16_t>(0x8000 | round);
    c.send(frame(M_PING, seq, 0, {}));
    // Replies of the daemons may come after the PING's: they are skipped.
    bool echoed = false;
    for (;;) {
      msg m;
      ASSERT_EQ(c.read(m), read_result::MSG) << "round " << round;
      if (m.type == M_DATA && m.seq == seq && m.raw.size() == 12) echoed = true;
      if (echoed && m.type == M_STATUS && m.seq == seq) break;
    }
  }
  expect_served();
}

TEST_F(Daemons, CutOffAndOversizeFrames) {
  bytes call = invoke_frame(1, dio_id_, "ubus_dio_method", sms_args("DO 1", ""));
  // Cut anywhere, then the client hangs up: nothing reaches the daemon.
  for (size_t cut : {size_t{1}, size_t{8}, size_t{12}, size_t{20}, call.size() - 1}) {
    raw_client c = client();
    c.send(bytes(call.begin(), call.begin() + static_cast<ptrdiff_t>(cut)));
  }
  // Lengths the bus refuses: it drops the sender at once.
  for (uint32_t len : {0u, 3u, MAX_MSGLEN + 1, MAX_MSGLEN + 4, 0x00ffffffu}) {
    raw_client c = client();
    bytes head = bustest::from_hex("00 05 00 01");
    bustest::put_be32(head, dio_id_);
    bustest::put_be32(head, len);
    c.send(head);
    EXPECT_TRUE(c.wait_closed()) << len;
  }
  // Random bytes from many clients.
  std::mt19937 rng(99);
  for (int round = 0; round < 200; round++) {
    raw_client c = client();
    bytes b(1 + rng() % 4096);
    for (uint8_t &x : b) x = static_cast<uint8_t>(rng());
    if (round % 2) b[8] = 0;  // small body lengths, so some frames parse
    c.send_bytes(b);
  }
  EXPECT_EQ(output_level(), 0) << "a cut-off call was carried out";
  expect_served();
}

// Replies that claim to come from the daemons' objects are not delivered:
// the bus takes replies for an object only from its owner.
TEST_F(Daemons, ForgedRepliesAreDropped) {
  raw_client victim = client();
  raw_client forger = client();
  const uint16_t seq = 0x2222;
  // The victim's call is in flight (the ipsec tool takes a while) while the
  // forger answers it in the daemon's name.
  victim.send(invoke_frame(seq, ipsec_id_, "status", bytes{}));
  for (uint32_t object : {ipsec_id_, gpio_id_}) {
    forger.send(
        frame(M_DATA, seq, victim.id(), cat({attr_u32(A_OBJID, object), attr(A_DATA, bm_str("message", "forged"))})));
    forger.send(frame(M_STATUS, seq, victim.id(), cat({attr_u32(A_STATUS, 0), attr_u32(A_OBJID, object)})));
  }
  EXPECT_EQ(forger.ping_ok(), 0);
  reply r = read_reply(victim, seq);
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.data, std::vector<bytes>{bm_str("message", IPSEC_STATUS_TEXT)});
  // Nothing forged is left waiting either.
  EXPECT_EQ(victim.ping_ok(0x77), 0);
  expect_served();
}

// The daemons' names cannot be taken and their objects cannot be removed by
// another client.
TEST_F(Daemons, NamesCannotBeTakenOver) {
  raw_client c = client();
  for (const char *path : {"gpio", "ubus_dio_obj", "ipsec-status"}) {
    int32_t status = 0;
    c.add_object(path, bustest::signature({"status"}), nullptr, &status);
    EXPECT_EQ(status, 2) << path;
  }
  for (uint32_t object : {gpio_id_, dio_id_, ipsec_id_}) {
    auto replies = c.request(frame(7, 3, 0, attr_u32(A_OBJID, object)));
    ASSERT_FALSE(replies.empty());
    EXPECT_EQ(replies.back().status(), 6);
  }
  expect_served();
}

// An object whose entry in a listing would not fit in one message is
// refused: registered, it would cost every client that lists all objects
// its link to the bus.
TEST_F(Daemons, UnlistableObjectsAreRefused) {
  raw_client c = client();
  // Path "big" and a signature as large as the request can hold: the listing
  // adds the object and type ids.
  bytes huge_sig = attr(A_SIGNATURE, bustest::bm_table("m", bytes(MAX_MSGLEN - 16 - 8, 0)));
  int32_t status = 0;
  c.add_object("big", huge_sig, nullptr, &status);
  EXPECT_EQ(status, 2);
  // The largest that still fits, then an object of the same type under a
  // longer path.
  uint32_t type = 0;
  c.add_object("a", attr(A_SIGNATURE, bustest::bm_table("m", bytes(MAX_MSGLEN - 32 - 8 - 8, 0))), &type, &status);
  EXPECT_EQ(status, 0);
  ASSERT_NE(type, 0u);
  c.add_object("a-longer-path", attr_u32(5, type), nullptr, &status);
  EXPECT_EQ(status, 2);

  auto listing = c.request(frame(M_LOOKUP, 5, 0, {}));
  ASSERT_FALSE(listing.empty());
  EXPECT_EQ(listing.back().status(), 0);
  for (const msg &m : listing) EXPECT_LE(m.raw.size() - 8, size_t{MAX_MSGLEN});
  test_support::run_result list = test_support::run({test_support::built(UBUS_CLI_BIN), "list"});
  EXPECT_EQ(list.status, 0) << list.err;
  EXPECT_EQ(list.out, "a\ngpio\nipsec-status\nubus_dio_obj\n");
  expect_served();
}

}  // namespace
}  // namespace hostile
