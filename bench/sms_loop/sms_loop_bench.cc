// Latency of the SMS loop: from the emulated modem holding a received
// message to the reply leaving it, with smsd, wrenlink-sms-event and
// wrenlink as the tests run them (smsd polling every second). Prints the
// figures; asserts only that every reply came.
//
//   tests/support/in_namespace.sh build/dev/bench/sms_loop/sms_loop_bench
//   (SMS_LOOP_ROUNDS=N for more than 6 rounds)
#include <poll.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <set>
#include <thread>

#include "loop_fixture.h"
#include "sms_log.h"

namespace sms_loop_test {
namespace {

constexpr long long PAUSE_US = 2000000;  // wrenlink's pause per recipient

// Wall-clock times at which files appeared in the incoming and outgoing
// directories, in order.
class spool_watch {
 public:
  spool_watch() {
    fd_ = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    incoming_ = inotify_add_watch(fd_, "/var/spool/sms/incoming", IN_CLOSE_WRITE);
    outgoing_ = inotify_add_watch(fd_, OUTGOING, IN_MOVED_TO);
    thread_ = std::thread([this] { run(); });
  }
  ~spool_watch() {
    stop_ = true;
    thread_.join();
    close(fd_);
  }
  std::vector<long long> incoming() {
    std::lock_guard<std::mutex> g(lock_);
    return in_;
  }
  std::vector<long long> outgoing() {
    std::lock_guard<std::mutex> g(lock_);
    return out_;
  }

 private:
  void run() {
    alignas(inotify_event) char buf[4096];
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      if (poll(&p, 1, 50) <= 0) continue;
      long long now = modemsim::now_microseconds();
      ssize_t n = read(fd_, buf, sizeof buf);
      for (ssize_t i = 0; i < n;) {
        auto *e = reinterpret_cast<inotify_event *>(buf + i);
        std::string name = e->len ? e->name : "";
        std::lock_guard<std::mutex> g(lock_);
        // The first time each name appears; smsd closes an incoming
        // file more than once, and its store of partial messages is
        // no message.
        if (!seen_.insert(name).second)
          ;
        else if (e->wd == incoming_ && name.rfind("GSM1.", 0) == 0)
          in_.push_back(now);
        else if (e->wd == outgoing_ && !name.empty() && name[0] != '.')
          out_.push_back(now);
        i += static_cast<ssize_t>(sizeof(inotify_event) + e->len);
      }
    }
  }

  int fd_, incoming_, outgoing_;
  std::atomic<bool> stop_{false};
  std::mutex lock_;
  std::vector<long long> in_, out_;
  std::set<std::string> seen_;
  std::thread thread_;
};

struct figure {
  const char *name;
  std::vector<long long> us;
};

void print(const figure &f) {
  auto v = f.us;
  std::sort(v.begin(), v.end());
  printf("  %-46s min %8.1f  median %8.1f  max %8.1f ms\n", f.name, v.front() / 1000.0, v[v.size() / 2] / 1000.0,
         v.back() / 1000.0);
}

class SmsLoopBench : public LoopTest {};

TEST_F(SmsLoopBench, ModemToModem) {
  start_loop();
  spool_watch watch;
  size_t rounds = static_cast<size_t>(atoi(env_or("SMS_LOOP_ROUNDS", "6").c_str()));
  for (size_t i = 0; i < rounds; i++) {
    deliver({"--from", SENDER, "--text", i % 2 ? "DO 0" : "DO 1"});
    ASSERT_EQ(reply(i + 1).get("text"), i % 2 ? "DO Value 0 Set Successfully" : "DO Value 1 Set Successfully");
  }
  // The last reply file may be seen a moment after its unit left.
  ASSERT_TRUE(test_support::eventually([&] { return watch.outgoing().size() >= rounds; }));
  auto delivered = modem_records("deliver");
  auto sent = modem_records("submit");
  auto in = watch.incoming();
  auto out = watch.outgoing();
  ASSERT_EQ(in.size(), rounds);

  figure total{"modem delivery -> reply unit leaving", {}};
  figure beyond{"  the same minus the 2 s pause", {}};
  figure receive{"modem delivery -> incoming file (smsd poll)", {}};
  figure handler{"incoming file -> reply file (handler+wrenlink)", {}};
  figure send{"reply file -> unit leaving, minus the pause", {}};
  for (size_t i = 0; i < rounds; i++) {
    long long t_deliver = std::stoll(delivered[i].get("t"));
    long long t_sent = std::stoll(sent[i].get("t"));
    total.us.push_back(t_sent - t_deliver);
    beyond.us.push_back(t_sent - t_deliver - PAUSE_US);
    receive.us.push_back(in[i] - t_deliver);
    handler.us.push_back(out[i] - in[i]);
    send.us.push_back(t_sent - out[i] - PAUSE_US);
  }
  printf(
      "SMS loop, %zu rounds; smsd 3.1.21 with delaytime = 1, delaytime_mainprocess = 1,\n"
      "check_memory_method 1 (AT+CPMS? then AT+CMGR per message), the event handler\n"
      "run by smsd's modem process, which waits for it (and so for wrenlink's pause):\n",
      rounds);
  for (auto *f : {&total, &beyond, &receive, &handler, &send}) print(*f);
  RecordProperty("handler_wrenlink_median_us", std::to_string(handler.us[handler.us.size() / 2]));
}

}  // namespace
}  // namespace sms_loop_test
