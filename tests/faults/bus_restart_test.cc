// The bus daemon killed (SIGKILL) and started again, twice, while clients
// keep calling both daemons: wrenlink and sablewatch come back on the new bus,
// a toggle armed by a command whose spooling the kill cut across still fires,
// and no call is ever answered twice.
#include <atomic>
#include <map>
#include <mutex>
#include <regex>
#include <set>
#include <thread>

#include "bus_harness.h"
#include "faults_fixture.h"

namespace faults {
namespace {

// Which bus daemon runs: 0 the first, 1 and 2 after each restart. A call
// begun in a phase and answered went through that phase's bus daemon.
constexpr int PHASES = 3;
std::atomic<int> phase{0};

// Runs a client command again and again until stopped, tallying outcomes. A
// failed call is expected while the bus is down; an answered one must print
// exactly the expected reply, once.
class call_loop {
 public:
  // Pacing between calls: the load must leave room for the daemons on two
  // cores, and an SMS call holds wrenlink for 2 seconds.
  call_loop(std::vector<std::string> argv, std::string reply, std::chrono::milliseconds gap = 20ms)
      : argv_(std::move(argv)), reply_(std::move(reply)), gap_(gap) {
    thread_ = std::thread([this] { loop(); });
  }
  ~call_loop() { stop(); }
  void stop() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
  }

  std::atomic<int> attempts{0};
  std::atomic<int> answered[PHASES] = {};  // by phase
  std::vector<std::string> malformed() {
    std::lock_guard<std::mutex> g(lock_);
    return malformed_;
  }

 private:
  void loop() {
    while (!stop_) {
      int p = phase.load();
      run_result r = test_support::run(argv_, {}, 60s);
      attempts++;
      if (r.status == 0) {
        if (std::regex_match(r.out, reply_)) {
          answered[p]++;
        } else {
          std::lock_guard<std::mutex> g(lock_);
          malformed_.push_back(r.out);
        }
      }
      std::this_thread::sleep_for(gap_);
    }
  }

  std::vector<std::string> argv_;
  std::regex reply_;
  std::chrono::milliseconds gap_;
  std::atomic<bool> stop_{false};
  std::mutex lock_;
  std::vector<std::string> malformed_;
  std::thread thread_;
};

// Calls "gpio" "status" over a raw connection, four requests in flight at a
// time, and records every message that comes back by its sequence number, so
// that a second reply to one request cannot hide. Connects again when the
// bus goes away.
class raw_caller {
 public:
  struct tally {
    int data = 0;
    int status = 0;
    int32_t code = -1;
  };

  raw_caller() {
    thread_ = std::thread([this] { loop(); });
  }
  ~raw_caller() { stop(); }
  void stop() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
  }

  std::atomic<int> sent{0};
  std::atomic<int> answered[PHASES] = {};  // by phase
  // Read after stop() only.
  std::map<uint16_t, tally> calls;
  int strays = 0;      // messages for no request of ours
  int unanswered = 0;  // requests left without a reply on a live connection
  bool seq_exhausted = false;

 private:
  static constexpr auto REPLY_DEADLINE = 30s;

  bool connect(bustest::raw_client &c) {
    c = bustest::raw_client();
    if (!c.connect(SOCKET)) return false;
    bustest::msg hello;
    return c.read(hello, 5s) == bustest::read_result::MSG && hello.type == 0;
  }

  // Files a reply to one of the calls; false for anything else.
  bool take(const bustest::msg &m) {
    auto it = calls.find(m.seq);
    if (it == calls.end()) return false;
    if (m.type == 2) {
      it->second.data++;
    } else if (m.type == 1) {
      it->second.status++;
      it->second.code = m.status();
    } else {
      return false;
    }
    return true;
  }

  // The id of "gpio" on this bus: 0 while it is not registered, or on a lost
  // connection (then *up is cleared).
  uint32_t lookup(bustest::raw_client &c, bool *up) {
    uint16_t seq = ++seq_;
    if (!c.send_bytes(bustest::frame(4, seq, 0, bustest::attr_str(2, "gpio")))) {
      *up = false;
      return 0;
    }
    uint32_t id = 0;
    for (;;) {
      bustest::msg m;
      auto r = c.read(m, REPLY_DEADLINE);
      if (r != bustest::read_result::MSG) {
        *up = r != bustest::read_result::CLOSED;
        return 0;
      }
      if (m.seq != seq) {
        if (!take(m)) strays++;
        continue;
      }
      if (m.type == 2) {
        if (auto obj = m.find(3); obj && obj->size() == 4) id = bustest::be32(obj->data());
      } else if (m.type == 1) {
        return m.status() == 0 ? id : 0;
      }
    }
  }

