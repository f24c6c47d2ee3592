// Bounds on what each user but root may make the bus hold: connections and
// the memory of objects, types and registrations. Small bounds are set on the
// daemon's command line; each case checks the refusals, that the bus gives
// back what a user frees, and that root and other users are still served.
#include <unistd.h>

#include <cstring>

#include "acl_fixture.h"
#include "push_frames.h"

namespace acltest {
namespace {

using bustest::attr_u32;
using bustest::bytes;
using bustest::frame;
using bustest::read_result;
using bustest::signature;
using test_support::count_occurrences;
using test_support::eventually;

constexpr uint8_t REMOVE_OBJECT = 7;
constexpr uint8_t A_OBJID = 3, A_OBJTYPE = 5;
constexpr int32_t NO_MEMORY = 11;

class Bounds : public acl_bus {
 protected:
  // A connection of who, or an empty client when the bus closes it at once.
  raw_client try_connect(const identity &who) {
    int fd = bustest::connect_as(sock_, who.uid, who.gid, who.groups);
    EXPECT_GE(fd, 0) << who.name << ": " << strerror(errno);
    raw_client c(fd);
    msg hello;
    if (c.read(hello) != read_result::MSG) return raw_client();
    EXPECT_EQ(hello.type, 0);
    c.set_id(hello.peer);
    return c;
  }

  // Registers anonymous objects, each with a new type of about 4 KiB of
  // signature, until the bus refuses one; returns their ids and checks the
  // refusal is NO_MEMORY.
  // With a type id, registers objects of that type instead (no signature).
  std::vector<uint32_t> fill(raw_client &c, size_t at_most, uint32_t *first_type = nullptr, uint32_t of_type = 0) {
    std::vector<uint32_t> ids;
    for (size_t i = 0; i < at_most; i++) {
      int32_t status = -1;
      uint32_t type = 0;
      bytes what =
          of_type ? attr_u32(A_OBJTYPE, of_type) : signature({std::string(4000, static_cast<char>('a' + i % 26))});
      uint32_t id = c.add_object("", what, &type, &status);
      if (i == 0 && first_type) *first_type = type;
      if (status != 0) {
        EXPECT_EQ(status, NO_MEMORY) << "object " << i;
        return ids;
      }
      ids.push_back(id);
    }
    return ids;
  }

  int32_t remove(raw_client &c, uint32_t id) {
    auto replies = c.request(frame(REMOVE_OBJECT, 0x31, 0, attr_u32(A_OBJID, id)));
    return replies.empty() ? -1 : replies.back().status();
  }

