// One user's attacks on the bus's work and memory, as a table on one
// harness: each row builds the attacker's state as alice, runs the attack,
// and checks the mechanism that keeps root served or the daemon small: the
// work budget per turn (root is answered while alice's batch is still
// going on), work in proportion to what matches or belongs to the leaving
// client, what alice makes the bus hold charged to her, and listings paced
// by their reader. Deadlines are generous; no timing is measured.
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "acl_fixture.h"
#include "push_frames.h"

namespace acltest {
namespace {

namespace push = bustest::push;
using bustest::attr;
using bustest::attr_str;
using bustest::attr_u32;
using bustest::bm_table;
using bustest::bytes;
using bustest::cat;
using bustest::frame;
using bustest::read_result;
using bustest::signature;
using std::chrono::milliseconds;

constexpr uint16_t LAST_PING = 0x7777;
// How long root may wait for its answer: the lockout of the attacks was
// many times this.
constexpr milliseconds ROOT_DEADLINE{5000};
constexpr milliseconds COMPLETION_DEADLINE{120000};

// Under AddressSanitizer freed memory is held back in quarantine: the
// daemon's resident size says nothing about what it keeps.
#if defined(__SANITIZE_ADDRESS__)
constexpr bool RSS_MEANINGFUL = false;
#else
constexpr bool RSS_MEANINGFUL = true;
#endif

size_t rss_kib(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind("VmRSS:", 0) == 0) return std::stoul(line.substr(6));
  return 0;
}

// Requests sent in batches and their replies read: the object ids from the
// DATA replies, or the count of STATUS 0.
std::vector<uint32_t> pipelined(raw_client &c, const std::vector<bytes> &requests) {
  constexpr size_t BATCH = 512;
  std::vector<uint32_t> ids;
  for (size_t at = 0; at < requests.size(); at += BATCH) {
    size_t n = std::min(BATCH, requests.size() - at);
    bytes all;
    for (size_t i = 0; i < n; i++) all.insert(all.end(), requests[at + i].begin(), requests[at + i].end());
    c.send(all);
    for (size_t done = 0; done < n;) {
      msg m;
      if (c.read(m) != read_result::MSG) {
        ADD_FAILURE() << "no reply to request " << at + done;
        return ids;
      }
      if (m.type == push::DATA && m.find(push::A_OBJID)) ids.push_back(m.u32(push::A_OBJID));
      if (m.type == push::STATUS) {
        EXPECT_EQ(m.status(), 0) << "request " << at + done;
        done++;
      }
    }
  }
  return ids;
}

std::vector<uint32_t> anonymous_objects(raw_client &c, size_t n) {
  return pipelined(c, std::vector<bytes>(n, frame(push::ADD_OBJECT, 1, 0, {})));
}

bool has_input(raw_client &c) {
  pollfd p{c.fd(), POLLIN, 0};
  return poll(&p, 1, 0) == 1;
}

// What an attack leaves to check once it has begun.
struct attack {
  // alice's connection whose batch ends with a PING (seq LAST_PING), or none.
  raw_client *batch_owner = nullptr;
  // Root is answered while that batch is still going on.
  bool root_amid_batch = false;
  std::function<void()> after;  // further checks, root having been answered
};

class harness;

struct row {
  const char *id;
  const char *name;
  std::vector<std::string> bus_options;
  const char *acl;  // alice's ACL file, or none
  // Builds the state, starts the attack and returns when the daemon is
  // known to be at work on it.
  std::function<attack(harness &t, raw_client &admin, std::vector<raw_client> &alice)> run;
};

class harness : public acl_bus, public ::testing::WithParamInterface<row> {
 public:
  raw_client alice() { return as(ALICE); }
  raw_client admin() { return root(); }
  pid_t bus_pid() { return bus_->pid(); }
  std::string log() { return bus_log(); }
  bool logged(const std::string &text) { return bus_->wait_err(text) != std::string::npos; }

