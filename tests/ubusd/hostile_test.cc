// Size limits and clients that misbehave: each case ends with a well-behaved
// client being served.
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>

#include <cstring>
#include <random>
#include <set>
#include <thread>

#include "bus_harness.h"
#include "push_frames.h"

namespace bustest {
namespace {

constexpr uint8_t STATUS = 1, DATA = 2, PING = 3, INVOKE = 5, ADD_OBJECT = 6;
constexpr uint8_t A_OBJPATH = 2, A_OBJID = 3, A_METHOD = 4, A_SIGNATURE = 6, A_DATA = 7;
constexpr uint32_t MAX_MSGLEN = 1048576;

// A PING whose body has the given raw length: filler bytes after the body
// header, no attribute structure needed.
bytes ping_with_body(uint32_t raw_len, uint16_t seq) {
  bytes f{0, PING, static_cast<uint8_t>(seq >> 8), static_cast<uint8_t>(seq), 0, 0, 0, 0};
  put_be32(f, raw_len);
  f.resize(8 + (raw_len < 4 ? 4 : raw_len), 0xa5);
  return f;
}

using Limits = bus_test;

TEST_F(Limits, BodyUpToOneMebibyteIsServed) {
  raw_client c = client();
  // 1048573 pads to the limit and is still taken.
  for (uint32_t len : {4u, MAX_MSGLEN, MAX_MSGLEN - 3}) {
    bytes ping = ping_with_body(len, 0x0102);
    c.send(ping);
    msg echo = c.expect();
    ASSERT_EQ(echo.type, DATA) << len;
    ASSERT_EQ(echo.raw.size(), ping.size()) << len;
    ping[1] = DATA;
    EXPECT_TRUE(echo.raw == ping) << len;
    EXPECT_EQ(c.expect().status(), 0) << len;
  }
}

class OverLimit : public bus_test, public ::testing::WithParamInterface<uint32_t> {};

// The header alone gets the connection dropped: the bus does not wait for a
// body it will never take.
TEST_P(OverLimit, DropsConnectionAtOnce) {
  raw_client bad = client();
  bytes head = from_hex("00 03 00 01 00000000");
  put_be32(head, GetParam());
  bad.send(head);
  EXPECT_TRUE(bad.wait_closed());
  expect_bus_serves();
}

INSTANTIATE_TEST_SUITE_P(Lengths, OverLimit,
                         ::testing::Values(MAX_MSGLEN + 1, MAX_MSGLEN + 4, 0x00ffffffu, 0x7fffffffu, 0u, 1u, 3u));

using Hostile = bus_test;

TEST_F(Hostile, TruncatedFramesThenHangUp) {
  bytes good = frame(ADD_OBJECT, 1, 0, cat({attr_str(A_OBJPATH, "half"), signature({"m"})}));
  for (size_t cut : {size_t{1}, size_t{7}, size_t{11}, size_t{12}, size_t{13}, good.size() - 1}) {
    raw_client c = client();
    c.send(bytes(good.begin(), good.begin() + static_cast<ptrdiff_t>(cut)));
    c.close_now();
  }
  // A frame split over many small writes still counts as one.
  raw_client slow = client();
  bytes ping = frame(PING, 3, 0, attr_str(A_OBJPATH, "pieces"));
  for (uint8_t b : ping) slow.send({b});
  EXPECT_EQ(slow.expect().type, DATA);
  EXPECT_EQ(slow.expect().status(), 0);
  expect_bus_serves();
}

TEST_F(Hostile, LyingLengthsInsideFrames) {
  raw_client c = client();
  const bytes cases[] = {
      // attribute longer than the body
      frame(ADD_OBJECT, 1, 0, from_hex("02ffffff 61000000")),
      // attribute length below its own header
      frame(ADD_OBJECT, 1, 0, from_hex("02000002 61000000 02000001")),
      // method table claiming far more than the signature holds
      frame(ADD_OBJECT, 1, 0, cat({attr_str(A_OBJPATH, "lie1"), attr(A_SIGNATURE, from_hex("82ffffff 00016d00"))})),
      // method name length past the method
      frame(ADD_OBJECT, 1, 0,
            cat({attr_str(A_OBJPATH, "lie2"), attr(A_SIGNATURE, from_hex("8200000c ffff6d00 00000000"))})),
      // nested signature whose children overrun it by a little
      frame(ADD_OBJECT, 1, 0,
            cat({attr_str(A_OBJPATH, "lie3"), attr(A_SIGNATURE, from_hex("82000010 00016d00 85000010"))})),
      // call data that lies about its contents (passed through, not parsed)
      frame(INVOKE, 1, 0,
            cat({attr_u32(A_OBJID, 1000), attr_str(A_METHOD, "m"), attr(A_DATA, from_hex("83ffffff 0003"))})),
      // strings without NUL, integers of the wrong size
      frame(4, 1, 0, attr(A_OBJPATH, {'x', 'y'})),
      frame(INVOKE, 1, 0, cat({attr(A_OBJID, {1, 2, 3}), attr(A_METHOD, {'m'})})),
      // a body whose length is not a multiple of 4 cuts the last attribute
      from_hex("00 04 00 01 00000000 0000000a 02000006 6100"),
  };
  for (const bytes &f : cases) {
    auto replies = c.request(f);
    ASSERT_FALSE(replies.empty());
    EXPECT_EQ(replies.back().type, STATUS) << to_hex(f);
  }
  EXPECT_EQ(c.ping_ok(), 0);
  expect_bus_serves();
}

// Random attributes with random (often lying) lengths inside frames that are
// well formed on the outside: the bus must stay in step and answer the PING
// that follows each.
TEST_F(Hostile, RandomBodiesKeepFraming) {
  std::mt19937 rng(20240611);
  raw_client c = client();
  auto rnd = [&](uint32_t n) { return static_cast<uint32_t>(rng() % n); };
  for (int round = 0; round < 400; round++) {
    bytes attrs;
    int n = static_cast<int>(rnd(6));
    for (int i = 0; i < n; i++) {
      uint32_t id = rnd(16) | (rnd(4) == 0 ? 0x80 : 0);
      bytes payload(rnd(40));
      for (uint8_t &b : payload) b = static_cast<uint8_t>(rng());
      if (rnd(3) == 0 && !payload.empty()) payload.back() = 0;
      uint32_t len = static_cast<uint32_t>(4 + payload.size());
      if (rnd(4) == 0) len = rnd(3) == 0 ? rnd(4) : rng() & 0xffffff;  // a lie
      put_be32(attrs, id << 24 | len);
      attrs.insert(attrs.end(), payload.begin(), payload.end());
      attrs.resize((attrs.size() + 3) & ~size_t{3}, 0);
    }
    uint8_t type = static_cast<uint8_t>(rnd(13));
    if (type == PING) type = 4;
    c.send(frame(type, static_cast<uint16_t>(round), rng(), attrs));
    uint16_t seq = static_cast<uint16_t>(0x8000 | round);
    c.send(frame(PING, seq, 0, {}));
    // Skip whatever the random frame earned (it may even have been a call
    // to an object of our own), up to the PING's echo and STATUS.
    bool echoed = false;
    for (;;) {
      msg m;
      ASSERT_EQ(c.read(m), read_result::MSG) << "round " << round;
      if (m.type == DATA && m.seq == seq && m.raw.size() == 12) echoed = true;
      if (echoed && m.type == STATUS && m.seq == seq) break;
    }
  }
  expect_bus_serves();
}

TEST_F(Hostile, RandomBytes) {
  std::mt19937 rng(77);
  for (int round = 0; round < 200; round++) {
    raw_client c = client();
    bytes junk(1 + rng() % 2048);
    for (uint8_t &b : junk) b = static_cast<uint8_t>(rng());
    if (round % 2) junk[8] = 0;  // small body lengths, so some frames parse
    if (!c.send_bytes(junk)) continue;
  }
  expect_bus_serves();
}

// Sends whole PING frames without blocking until the bus stops taking them
// (at least min of them: their echoes alone fill its queue); returns the
// count and leaves a partly written frame in *rest.
int flood_pings(int fd, size_t body, int min, bytes *rest) {
  int sent = 0;
  auto end = std::chrono::steady_clock::now() + DEADLINE;
  for (;;) {
    bytes f = ping_with_body(static_cast<uint32_t>(body), static_cast<uint16_t>(sent));
    ssize_t n = ::send(fd, f.data(), f.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n < 0 && errno == EAGAIN) {
      // Room comes as the bus reads; it stops reading once behind.
      pollfd p{fd, POLLOUT, 0};
      if (poll(&p, 1, 300) == 1 || (sent < min && std::chrono::steady_clock::now() < end)) continue;
      return sent;
    }
    if (n <= 0) {
      ADD_FAILURE() << "send: " << strerror(errno);
      return sent;
    }
    sent++;
    if (sent > 1024) {
      ADD_FAILURE() << "the bus keeps taking requests from a client that does not read";
      return sent;
    }
    if (static_cast<size_t>(n) < f.size()) {
      rest->assign(f.begin() + n, f.end());
      return sent;
    }
  }
}

TEST_F(Hostile, ClientThatNeverReadsDoesNotHoldUpOthers) {
  raw_client stuck = client();
  bytes rest;
  int sent = flood_pings(stuck.fd(), 16384, 64, &rest);
  ASSERT_GE(sent, 64) << "the bus should have taken a mebibyte of pings";
  ASSERT_LE(sent, 1024);

  expect_bus_serves();
  raw_client other = client();
  for (int i = 0; i < 20; i++) EXPECT_EQ(other.ping_ok(static_cast<uint16_t>(i)), 0);

  // Its own replies are held back, not lost: every PING gets its echo and
  // STATUS, whole and in order, once it reads.
  std::thread finish([&] {
    if (!rest.empty()) stuck.send_bytes(rest);
  });
  for (int i = 0; i < sent; i++) {
    msg echo = stuck.expect(), status = stuck.expect();
    ASSERT_EQ(echo.type, DATA) << i;
    ASSERT_EQ(echo.seq, i);
    ASSERT_EQ(echo.raw.size(), 8u + 16384u);
    ASSERT_EQ(status.type, STATUS);
    ASSERT_EQ(status.seq, i);
  }
  finish.join();
  EXPECT_EQ(stuck.ping_ok(), 0);
}

TEST_F(Hostile, CallsToOwnerThatNeverReadsAreDropped) {
  raw_client owner = client();
  uint32_t sink = owner.add_object("sink", signature({"m"}));
  raw_client caller = client();
  bytes payload = bm_string("blob", std::string(65536, 'x'));
  bytes call = frame(INVOKE, 1, sink, cat({attr_u32(A_OBJID, sink), attr_str(A_METHOD, "m"), attr(A_DATA, payload)}));
  constexpr int calls = 128;  // 8 MiB
  for (int i = 0; i < calls; i++) caller.send(call);
  EXPECT_EQ(caller.ping_ok(), 0);  // all calls handled, none answered
  expect_bus_serves();

  // What the owner finally reads is whole calls, far fewer than were made.
  owner.send(frame(PING, 0x7777, 0, {}));
  size_t got = 0, got_bytes = 0;
  for (;;) {
    msg m = owner.expect();
    ASSERT_FALSE(m.raw.empty());
    if (m.type == DATA && m.seq == 0x7777) break;
    ASSERT_EQ(m.type, INVOKE);
    ASSERT_EQ(m.u32(A_OBJID), sink);
    ASSERT_EQ(m.find(A_DATA), payload);
    got++;
    got_bytes += m.raw.size();
  }
  EXPECT_EQ(owner.expect().status(), 0);
  EXPECT_GT(got, 0u);
  EXPECT_LT(got, static_cast<size_t>(calls));
  EXPECT_LT(got_bytes, size_t{3} << 20) << "queue for a stuck client should stay near 1 MiB";
}

TEST_F(Hostile, ManyClientsAtOnce) {
  constexpr int n = 300;
  std::vector<raw_client> clients(n);
  for (raw_client &c : clients) ASSERT_TRUE(c.connect(sock_));
  std::set<uint32_t> ids;
  for (raw_client &c : clients) {
    msg hello = c.expect();
    ASSERT_EQ(hello.type, 0);
    c.set_id(hello.peer);
    ids.insert(hello.peer);
  }
  EXPECT_EQ(ids.size(), size_t{n});
  // Everyone sends before anyone reads.
  for (int i = 0; i < n; i++) clients[i].send(frame(PING, static_cast<uint16_t>(i), 0, {}));
  for (int i = 0; i < n; i++) {
    EXPECT_EQ(clients[i].expect().seq, i);
    EXPECT_EQ(clients[i].expect().status(), 0);
  }
  for (int i = 0; i < n; i += 10) clients[i].add_object("many." + std::to_string(i), signature({"m"}));
  clients.clear();
  raw_client c = client();
  auto end = std::chrono::steady_clock::now() + DEADLINE;
  size_t left = 1;
  while (left && std::chrono::steady_clock::now() < end) left = c.request(frame(4, 1, 0, {})).size() - 1;
  EXPECT_EQ(left, 0u) << "objects of closed clients must go";
  expect_bus_serves();
}

}  // namespace
}  // namespace bustest

