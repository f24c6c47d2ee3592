// The VICI connection unit on the real event loop against a scripted peer:
// packets split at every byte or coalesced, a length over the limit, a
// malformed packet, a peer that stops mid-packet, EOF and a missing socket.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "vici_connection.h"

#include "vici_bytes.h"

namespace vici_test {
namespace {

// Plays the peer of a real vici_connection, with both ends in one thread. The fixture listens on a
// Unix socket in a temporary directory, opens the connection to it and accepts the other end as
// peer_. What a test writes to peer_ comes back through on_packet and on_closed, which note it in
// the record that current points to. The connection gets to work only while the loop runs, so a
// test writes first, then turns the loop with spin or uloop_run_timeout, and then looks at the
// record.
struct record {
  std::vector<std::string> packets;  // "<type> <name> <message bytes>"
  bool closed = false;
  // Starts at -1 because 0 is a real outcome, the one an EOF reports.
  int error = -1;
};

// The callbacks receive only the connection, so they find the running test's record through this
// pointer. SetUp must set it before the loop turns.
record *current;

// Copies the name and the message, so the record does not depend on the packet after the callback
// returns. With both empty only the two separators remain, as in "5  ".
void on_packet(vici_connection *, const vici_packet *p) {
  current->packets.push_back(std::to_string(p->type) + " " + std::string(p->name.data, p->name.len) + " " +
                             std::string(reinterpret_cast<const char *>(p->message), p->message_len));
}

void on_closed(vici_connection *, int error) {
  current->closed = true;
  current->error = error;
}

class ViciConnection : public ::testing::Test {
 protected:
  void SetUp() override {
    uloop_init();
    // A writable array, because mkdtemp replaces the X characters in place.
    char dir[] = "/tmp/vici-connection-XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    dir_ = dir;
    path_ = dir_ + "/charon.vici";
    listener_ = socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un a = {};
    a.sun_family = AF_UNIX;
    // Copies at most one byte less than the field holds; the struct was zeroed, so the path stays
    // terminated.
    path_.copy(a.sun_path, sizeof a.sun_path - 1);
    ASSERT_EQ(bind(listener_, reinterpret_cast<sockaddr *>(&a), sizeof a), 0);
    ASSERT_EQ(listen(listener_, 4), 0);
    current = &rec_;
    conn_ = {};
    // Connecting to a listening Unix socket does not wait for accept, so one thread can open this
    // end first and accept the other afterwards.
    ASSERT_EQ(vici_connection_open(&conn_, path_.c_str()), 0);
    conn_.on_packet = on_packet;
    conn_.on_closed = on_closed;
    peer_ = accept(listener_, nullptr, nullptr);
    ASSERT_GE(peer_, 0);
  }

  void TearDown() override {
    // Also runs after a test in which the connection has already ended, so closing twice has to be
    // harmless.
    vici_connection_close(&conn_);
    if (peer_ >= 0) close(peer_);
    close(listener_);
    unlink(path_.c_str());
    rmdir(dir_.c_str());
    uloop_done();
  }

  // Runs the loop until the predicate holds (generous deadline).
  bool spin(const std::function<bool()> &done) {
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!done() && std::chrono::steady_clock::now() < end) uloop_run_timeout(20);
    // Asks once more after the loop, so done must bear another call after it has held, even when
    // it reads from the socket as it does in SendsQueuedRequests.
    return done();
  }

  // The socket blocks and nobody reads during the write, since the loop runs in this same thread.
  // The bytes must therefore fit in the socket's buffer, or the test hangs.
  void send_peer(const std::string &bytes) {
    ASSERT_EQ(write(peer_, bytes.data(), bytes.size()), (ssize_t)bytes.size());
  }