 protected:
  // A PING of root's resident connection: answered within the deadline?
  bool root_answered(raw_client &admin) {
    admin.send(frame(push::PING, 0x51, 0, {}));
    auto end = std::chrono::steady_clock::now() + ROOT_DEADLINE;
    for (;;) {
      msg m;
      auto left = std::chrono::duration_cast<milliseconds>(end - std::chrono::steady_clock::now());
      if (left.count() <= 0 || admin.read(m, left) != read_result::MSG) return false;
      if (m.type == push::STATUS && m.seq == 0x51) return true;
    }
  }
};

const row ROWS[] = {
    {"NotifyFanOut",
     "notify fan-out: 300 no-reply notifications of an object with 100000 subscriptions",
     {},
     nullptr,
     [](harness &t, raw_client &, std::vector<raw_client> &alice) {
       alice.push_back(t.alice());
       alice.push_back(t.alice());
       raw_client &owner = alice[0], &watcher = alice[1];
       uint32_t target = owner.add_object("", {});
       uint32_t subscriber = watcher.add_object("", {});
       pipelined(watcher, std::vector<bytes>(100000, push::subscribe(2, subscriber, target)));
       msg active;
       EXPECT_EQ(owner.read(active), read_result::MSG) << "the owner hears of its first subscriber";
       EXPECT_EQ(active.type, push::NOTIFY);
       bytes burst;
       for (int i = 0; i < 300; i++) burst = cat({burst, push::notify(3, target, "n", {}, true)});
       owner.send(cat({burst, frame(push::PING, LAST_PING, 0, {})}));
       msg first;
       EXPECT_EQ(watcher.read(first), read_result::MSG) << "the fan-out does not begin";
       return attack{&owner, true, {}};
     }},
    {"Teardown",
     "teardown: a connection with 40000 subscriber objects, each on a target of its own, closes",
     {"-M", "32M"},
     nullptr,
     [](harness &t, raw_client &, std::vector<raw_client> &alice) {
       alice.push_back(t.alice());
       alice.push_back(t.alice());
       raw_client &owner = alice[0], &watcher = alice[1];
       std::vector<uint32_t> targets = anonymous_objects(owner, 40000);
       std::vector<uint32_t> subscribers = anonymous_objects(watcher, targets.size());
       std::vector<bytes> subscribe;
       for (size_t i = 0; i < targets.size() && i < subscribers.size(); i++)
         subscribe.push_back(push::subscribe(2, subscribers[i], targets[i]));
       pipelined(watcher, subscribe);
       // The owner heard of subscribers for each target.
       for (size_t i = 0; i < targets.size(); i++) {
         msg m;
         if (owner.read(m) != read_result::MSG) break;
       }
       watcher.close_now();
       msg gone;
       EXPECT_EQ(owner.read(gone), read_result::MSG) << "the teardown does not begin";
       EXPECT_EQ(gone.type, push::NOTIFY);
       return attack{nullptr, false, {}};
     }},
    {"EventPatterns",
     "event patterns: 500 sends to 60000 listeners while 100000 patterns sort before the name",
     {"-M", "64M"},
     R"({"user": "alice", "listen": ["ev.*"], "send": ["ev.*"]})",
     [](harness &t, raw_client &, std::vector<raw_client> &alice) {
       alice.push_back(t.alice());
       alice.push_back(t.alice());
       raw_client &sender = alice[0], &listener = alice[1];
       uint32_t obj = listener.add_object("", {});
       std::vector<bytes> patterns;
       for (int i = 0; i < 100000; i++) patterns.push_back(push::register_event(2, obj, "ev.a" + std::to_string(i)));
       for (uint32_t each : anonymous_objects(listener, 60000))
         patterns.push_back(push::register_event(2, each, "ev.z"));
       pipelined(listener, patterns);
       bytes burst;
       for (int i = 0; i < 500; i++) burst = cat({burst, push::send_event(3, "ev.z", {})});
       sender.send(cat({burst, frame(push::PING, LAST_PING, 0, {})}));
       msg first;
       EXPECT_EQ(listener.read(first), read_result::MSG) << "no event delivered";
       return attack{&sender, true, {}};
     }},
    {"ListingAmplification",
     "listing amplification: objects of a borrowed 256 KiB type, listings nobody reads",
     {"-M", "4M"},
     R"({"user": "alice", "publish": ["big.*"], "access": {"big.*": {"methods": ["*"]}}})",
     [](harness &t, raw_client &admin, std::vector<raw_client> &alice) {
       alice.push_back(t.alice());
       raw_client &publisher = alice[0];
       uint32_t type = 0;
       bytes big = signature(
           {std::string(65000, 'a'), std::string(65000, 'b'), std::string(65000, 'c'), std::string(65000, 'd')});
       publisher.add_object("big.0", big, &type);
       EXPECT_NE(type, 0u);
       // Each object of the type carries its signature in every listing:
       // it is charged for it.
       size_t accepted = 1;
       for (int i = 1; i < 60; i++) {
         int32_t status = -1;
         publisher.add_object("big." + std::to_string(i), attr_u32(push::A_OBJTYPE, type), nullptr, &status);
         if (status == 0) accepted++;
       }
       EXPECT_LT(accepted, 30u) << "objects of a borrowed type are not charged its signature";
       // Root's own objects make a listing of 40 MiB.
       uint32_t root_type = 0;
       admin.add_object("root.0", big, &root_type);
       for (int i = 1; i < 160; i++)
         admin.add_object("root." + std::to_string(i), attr_u32(push::A_OBJTYPE, root_type));
       EXPECT_EQ(admin.ping_ok(), 0);
       size_t idle = rss_kib(t.bus_pid());
       // Listings nobody reads: four of alice's, one of root's.
       for (int i = 0; i < 4; i++) {
         alice.push_back(t.alice());
         alice.back().send(frame(push::LOOKUP, 1, 0, {}));
       }
       alice.push_back(t.admin());
       alice.back().send(frame(push::LOOKUP, 1, 0, {}));
       // Root's listing begins; alice's, at her bound, go out one frame at
       // a time for all her connections together.
       EXPECT_TRUE(test_support::eventually([&] { return has_input(alice.back()); })) << "root's listing";
       EXPECT_TRUE(test_support::eventually([&] {
         for (size_t i = 1; i + 1 < alice.size(); i++)
           if (has_input(alice[i])) return true;
         return false;
       })) << "alice's listings";
       pid_t pid = t.bus_pid();
       return attack{nullptr, false, [pid, idle] {
                       size_t held = rss_kib(pid);
                       if (RSS_MEANINGFUL) {
                         EXPECT_LT(held, idle + 16 * 1024)
                             << "listings are queued whole: " << idle << " -> " << held << " KiB";
                       }
                     }};
     }},
    {"PartialInput",
     "partial input: 30 connections each begin a message of 1 MiB",
     {},
     nullptr,
     [](harness &t, raw_client &admin, std::vector<raw_client> &alice) {
       bytes head = frame(push::PING, 1, 0, bytes(1048576 - 4, 0));
       head.resize(65536);
       size_t closed = 0;
       for (int i = 0; i < 30; i++) {
         alice.push_back(t.alice());
         alice.back().send(head);
         // Read before root's answer, which is sent after its turn.
         EXPECT_EQ(admin.ping_ok(), 0);
         msg m;
         if (alice.back().read(m, milliseconds(0)) == read_result::CLOSED) closed++;
       }
       EXPECT_GE(closed, 10u) << "partial messages are not charged";
       EXPECT_LE(closed, 20u) << "closed before the bound";
       EXPECT_TRUE(t.logged("connection closed: the message it is sending would pass the bound")) << t.log();
       return attack{nullptr, false, [&t] {
                       EXPECT_EQ(test_support::count_occurrences(t.log(), "would pass the bound"), 1)
                           << "one line for the burst:\n"
                           << t.log();
                     }};
     }},
    {"Replies",
     "replies: 32 connections each send PINGs of 60 KB and never read the echoes",
     {"-M", "1M"},
     nullptr,
     [](harness &t, raw_client &admin, std::vector<raw_client> &alice) {
       EXPECT_EQ(admin.ping_ok(), 0);
       size_t idle = rss_kib(t.bus_pid());
       bytes ping = frame(push::PING, 9, 0, attr(push::A_DATA, bytes(60000, 'x')));
       bytes burst;
       for (int i = 0; i < 40; i++) burst = cat({burst, ping});
       for (int i = 0; i < 32; i++) {
         alice.push_back(t.alice());
         // Written while the bus reads: it stops reading where it must.
         std::thread([fd = alice.back().fd(), burst] {
           for (size_t off = 0; off < burst.size();) {
             ssize_t n = send(fd, burst.data() + off, burst.size() - off, MSG_NOSIGNAL);
             if (n <= 0) return;
             off += static_cast<size_t>(n);
           }
         }).detach();
       }
       // Every connection has had answers queued, and the bus has read on.
       for (raw_client &c : alice) EXPECT_TRUE(test_support::eventually([&] { return has_input(c); }));
       EXPECT_EQ(admin.ping_ok(), 0);
       pid_t pid = t.bus_pid();
       return attack{nullptr, false, [pid, idle] {
                       size_t held = rss_kib(pid);
                       if (RSS_MEANINGFUL) {
                         EXPECT_LT(held, idle + 16 * 1024)
                             << "answers queued past the bound for every connection: " << idle << " -> " << held
                             << " KiB";
                       }
                     }};
     }},
    {"QueuedOutput",
     "queued output: events alice's listener does not read",
     {"-M", "1M"},
     R"({"user": "alice", "listen": ["ev.*"]})",
     [](harness &t, raw_client &admin, std::vector<raw_client> &alice) {
       alice.push_back(t.alice());
       alice.push_back(t.alice());
       uint32_t obj = alice[1].add_object("", {});
       EXPECT_EQ(push::status_of(alice[1], push::register_event(2, obj, "ev.*")), 0);
       bytes data = bustest::bm_string("pad", std::string(60000, 'x'));
       for (int i = 0; i < 40; i++) EXPECT_EQ(push::status_of(admin, push::send_event(3, "ev.x", data)), 0);
       // What waits for alice's listener counts against her bound.
       int32_t status = -1;
       alice[0].add_object("", signature({std::string(64000, 'm')}), nullptr, &status);
       EXPECT_EQ(status, 11) << "queued output is not charged";
       return attack{nullptr, false, {}};
     }},
};

void PrintTo(const row &r, std::ostream *os) { *os << r.id; }

using Starvation = harness;

TEST_P(Starvation, OneUsersAttackLeavesRootServed) {
  const row &r = GetParam();
  SCOPED_TRACE(r.name);
  if (r.acl) write_acl("alice.json", r.acl);
  start_bus(r.bus_options);
  raw_client admin = root();
  std::vector<raw_client> alice;
  alice.reserve(64);  // rows keep references into it
  attack a = r.run(*this, admin, alice);
  EXPECT_TRUE(root_answered(admin)) << "root locked out";
  // Whether the answer to the batch's last request has come, waiting at
  // most timeout for it.
  bool done = false;
  auto batch_done = [&](milliseconds timeout) {
    for (msg m; !done && a.batch_owner->read(m, timeout) == read_result::MSG;)
      done = m.type == push::STATUS && m.seq == LAST_PING;
    return done;
  };
  if (a.batch_owner && a.root_amid_batch) {
    EXPECT_FALSE(batch_done(milliseconds(0))) << "root was served only after alice's whole batch";
  }
  if (a.after) a.after();
  // The attack itself still comes to its end.
  if (a.batch_owner) {
    EXPECT_TRUE(batch_done(COMPLETION_DEADLINE)) << "alice's batch never ends";
  }
  alice.clear();
  EXPECT_EQ(admin.ping_ok(), 0);
}

INSTANTIATE_TEST_SUITE_P(Attacks, Starvation, ::testing::ValuesIn(ROWS),
                         [](const ::testing::TestParamInfo<row> &info) { return std::string(info.param.id); });

}  // namespace
}  // namespace acltest