  void loop() {
    bustest::raw_client c;
    bool up = false;
    uint32_t obj = 0;
    while (!stop_) {
      if (seq_ > 60000) {
        seq_exhausted = true;
        return;
      }
      if (!up) {
        obj = 0;
        up = connect(c);
        if (!up) {
          std::this_thread::sleep_for(20ms);
          continue;
        }
      }
      if (!obj) {
        obj = lookup(c, &up);
        if (!obj) std::this_thread::sleep_for(20ms);
        continue;
      }
      int p = phase.load();
      std::set<uint16_t> waiting;
      for (int k = 0; k < 4 && up; k++) {
        uint16_t seq = ++seq_;
        calls[seq];
        waiting.insert(seq);
        sent++;
        // INVOKE: object id, method, empty arguments.
        bustest::bytes body =
            bustest::cat({bustest::attr_u32(3, obj), bustest::attr_str(4, "status"), bustest::attr(7, {})});
        up = c.send_bytes(bustest::frame(5, seq, obj, body));
      }
      while (up && !waiting.empty()) {
        bustest::msg m;
        auto r = c.read(m, REPLY_DEADLINE);
        if (r == bustest::read_result::CLOSED) {
          up = false;
        } else if (r == bustest::read_result::TIMEOUT) {
          unanswered += static_cast<int>(waiting.size());
          waiting.clear();
        } else if (!take(m)) {
          strays++;
        } else if (m.type == 1 && waiting.erase(m.seq) && m.status() == 0) {
          answered[p]++;
        }
      }
      std::this_thread::sleep_for(10ms);
    }
  }