  int lines(const std::string &text) { return count_occurrences(bus_log(), text); }
};

TEST_F(Bounds, ConnectionsOverTheBoundAreClosedAtOnce) {
  start_bus({"-C", "3"});
  std::vector<raw_client> alice;
  for (int i = 0; i < 3; i++) {
    alice.push_back(try_connect(ALICE));
    ASSERT_GE(alice.back().fd(), 0);
    EXPECT_EQ(alice.back().ping_ok(), 0);
  }
  const std::string line = "ubusd: user alice (uid 2001) has 3 of 3 connections, connection closed";
  for (int i = 0; i < 5; i++) EXPECT_LT(try_connect(ALICE).fd(), 0) << "connection " << 4 + i;
  ASSERT_NE(bus_->wait_err(line), std::string::npos) << bus_log();
  EXPECT_EQ(lines(line), 1) << "one line for a burst of refusals:\n" << bus_log();

  // Other users, and root, are not counted with alice.
  std::vector<raw_client> others;
  for (int i = 0; i < 3; i++) others.push_back(try_connect(BOB));
  for (int i = 0; i < 10; i++) others.push_back(root());
  for (raw_client &c : others) EXPECT_EQ(c.ping_ok(), 0);
  EXPECT_EQ(lines("user bob"), 0);

  // A connection that ends gives its place back.
  alice.pop_back();
  EXPECT_TRUE(eventually([&] {
    raw_client again = try_connect(ALICE);
    return again.fd() >= 0 && again.ping_ok() == 0;
  }));
  for (raw_client &c : alice) EXPECT_EQ(c.ping_ok(), 0);
}

TEST_F(Bounds, StateOverTheBoundIsRefusedWithNoMemory) {
  start_bus({"-M", "64k"});
  raw_client alice = as(ALICE), alice2 = as(ALICE);
  uint32_t type = 0;
  std::vector<uint32_t> held = fill(alice, 64, &type);
  // Sixteen 4 KiB types make 64 KiB with what the bus keeps around them.
  ASSERT_GE(held.size(), 8u);
  ASSERT_LT(held.size(), 16u);
  // The bound is the user's, whichever of its connections asks.
  EXPECT_TRUE(fill(alice2, 4).empty());
  // "ubusd: user alice (uid 2001) holds N of 65536 bytes, request refused"
  const std::string head = "ubusd: user alice (uid 2001) holds ", tail = " of 65536 bytes, request refused\n";
  // The status may come back before the daemon's log line is read.
  ASSERT_NE(bus_->wait_err(tail), std::string::npos) << bus_log();
  std::string log = bus_log();
  size_t at = log.find(head);
  ASSERT_NE(at, std::string::npos) << log;
  size_t digits = at + head.size(), end = log.find_first_not_of("0123456789", digits);
  ASSERT_GT(end, digits) << log;
  ASSERT_EQ(log.compare(end, tail.size(), tail), 0) << log;
  unsigned long bytes_held = std::stoul(log.substr(digits, end - digits));
  EXPECT_LE(bytes_held, 65536u);
  EXPECT_GT(bytes_held, 65536u - 4300u) << "the refused object would have fit";
  EXPECT_EQ(lines("ubusd: user alice (uid 2001) holds"), 1) << log;
  // Small requests that add nothing are still served.
  EXPECT_EQ(alice.ping_ok(), 0);

  // Another user has a bound of its own, root has none.
  raw_client bob = as(BOB);
  EXPECT_EQ(fill(bob, 64).size(), held.size());
  raw_client admin = root();
  EXPECT_EQ(fill(admin, 40).size(), 40u);

  // An object of a type declared before is charged the type's signature
  // too (a listing carries it once more for each): the 4 KiB left after the
  // fill takes at most one more.
  EXPECT_LE(fill(alice2, 64, nullptr, type).size(), 1u);

  // What a removed object held is given back, to the byte: once plain
  // objects fill what is left, removing one lets exactly one more in.
  auto plain = [&](size_t at_most) {
    std::vector<uint32_t> ids;
    for (size_t i = 0; i < at_most; i++) {
      int32_t status = -1;
      uint32_t id = alice2.add_object("", {}, nullptr, &status);
      if (status != 0) {
        EXPECT_EQ(status, NO_MEMORY);
        break;
      }
      ids.push_back(id);
    }
    return ids;
  };
  std::vector<uint32_t> small = plain(64);
  EXPECT_LT(small.size(), 4300u / 160u);
  ASSERT_EQ(remove(alice, held.back()), 0);
  EXPECT_EQ(plain(4).size(), 1u);

  // Connections that end give back all their objects.
  alice.close_now();
  alice2.close_now();
  EXPECT_TRUE(eventually([&] {
    raw_client again = as(ALICE);
    return fill(again, 64).size() == held.size();
  })) << bus_log();
}

// Event patterns and subscriptions count against the same bound, and are
// given back when their objects go.
TEST_F(Bounds, RegistrationsCountAgainstTheBound) {
  namespace push = bustest::push;
  write_acl("all.json", R"({"group": "alice", "listen": ["*"], "subscribe": ["*"]})");
  write_acl("bob.json", R"({"user": "bob", "listen": ["*"], "subscribe": ["*"]})");
  start_bus({"-M", "8k"});
  raw_client admin = root();
  uint32_t target = admin.add_object("target", signature({"m"}));
  const std::string pattern(100, 'p');
  // Registrations of each kind until the bus refuses one; the count.
  auto patterns = [&](raw_client &c, uint32_t obj) {
    size_t n = 0;
    for (int32_t st = 0; n < 200; n++) {
      st = push::status_of(c, push::register_event(2, obj, pattern));
      if (st != 0) {
        EXPECT_EQ(st, NO_MEMORY);
        break;
      }
    }
    return n;
  };
  auto subscriptions = [&](raw_client &c, uint32_t obj) {
    size_t n = 0;
    for (int32_t st = 0; n < 200; n++) {
      st = push::status_of(c, push::subscribe(3, obj, target));
      if (st != 0) {
        EXPECT_EQ(st, NO_MEMORY);
        break;
      }
    }
    return n;
  };
  raw_client alice = as(ALICE), bob = as(BOB);
  uint32_t listener = alice.add_object("", {}), subscriber = alice.add_object("", {});
  size_t n_patterns = patterns(alice, listener);
  EXPECT_GT(n_patterns, 10u);
  EXPECT_LT(n_patterns, 8192u / 200u);
  bob.add_object("", {});
  EXPECT_EQ(patterns(bob, bob.add_object("", {})), n_patterns) << "bob has a bound of his own";
  EXPECT_LT(subscriptions(alice, subscriber), 300u / 96u) << "alice is at her bound, but for what one pattern takes";
  // The listener object takes its patterns with it.
  ASSERT_EQ(push::status_of(alice, frame(REMOVE_OBJECT, 4, 0, attr_u32(A_OBJID, listener))), 0);
  size_t n_subs = subscriptions(alice, subscriber);
  EXPECT_GT(n_subs, n_patterns);
  ASSERT_EQ(push::status_of(alice, frame(REMOVE_OBJECT, 5, 0, attr_u32(A_OBJID, subscriber))), 0);
  listener = alice.add_object("", {});
  EXPECT_EQ(patterns(alice, listener), n_patterns + 1) << "one object less than at first";
  // A connection that goes gives everything back.
  alice.close_now();
  EXPECT_TRUE(test_support::eventually([&] {
    raw_client again = as(ALICE);
    again.add_object("", {});
    return patterns(again, again.add_object("", {})) == n_patterns;
  }));
  // Root is not bounded.
  EXPECT_EQ(patterns(admin, admin.add_object("", {})), 200u);
}

// Clients of other users may together hold only part of the descriptors:
// root always finds one, whatever they hold.
TEST_F(Bounds, RootIsServedWhateverOtherUsersHold) {
  // 100 descriptors: 64 kept for root, of the rest the daemon uses a few.
  start_bus({"-C", "30"}, {"/usr/bin/prlimit", "--nofile=40:100", "--"});
  std::vector<raw_client> held;
  for (int i = 0; i < 30; i++) held.push_back(try_connect(ALICE));
  for (int i = 0; i < 6; i++) held.push_back(try_connect(BOB));
  for (raw_client &c : held) ASSERT_GE(c.fd(), 0) << "the soft limit goes up to the hard one";
  EXPECT_LT(try_connect(CAROL).fd(), 0);
  EXPECT_NE(bus_->wait_err("ubusd: user carol (uid 2003) has 0 of 30 connections, connection closed: the "
                           "descriptors left are kept for root"),
            std::string::npos)
      << bus_log();
  std::vector<raw_client> admins;
  for (int i = 0; i < 40; i++) {
    admins.push_back(root());
    EXPECT_EQ(admins.back().ping_ok(), 0);
  }
  for (raw_client &c : held) EXPECT_EQ(c.ping_ok(), 0);
}

// Out of descriptors, the lookup of the caller's name fails for a reason that
// is not a missing entry, and the log says which.
TEST_F(Bounds, AFailedNameLookupLogsItsCause) {
  // A few descriptors to spare for an emulator the daemon may run under.
  start_bus({}, {"/usr/bin/prlimit", "--nofile=24:24", "--"});
  std::vector<raw_client> admins;
  bool refused = false;
  for (int i = 0; i < 64 && !refused; i++) {
    raw_client c;
    ASSERT_TRUE(c.connect(sock_));
    msg hello;
    if (c.read(hello) != read_result::MSG) {
      refused = true;
      break;
    }
    admins.push_back(std::move(c));
  }
  ASSERT_TRUE(refused) << "24 descriptors cannot serve 64 clients";
  EXPECT_NE(bus_->wait_err("ubusd: cannot look up the user of uid 0 gid 0: Too many open files, connection refused"),
            std::string::npos)
      << bus_log();
  EXPECT_EQ(lines("no user entry"), 0) << bus_log();
  admins.clear();
  EXPECT_TRUE(eventually([&] {
    raw_client c;
    msg hello;
    return c.connect(sock_) && c.read(hello) == read_result::MSG && c.ping_ok() == 0;
  })) << bus_log();
}

}  // namespace
}  // namespace acltest