  std::string dir_, path_;
  int listener_ = -1, peer_ = -1;
  vici_connection conn_;
  record rec_;
};

TEST_F(ViciConnection, SendsQueuedRequests) {
  std::string request = packet(0, "version", "");
  ASSERT_EQ(vici_connection_send(&conn_, bytes(request), request.size()), 0);
  std::string got;
  ASSERT_TRUE(spin([&] {
    char buf[64];
    // Must not block: the request leaves only when the loop turns, and this thread is the one that
    // turns it.
    ssize_t n = recv(peer_, buf, sizeof buf, MSG_DONTWAIT);
    if (n > 0) got.append(buf, static_cast<size_t>(n));
    return got.size() >= request.size();
  }));
  EXPECT_EQ(got, request);
  std::string huge(VICI_OUT_MAX + 1, 'x');
  errno = 0;
  EXPECT_EQ(vici_connection_send(&conn_, bytes(huge), huge.size()), -1);
  EXPECT_EQ(errno, EMSGSIZE);
}

TEST_F(ViciConnection, AssemblesPacketsSplitAtEveryByte) {
  std::string stream = packet(5, "", "") + packet(7, "list-sa", lab_list_sa()) + packet(1, "", "");
  for (char c : stream) {
    send_peer(std::string(1, c));
    // Turns the loop after every byte, so that the bytes are read one at a time and do not pile up
    // in the socket.
    uloop_run_timeout(0);
  }
  ASSERT_TRUE(spin([&] { return rec_.packets.size() == 3; }));
  EXPECT_EQ(rec_.packets[0], "5  ");
  EXPECT_EQ(rec_.packets[1], "7 list-sa " + lab_list_sa());
  EXPECT_EQ(rec_.packets[2], "1  ");
  EXPECT_FALSE(rec_.closed);
}

TEST_F(ViciConnection, HandsOverCoalescedPacketsInOrderAndGrowsForLargeOnes) {
  std::string big = kv("k", std::string(60000, 'v'));
  std::string stream;
  // The large packet is the fourth of five, so small ones before and after it must come through
  // the growth of the buffer unharmed.
  for (int i = 0; i < 5; ++i) stream += packet(7, "e" + std::to_string(i), i == 3 ? big : kv("i", std::to_string(i)));
  send_peer(stream);
  ASSERT_TRUE(spin([&] { return rec_.packets.size() == 5; }));
  for (int i = 0; i < 5; ++i) EXPECT_EQ(rec_.packets[i].substr(0, 4), "7 e" + std::to_string(i)) << i;
  // The 5 is the "7 e3 " that on_packet puts before the message.
  EXPECT_EQ(rec_.packets[3].size(), 5 + big.size());
}

struct closing_case {
  const char *name;
  std::string bytes;
  bool close_peer;
  int deadline_ms;
  int error;
};

// A flood from the peer is handed over a bounded number of packets per turn
// of the loop, in order, so that the loop serves everything else between.
TEST_F(ViciConnection, AFloodIsHandedOverInBoundedTurns) {
  const size_t count = 8 * VICI_PACKETS_PER_TURN;
  std::string flood;
  for (size_t i = 0; i < count; ++i) flood += packet(7, "ike-updown", kv("n", std::to_string(i)));
  // Keeps the flood below the limit on bytes, so that the limit on packets is the one being
  // tested.
  ASSERT_LT(flood.size(), VICI_BYTES_PER_TURN);
  send_peer(flood);
  size_t turns = 0, before = 0;
  auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (rec_.packets.size() < count && std::chrono::steady_clock::now() < end) {
    uloop_run_timeout(0);
    size_t now = rec_.packets.size();
    // One turn: the timer that goes on with buffered packets, then the socket.
    EXPECT_LE(now - before, 2u * VICI_PACKETS_PER_TURN) << "turn " << turns;
    // Counts only the turns that handed something over.
    turns += now > before;
    before = now;
  }
  ASSERT_EQ(rec_.packets.size(), count);
  // With 8 turns' worth of packets and at most 2 handed over in one pass, at least 4 passes are
  // needed.
  EXPECT_GE(turns, count / (2 * VICI_PACKETS_PER_TURN));
  for (size_t i = 0; i < count; ++i) EXPECT_EQ(rec_.packets[i], "7 ike-updown " + kv("n", std::to_string(i)));
  EXPECT_FALSE(rec_.closed);
}

TEST_F(ViciConnection, ClosingTable) {
  // One case per fresh connection: SetUp made the first.
  const closing_case cases[] = {
      {"EOF", "", true, 0, 0},
      {"EOF mid-packet", std::string("\x00\x00\x00\x09\x01", 5), true, 0, 0},
      {"length over the limit", prefix(VICI_PACKET_MAX + 1), false, 0, EMSGSIZE},
      {"unknown packet type", prefix(1) + "\x09", false, 0, EBADMSG},
      {"peer stops mid-packet", prefix(100) + "\x01\x03", false, 200, ETIMEDOUT},
      {"peer silent", "", false, 200, ETIMEDOUT},
  };
  bool first = true;
  for (const closing_case &c : cases) {
    SCOPED_TRACE(c.name);
    // The listener stays open across the cases, so a new connection can be made on the same path.
    // The record is reset too, or the closed flag of the last case would end the wait at once.
    if (!first) {
      vici_connection_close(&conn_);
      close(peer_);
      rec_ = record{};
      ASSERT_EQ(vici_connection_open(&conn_, path_.c_str()), 0);
      conn_.on_packet = on_packet;
      conn_.on_closed = on_closed;
      peer_ = accept(listener_, nullptr, nullptr);
    }
    first = false;
    // Set only where a row gives a time; 0 leaves the connection without a deadline.
    if (c.deadline_ms) vici_connection_set_deadline(&conn_, c.deadline_ms);
    if (!c.bytes.empty()) send_peer(c.bytes);
    if (c.close_peer) {
      // Closed after the bytes are written, so they are read before the EOF. An EOF in the middle
      // of a packet reports 0, just like one between packets.
      close(peer_);
      peer_ = -1;
    }
    ASSERT_TRUE(spin([&] { return rec_.closed; }));
    EXPECT_EQ(rec_.error, c.error);
    EXPECT_TRUE(rec_.packets.empty());
    EXPECT_FALSE(conn_.open);
    EXPECT_EQ(conn_.in, nullptr) << "receive buffer freed";
    if (peer_ < 0) peer_ = socket(AF_UNIX, SOCK_STREAM, 0);  // something for the next close
  }
}

TEST(ViciConnectionOpen, MissingSocketFailsAtOnce) {
  uloop_init();
  vici_connection c = {};
  errno = 0;
  EXPECT_EQ(vici_connection_open(&c, "/nonexistent/charon.vici"), -1);
  EXPECT_EQ(errno, ENOENT);
  // 200 characters do not fit in the address of a Unix socket. The different errno shows that this
  // second failure is not the first one left over.
  EXPECT_EQ(vici_connection_open(&c, std::string(200, 'x').c_str()), -1);
  EXPECT_EQ(errno, ENAMETOOLONG);
  uloop_done();
}

}  // namespace
}  // namespace vici_test
