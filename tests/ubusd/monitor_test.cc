// Monitor through the real daemon, byte by byte: turning it on and off,
// what is captured and in which order, and monitors that go.
#include <string>
#include <vector>

#include "bus_harness.h"
#include "push_frames.h"

namespace bustest {
namespace {

using namespace push;

constexpr uint8_t M_CLIENT = 0, M_PEER = 1, M_SEND = 2, M_SEQ = 3, M_TYPE = 4, M_DATA = 5;

// libubus's "add" and "remove": the DATA is a copy of the request's own
// object and method attributes.
bytes monitor_call(uint16_t seq, const std::string &method) {
  bytes own = cat({attr_u32(A_OBJID, MONITOR_OBJ), attr_str(A_METHOD, method)});
  return frame(INVOKE, seq, MONITOR_OBJ, cat({own, attr(A_DATA, own)}));
}

// The copy a monitor expects of one message.
bytes copy_of(uint16_t monitor_seq, uint32_t client, const bytes &f, bool sent) {
  bytes body(f.begin() + 12, f.end());
  return frame(MONITOR, monitor_seq, 0,
               cat({attr_u32(M_CLIENT, client), attr_u32(M_PEER, be32(&f[4])),
                    attr_u32(M_SEQ, static_cast<uint32_t>(f[2] << 8 | f[3])), attr_u32(M_TYPE, f[1]),
                    u8_attr(M_SEND, sent ? 1 : 0), attr(M_DATA, body)}));
}

// The copies a monitor got before a marker's PING, which the marker sends
// now; the copies of the marker's own exchange are taken and left out.
std::vector<msg> copies_before(raw_client &mon, raw_client &marker) {
  static uint16_t marks = 0x5100;
  const uint16_t SEQ = ++marks;
  EXPECT_EQ(marker.ping_ok(SEQ), 0);
  std::vector<msg> out;
  bool in_marker = false;
  for (;;) {
    msg m = mon.expect();
    if (m.raw.empty()) return out;
    bool marks = m.type == MONITOR && m.u32(M_CLIENT) == marker.id() && m.u32(M_SEQ) == SEQ;
    if (marks) in_marker = true;
    if (!in_marker) out.push_back(m);
    if (marks && m.u32(M_TYPE) == STATUS) return out;
  }
}

// Ends a monitor's registration and returns what it got before.
std::vector<msg> stop(raw_client &mon) {
  constexpr uint16_t SEQ = 0x6161;
  mon.send(monitor_call(SEQ, "remove"));
  std::vector<msg> out;
  for (;;) {
    msg m = mon.expect();
    if (m.raw.empty() || (m.type == STATUS && m.seq == SEQ)) return out;
    out.push_back(m);
  }
}

using Monitor = bus_test;

TEST_F(Monitor, AddGivesTheCopyOfItsOwnStatusFirst) {
  raw_client mon = client();
  const std::string m = hex32(mon.id());
  auto replies = mon.request(monitor_call(1, "add"));
  ASSERT_EQ(replies.size(), 2u);
  EXPECT_EQ(replies[0].raw, from_hex("00 0b 0001 00000000 | 00000038 00000008" + m +
                                     " 01000008 00000003 03000008 00000001 04000008 00000001 02000005 01000000"
                                     " 0500000c 01000008 00000000"));
  EXPECT_EQ(replies[1].raw, from_hex("00 01 0001 00000003 | 0000000c 01000008 00000000"));
}

TEST_F(Monitor, EveryMessageEitherWayInOrder) {
  raw_client mon = client(), other = client();
  ASSERT_EQ(status_of(mon, monitor_call(1, "add")), 0);
  const bytes ping = frame(PING, 0x4242, 0, attr_str(A_OBJPATH, "x"));
  auto replies = other.request(ping);
  ASSERT_EQ(replies.size(), 2u);
  // Adding again keeps one registration: one copy of each message.
  mon.send(monitor_call(2, "add"));
  raw_client late = client();  // its HELLO is captured too

  std::vector<bytes> got;
  for (const msg &m : copies_before(mon, other)) got.push_back(m.raw);
  // Copies are numbered per monitor (1 was the first "add"'s STATUS), and
  // each comes before the message it copies.
  const std::vector<bytes> expected{
      copy_of(2, other.id(), ping, false),
      copy_of(3, other.id(), replies[0].raw, true),
      copy_of(4, other.id(), replies[1].raw, true),
      copy_of(5, mon.id(), monitor_call(2, "add"), false),
      copy_of(6, mon.id(), frame(STATUS, 2, MONITOR_OBJ, attr_u32(A_STATUS, 0)), true),
      frame(STATUS, 2, MONITOR_OBJ, attr_u32(A_STATUS, 0)),
      copy_of(7, late.id(), frame(HELLO, 0, late.id(), {}), true),
  };
  ASSERT_EQ(got.size(), expected.size());
  for (size_t i = 0; i < got.size(); i++) EXPECT_EQ(to_hex(got[i]), to_hex(expected[i])) << i;
}

TEST_F(Monitor, RemoveIsCapturedAndEndsIt) {
  raw_client mon = client(), second = client(), other = client();
  ASSERT_EQ(status_of(mon, monitor_call(1, "add")), 0);
  ASSERT_EQ(status_of(second, monitor_call(1, "add")), 0);
  copies_before(mon, other);
  auto replies = mon.request(monitor_call(3, "remove"));
  ASSERT_EQ(replies.size(), 2u) << "the copy of the \"remove\" as read, then its STATUS, not copied";
  EXPECT_EQ(replies[0].raw, copy_of(replies[0].seq, mon.id(), monitor_call(3, "remove"), false));
  EXPECT_EQ(replies[1].status(), 0);
  EXPECT_EQ(other.ping_ok(), 0);
  EXPECT_TRUE(sent_so_far(mon).empty()) << "no more copies";
  // The other monitor saw the "remove" as read, and goes on.
  bool saw_remove = false;
  size_t copies = 0;
  for (const msg &m : copies_before(second, other)) {
    if (m.type != MONITOR) continue;  // its own "add" STATUS
    copies++;
    if (m.u32(M_CLIENT) == mon.id() && m.u32(M_TYPE) == INVOKE && m.find(M_SEND) == bytes{0}) saw_remove = true;
  }
  EXPECT_TRUE(saw_remove);
  EXPECT_GT(copies, 5u);
  // Other methods: 3.
  EXPECT_EQ(status_of(mon, monitor_call(4, "watch")), 3);
}

// A monitor that hangs up gets nothing more and leaves the others served; a
// monitor that stops reading loses copies, nothing else.
TEST_F(Monitor, MonitorsThatGoOrStall) {
  raw_client gone = client(), stalled = client(), other = client();
  ASSERT_EQ(status_of(gone, monitor_call(1, "add")), 0);
  ASSERT_EQ(status_of(stalled, monitor_call(1, "add")), 0);
  gone.close_now();
  const bytes big = attr_str(A_OBJPATH, std::string(65536, 'p'));
  for (int i = 0; i < 64; i++) {
    auto replies = other.request(frame(PING, static_cast<uint16_t>(i), 0, big));
    ASSERT_EQ(replies.size(), 2u);
  }
  expect_bus_serves();
  size_t got = stop(stalled).size();
  EXPECT_GT(got, 0u);
  EXPECT_LT(got, 3u * 64u) << "copies beyond the stalled monitor's queue are dropped";
}

}  // namespace
}  // namespace bustest