  uint16_t seq_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

using BusRestart = FaultsTest;

TEST_F(BusRestart, DaemonsComeBackAndNoCallIsAnsweredTwice) {
  start_daemon();
  wait_lines_requested();
  start_sablewatch();
  const std::string ubus = env_or_die("UBUS_BIN");
  const std::vector<std::string> gpio_call{ubus, "call", "gpio", "status"};
  const std::string gpio_reply = "\\{\n\t\"DI_value\": [01],\n\t\"DO_value\": [01]\n\\}\n";
  phase = 0;
  call_loop gpio_a(gpio_call, gpio_reply), gpio_b(gpio_call, gpio_reply);
  call_loop ipsec({ubus, "call", "ipsec-status", "status"}, "\\{\n\t\"message\": \"status: ok\\\\n\"\n\\}\n");
  call_loop sms({ubus, "call", "ubus_dio_obj", "ubus_dio_method", R"({"msg":"get dio status","number":"+200"})"},
                "\\{\n\t\"status\": \"Request is being processed!\"\n\\}\n", 1s);
  raw_caller raw;
  auto all_answered = [&](int p, int n) {
    return gpio_a.answered[p] >= n && gpio_b.answered[p] >= n && ipsec.answered[p] >= n && sms.answered[p] >= 1 &&
           raw.answered[p] >= n;
  };
  ASSERT_TRUE(test_support::eventually([&] { return all_answered(0, 2); }, 60s));
  // Both daemons on the bus daemon started after the output marks.
  auto expect_back = [&](size_t mark, size_t sw_mark) {
    size_t back = daemon_->wait_out("Reconnected to ubusd.\n", mark, 30s);
    ASSERT_NE(back, std::string::npos) << daemon_->out().substr(mark);
    ASSERT_NE(daemon_->wait_out("Add 'gpio' to ubus @", back), std::string::npos) << daemon_->out().substr(mark);
    ASSERT_NE(sablewatch_->wait_out("Reconnected to ubus\n", sw_mark, 30s), std::string::npos)
        << sablewatch_->out() << sablewatch_->err();
  };

  // A timed set whose spooling is under way when the bus daemon dies.
  process timed({ubus, "call", "ubus_dio_obj", "ubus_dio_method", R"({"msg":"DO 1 3","number":"+300"})"});
  ASSERT_NE(daemon_->wait_out("value=1Processing SMS for: +300\n", 0, 60s), std::string::npos) << daemon_->out();
  size_t mark = daemon_->out().size();
  size_t sw_mark = sablewatch_->out().size();
  kill_bus();
  ASSERT_NE(daemon_->wait_out("Lost connection to ubusd, reconnecting.\n", mark), std::string::npos);
  ASSERT_NE(sablewatch_->wait_out("Lost connection to ubus, reconnecting\n", sw_mark), std::string::npos);

  start_bus();
  phase = 1;
  expect_back(mark, sw_mark);
  if (HasFatalFailure()) return;

  // The timer thread's lines may interleave with the handlers' lines.
  size_t toggled = daemon_->wait_out("Toggled value: 0\n", mark, 30s);
  ASSERT_NE(toggled, std::string::npos) << daemon_->out().substr(mark);
  std::string since = daemon_->out().substr(mark, toggled - mark);
  EXPECT_NE(since.find("Toggling DO......\n"), std::string::npos);
  EXPECT_NE(since.find("Current value: 1\n"), std::string::npos);
  EXPECT_EQ(sim_.line(DO_LINE).phys, 1) << "inverted back to logical 0";
  EXPECT_NE(timed.wait_exit(60s), -1);
  // The acknowledgement normally goes to the dead bus; never twice.
  EXPECT_TRUE(timed.out() == "" || timed.out() == ACK) << timed.out();
  ASSERT_TRUE(test_support::eventually([&] { return all_answered(1, 3); }, 60s));

  // Started again at once, as a supervisor respawns it: the new bus daemon
  // may be up before the daemons notice that the old one is gone.
  mark = daemon_->out().size();
  sw_mark = sablewatch_->out().size();
  kill_bus();
  start_bus();
  phase = 2;
  expect_back(mark, sw_mark);
  if (HasFatalFailure()) return;
  ASSERT_TRUE(test_support::eventually([&] { return all_answered(2, 3); }, 60s));

  for (call_loop *l : {&gpio_a, &gpio_b, &ipsec, &sms}) l->stop();
  raw.stop();

  // Exactly one reply per call.
  for (call_loop *l : {&gpio_a, &gpio_b, &ipsec, &sms}) EXPECT_EQ(l->malformed(), std::vector<std::string>{});
  EXPECT_FALSE(raw.seq_exhausted);
  EXPECT_EQ(raw.strays, 0);
  EXPECT_EQ(raw.unanswered, 0) << "a call lost on a live bus";
  for (auto &[seq, t] : raw.calls) {
    EXPECT_LE(t.status, 1) << "seq " << seq;
    if (t.status == 1) {
      EXPECT_EQ(t.code, 0) << "seq " << seq;
      EXPECT_EQ(t.data, 1) << "seq " << seq;
    } else {
      EXPECT_EQ(t.data, 0) << "seq " << seq << ": data without status";
    }
  }

  // Each handler ran at most once per call made, and at least once per call
  // answered.
  std::string out = daemon_->out();
  int gpio_runs = test_support::count_occurrences(out, "GPIO UBUS: Received GPIO status request\n");
  auto total = [](const std::atomic<int>(&by_phase)[PHASES]) {
    int n = 0;
    for (auto &a : by_phase) n += a;
    return n;
  };
  int gpio_answered = total(gpio_a.answered) + total(gpio_b.answered) + total(raw.answered);
  EXPECT_GE(gpio_runs, gpio_answered);
  EXPECT_LE(gpio_runs, gpio_a.attempts + gpio_b.attempts + raw.sent);
  int sms_runs = test_support::count_occurrences(out, "Receive msg from caller: ");
  EXPECT_GE(sms_runs, total(sms.answered) + 1);
  EXPECT_LE(sms_runs, sms.attempts + 1);
  int tool_runs = test_support::count_occurrences(test_support::read_file(tool_file("calls")), "status\n");
  EXPECT_GE(tool_runs, total(ipsec.answered));
  EXPECT_LE(tool_runs, ipsec.attempts);

  // One complete file per spooled reply.
  EXPECT_EQ(static_cast<int>(spool_files().size()), test_support::count_occurrences(out, "Created: "));
  static const std::regex content(
      "To: \\+200\n\nDIO STATUS DO: [01], DI: [01]|To: \\+300\n\nDO Value 1 Set Successfully");
  for (const std::string &f : spool_files())
    EXPECT_TRUE(std::regex_match(test_support::read_file(std::string(SPOOL) + "/" + f), content)) << f;

  EXPECT_EQ(stop_daemon(SIGTERM), 0);
  sablewatch_->signal(SIGTERM);
  EXPECT_EQ(sablewatch_->wait_exit(20s), 0);
}

}  // namespace
}  // namespace faults