namespace bustest {
namespace {

// Events, subscriptions and monitor with peers that lie or vanish: each
// request still gets its STATUS, and the bus goes on serving.
TEST_F(Hostile, MalformedPushRequests) {
  using namespace push;
  raw_client c = client();
  uint32_t mine = c.add_object("", {});
  const bytes cases[] = {
      // register: DATA children that lie about their length, a pattern
      // without its NUL, an object id of the wrong width, fields unnamed
      system_call(1, EVENTS, "register", from_hex("85ffffff 00066f62 6a656374 00000000")),
      system_call(
          1, EVENTS, "register",
          cat({bm_int32("object", static_cast<int32_t>(mine)), from_hex("83000010 00077061 74746572 6e000000")})),
      system_call(1, EVENTS, "register",
                  cat({from_hex("84000014 00066f62 6a656374 00000000 00000000"), bm_string("pattern", "x")})),
      system_call(1, EVENTS, "register", from_hex("05000008 00000001 03000008 78000000")),
      // send: data that claims more than there is
      system_call(1, EVENTS, "send", cat({bm_string("id", "x"), from_hex("82ffff00 00046461 74610000")})),
      // DATA that is no table at all
      frame(INVOKE, 1, EVENTS,
            cat({attr_u32(A_OBJID, EVENTS), attr_str(A_METHOD, "send"), from_hex("07000005 ff000000")})),
      // subscribe and notify: ids of the wrong width, flags of the wrong
      // width, a method without NUL
      frame(SUBSCRIBE, 1, 0, cat({attr(A_OBJID, {1, 2}), attr_u32(A_TARGET, mine)})),
      frame(UNSUBSCRIBE, 1, 0, cat({attr_u32(A_OBJID, mine), attr(A_TARGET, {1, 2, 3, 4, 5})})),
      frame(NOTIFY, 1, mine, cat({attr_u32(A_OBJID, mine), attr(A_METHOD, {'x'})})),
      // monitor without a method
      frame(INVOKE, 1, MONITOR_OBJ, attr_u32(A_OBJID, MONITOR_OBJ)),
  };
  for (const bytes &f : cases) {
    auto replies = c.request(f);
    ASSERT_FALSE(replies.empty());
    EXPECT_EQ(replies.back().type, STATUS) << to_hex(f);
    EXPECT_NE(replies.back().status(), 0) << to_hex(f);
  }
  // A NO_REPLY flag of the wrong width counts as absent: the notifier is
  // answered.
  auto replies = c.request(
      frame(NOTIFY, 1, mine, cat({attr_u32(A_OBJID, mine), attr_str(A_METHOD, "x"), attr(A_NO_REPLY, {1, 0, 0, 0})})));
  ASSERT_EQ(replies.size(), 1u);
  EXPECT_EQ(replies[0].status(), 0);
  // An event name of 64 KiB is an event name.
  EXPECT_EQ(status_of(c, send_event(1, std::string(65536, 'n'), {})), 0);
  expect_bus_serves();
}

// Everyone hangs up at once: freeing the target tells the subscribers,
// whose connections are gone too; each must still be reaped with all it
// held.
TEST_F(Hostile, OwnerAndSubscribersHangUpTogether) {
  using namespace push;
  for (int round = 0; round < 20; round++) {
    raw_client owner = client();
    uint32_t target = owner.add_object("target", signature({"m"}));
    std::vector<raw_client> subs;
    for (int i = 0; i < 4; i++) {
      subs.push_back(client());
      uint32_t sub = subs.back().add_object("sub." + std::to_string(i), signature({"m"}));
      ASSERT_EQ(status_of(subs.back(), subscribe(2, sub, target)), 0);
    }
    for (raw_client &s : subs) s.close_now();
    owner.close_now();
    raw_client c = client();
    auto end = std::chrono::steady_clock::now() + DEADLINE;
    size_t left = 1;
    while (left && std::chrono::steady_clock::now() < end) left = c.request(frame(4, 1, 0, {})).size() - 1;
    ASSERT_EQ(left, 0u) << "round " << round << ": objects of clients that went must go";
  }
  expect_bus_serves();
}

// Random listeners, subscribers, monitors, senders and notifiers, each of
// which may hang up between any two steps: the bus must answer every
// request of those still there, and forget those gone.
TEST_F(Hostile, PushTrafficWithPeersThatVanish) {
  using namespace push;
  std::mt19937 rng(20261217);
  auto rnd = [&](uint32_t n) { return static_cast<uint32_t>(rng() % n); };
  struct peer {
    raw_client c;
    uint32_t obj = 0;
  };
  std::vector<peer> peers;
  uint16_t seq = 0;
  for (int round = 0; round < 300; round++) {
    if (peers.size() < 6 || rnd(4) == 0) {
      peer p;
      p.c = client();
      p.obj = p.c.add_object(rnd(2) ? "" : "obj." + std::to_string(round), rnd(2) ? bytes{} : signature({"m"}));
      peers.push_back(std::move(p));
    }
    peer &p = peers[rnd(static_cast<uint32_t>(peers.size()))];
    uint32_t other = peers[rnd(static_cast<uint32_t>(peers.size()))].obj;
    seq++;
    switch (rnd(7)) {
      case 0:
        p.c.send(register_event(seq, p.obj, rnd(2) ? "*" : "ev."));
        break;
      case 1:
        p.c.send(send_event(seq, "ev.", bm_string("s", std::string(rnd(4096), 'x'))));
        break;
      case 2:
        p.c.send(subscribe(seq, p.obj, other, rnd(3) ? SUBSCRIBE : UNSUBSCRIBE));
        break;
      case 3:
        p.c.send(notify(seq, p.obj, "n", bm_int32("i", round), rnd(2)));
        break;
      case 4:
        p.c.send(system_call(seq, MONITOR_OBJ, rnd(3) ? "add" : "remove", {}));
        break;
      case 5:
        p.c.send(frame(REMOVE_OBJECT, seq, 0, attr_u32(A_OBJID, p.obj)));
        break;
      default:
        // Hangs up, perhaps in the middle of a frame.
        if (rnd(2)) {
          bytes half = send_event(seq, "ev.", {});
          half.resize(20);
          p.c.send(half);
        }
        p.c.close_now();
        break;
    }
    // Keep up with what the bus sends, or not (a peer that never reads).
    if (rnd(3) && p.c.fd() >= 0) {
      p.c.send(frame(PING, 0xfffe, 0, {}));
      for (;;) {
        msg m;
        ASSERT_EQ(p.c.read(m), read_result::MSG) << "round " << round;
        if (m.type == STATUS && m.seq == 0xfffe) break;
        if (m.type == INVOKE && m.peer != 0 && !m.find(A_NO_REPLY) && rnd(2)) {
          // Answer a notification now and then, as a subscriber.
          p.c.send(frame(STATUS, m.seq, m.peer, cat({attr_u32(A_STATUS, 0), attr_u32(A_OBJID, m.u32(A_OBJID))})));
        }
      }
    }
    std::erase_if(peers, [](const peer &q) { return q.c.fd() < 0; });
  }
  expect_bus_serves();
  peers.clear();
  raw_client c = client();
  auto end = std::chrono::steady_clock::now() + DEADLINE;
  size_t left = 1;
  while (left && std::chrono::steady_clock::now() < end) left = c.request(frame(4, 1, 0, {})).size() - 1;
  EXPECT_EQ(left, 0u) << "objects of peers that went must go";
}

}  // namespace
}  // namespace bustest
