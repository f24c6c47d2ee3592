// Timer service on its own: expiry, periodic and one-shot timers, pass order,
// callbacks that add and remove timers, and stopping with timers pending.
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/timerfd.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include <gtest/gtest.h>

#include "timer_service.h"

namespace {

using clock_type = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr auto WAIT_LIMIT = 15s;
// Timer expiry runs on CLOCK_REALTIME, the test measures on the steady clock.
constexpr auto CLOCK_SLACK = 10ms;

struct call_record {
  std::string name;
  timer_entry *entry;
  void *arg;
  clock_type::time_point at;
};

// Calls seen by record_cb, shared by all timers of one test.
struct probe {
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<call_record> calls;
  std::map<std::string, int> finished;

  int start(const std::string &name, timer_entry *entry, void *arg) {
    std::lock_guard<std::mutex> lock(mutex);
    calls.push_back({name, entry, arg, clock_type::now()});
    changed.notify_all();
    int n = 0;
    for (const auto &c : calls) n += c.name == name;
    return n;
  }

  void finish(const std::string &name) {
    std::lock_guard<std::mutex> lock(mutex);
    finished[name]++;
    changed.notify_all();
  }

  // Waits until pred, called under the probe's lock, holds.
  template <class Pred>
  bool wait(Pred pred) {
    std::unique_lock<std::mutex> lock(mutex);
    return changed.wait_for(lock, WAIT_LIMIT, pred);
  }

  bool wait_for_start(const std::string &name) {
    std::unique_lock<std::mutex> lock(mutex);
    return changed.wait_for(lock, WAIT_LIMIT, [&] {
      for (const auto &c : calls)
        if (c.name == name) return true;
      return false;
    });
  }

  bool wait_finished(const std::string &name, int count) {
    std::unique_lock<std::mutex> lock(mutex);
    return changed.wait_for(lock, WAIT_LIMIT, [&] { return finished[name] >= count; });
  }

  std::vector<call_record> snapshot() {
    std::lock_guard<std::mutex> lock(mutex);
    return calls;
  }

  int count(const std::string &name) {
    int n = 0;
    for (const auto &c : snapshot()) n += c.name == name;
    return n;
  }
};

// expire_arg of every test timer: where to record, and what to do on the nth call.
struct timer_ctx {
  probe *log;
  std::string name;
  std::function<void(timer_entry *, int)> action;
};

void record_cb(timer_entry *entry, void *arg) {
  auto *ctx = static_cast<timer_ctx *>(arg);
  int n = ctx->log->start(ctx->name, entry, arg);
  if (ctx->action) ctx->action(entry, n);
  ctx->log->finish(ctx->name);
}

std::vector<timer_entry *> listed_entries() {
  std::vector<timer_entry *> out;
  pthread_mutex_lock(&timer_list_lock);
  for (timer_entry *e = timer_list; e; e = e->next_entry) out.push_back(e);
  pthread_mutex_unlock(&timer_list_lock);
  return out;
}

bool is_listed(timer_entry *entry) {
  for (timer_entry *e : listed_entries())
    if (e == entry) return true;
  return false;
}

bool fd_is_open(int fd) { return fcntl(fd, F_GETFD) != -1 || errno != EBADF; }

bool fd_readable_now(int fd) {
  struct pollfd p = {fd, POLLIN, 0};
  return poll(&p, 1, 0) == 1 && (p.revents & POLLIN);
}

std::chrono::nanoseconds as_duration(const timespec &ts) {
  return std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec);
}

class TimerServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(timer_list, nullptr);
    ASSERT_EQ(timer_service_start(), 1);
    running = true;
  }

  void TearDown() override {
    if (running) {
      EXPECT_EQ(timer_service_stop(), 0);
    }
    EXPECT_EQ(timer_list, nullptr);
  }

  // Adds a one-shot timer that fires late and marks the end of a test's window:
  // when it has run, every earlier expiry has been handled.
  void wait_for_sentinel(uint32_t after_ms) {
    timer_ctx sentinel{&log, "sentinel", [](timer_entry *e, int) { timer_remove(e); }};
    ASSERT_NE(timer_add(after_ms, record_cb, 0, &sentinel), nullptr);
    ASSERT_TRUE(log.wait_finished("sentinel", 1));
  }

  probe log;
  bool running = false;
};

struct one_shot_case {
  uint32_t interval_ms;
  int periodic;
};

class OneShotTest : public TimerServiceTest, public ::testing::WithParamInterface<one_shot_case> {};

TEST_P(OneShotTest, RunsOnceAfterItsIntervalAndStaysListed) {
  const auto param = GetParam();
  timer_ctx ctx{&log, "timer", {}};
  const auto added = clock_type::now();
  timer_entry *entry = timer_add(param.interval_ms, record_cb, param.periodic, &ctx);
  ASSERT_NE(entry, nullptr);
  EXPECT_EQ(entry->interval_ms, param.interval_ms);
  EXPECT_EQ(entry->periodic, param.periodic);
  const int fd = entry->timer_fd;

  struct itimerspec setting;
  ASSERT_EQ(timerfd_gettime(fd, &setting), 0);
  EXPECT_EQ(setting.it_interval.tv_sec, 0);
  EXPECT_EQ(setting.it_interval.tv_nsec, 0);
  EXPECT_LE(as_duration(setting.it_value), std::chrono::milliseconds(param.interval_ms));
  EXPECT_GT(as_duration(setting.it_value), std::chrono::milliseconds(param.interval_ms) - 1s);

  ASSERT_TRUE(log.wait_finished("timer", 1));
  auto calls = log.snapshot();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].entry, entry);
  EXPECT_EQ(calls[0].arg, &ctx);
  EXPECT_GE(calls[0].at - added, std::chrono::milliseconds(param.interval_ms) - CLOCK_SLACK);

  // Disarmed for good, never read again, still listed: it cannot run a second time.
  wait_for_sentinel(param.interval_ms + 200);
  EXPECT_EQ(log.count("timer"), 1);
  ASSERT_EQ(timerfd_gettime(fd, &setting), 0);
  EXPECT_EQ(as_duration(setting.it_value), 0ns);
  EXPECT_TRUE(is_listed(entry));
}

INSTANTIATE_TEST_SUITE_P(Kinds, OneShotTest,
                         ::testing::Values(one_shot_case{1500, 0}, one_shot_case{120, 2}, one_shot_case{120, -1}));

TEST_F(TimerServiceTest, PeriodicRepeatsEveryIntervalUntilRemoved) {
  timer_ctx ctx{&log, "periodic", [](timer_entry *e, int n) {
                  if (n == 3) timer_remove(e);
                }};
  const auto added = clock_type::now();
  timer_entry *entry = timer_add(250, record_cb, 1, &ctx);
  ASSERT_NE(entry, nullptr);

  struct itimerspec setting;
  ASSERT_EQ(timerfd_gettime(entry->timer_fd, &setting), 0);
  EXPECT_EQ(setting.it_interval.tv_sec, 0);
  EXPECT_EQ(setting.it_interval.tv_nsec, 250000000L);

  ASSERT_TRUE(log.wait_finished("periodic", 3));
  EXPECT_FALSE(is_listed(entry));
  auto calls = log.snapshot();
  ASSERT_EQ(calls.size(), 3u);
  for (int k = 0; k < 3; k++) EXPECT_GE(calls[k].at - added, (k + 1) * 250ms - CLOCK_SLACK) << "call " << k + 1;

  wait_for_sentinel(400);
  EXPECT_EQ(log.count("periodic"), 3);
}

TEST_F(TimerServiceTest, IntervalZeroNeverExpires) {
  timer_ctx ctx{&log, "zero", {}};
  timer_entry *one_shot = timer_add(0, record_cb, 0, &ctx);
  timer_entry *periodic = timer_add(0, record_cb, 1, &ctx);
  ASSERT_NE(one_shot, nullptr);
  ASSERT_NE(periodic, nullptr);
  for (timer_entry *e : {one_shot, periodic}) {
    struct itimerspec setting;
    ASSERT_EQ(timerfd_gettime(e->timer_fd, &setting), 0);
    EXPECT_EQ(as_duration(setting.it_value), 0ns);
    EXPECT_EQ(as_duration(setting.it_interval), 0ns);
  }

  wait_for_sentinel(150);
  EXPECT_EQ(log.count("zero"), 0);
  EXPECT_TRUE(is_listed(one_shot));
  EXPECT_TRUE(is_listed(periodic));
}

TEST_F(TimerServiceTest, NullCallbackConsumesTheExpiry) {
  timer_entry *entry = timer_add(20, nullptr, 0, nullptr);
  ASSERT_NE(entry, nullptr);
  const int fd = entry->timer_fd;

  // Expired (disarmed) and read by the thread: no longer readable.
  const auto deadline = clock_type::now() + WAIT_LIMIT;
  bool consumed = false;
  while (!consumed && clock_type::now() < deadline) {
    struct itimerspec setting;
    ASSERT_EQ(timerfd_gettime(fd, &setting), 0);
    consumed = as_duration(setting.it_value) == 0ns && !fd_readable_now(fd);
    if (!consumed) std::this_thread::sleep_for(5ms);
  }
  EXPECT_TRUE(consumed);
  EXPECT_TRUE(is_listed(entry));
}

// A gate timer's callback adds two timers from the timer thread and returns
// only when both have expired, so they are ready in the same pass.
TEST_F(TimerServiceTest, CallbacksAddAndRemoveWithinOnePassNewestFirst) {
  timer_entry *older = nullptr;
  timer_entry *newer = nullptr;
  auto remove_self = [](timer_entry *e, int) { timer_remove(e); };
  timer_ctx older_ctx{&log, "older", remove_self};
  timer_ctx newer_ctx{&log, "newer", remove_self};
  std::atomic<bool> both_ready{false};
  timer_ctx gate_ctx{&log, "gate", [&](timer_entry *, int) {
                       older = timer_add(30, record_cb, 0, &older_ctx);
                       newer = timer_add(30, record_cb, 0, &newer_ctx);
                       if (!older || !newer) return;
                       struct pollfd fds[2] = {{older->timer_fd, POLLIN, 0}, {newer->timer_fd, POLLIN, 0}};
                       const auto deadline = clock_type::now() + WAIT_LIMIT;
                       while (clock_type::now() < deadline) {
                         if (poll(fds, 2, 1000) == 2) {
                           both_ready = true;
                           return;
                         }
                       }
                     }};
  timer_entry *gate = timer_add(5, record_cb, 0, &gate_ctx);
  ASSERT_NE(gate, nullptr);

  ASSERT_TRUE(log.wait_finished("older", 1));
  ASSERT_TRUE(both_ready);
  auto calls = log.snapshot();
  ASSERT_EQ(calls.size(), 3u);
  EXPECT_EQ(calls[0].name, "gate");
  EXPECT_EQ(calls[1].name, "newer");
  EXPECT_EQ(calls[1].entry, newer);
  EXPECT_EQ(calls[2].name, "older");
  EXPECT_EQ(calls[2].entry, older);

  auto listed = listed_entries();
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0], gate);
}

TEST_F(TimerServiceTest, SlowPeriodicCallbackCollapsesMissedExpirations) {
  // The first call outlasts fifty periods. Afterwards each pass makes one call
  // for all the expirations that gathered, so the backlog is never replayed:
  // a 100 ms window after the slow call holds at most one call per period
  // plus the one for the backlog.
  clock_type::time_point slow_end;
  std::atomic<int> removed_on_call{0};
  timer_ctx ctx{&log, "slow", [&](timer_entry *e, int n) {
                  if (n == 1) {
                    std::this_thread::sleep_for(500ms);
                    slow_end = clock_type::now();
                  } else if (clock_type::now() - slow_end > 150ms) {
                    timer_remove(e);
                    removed_on_call = n;
                  }
                }};
  ASSERT_NE(timer_add(10, record_cb, 1, &ctx), nullptr);
  // Waiting for the last call to finish keeps ctx alive while it is in use.
  ASSERT_TRUE(log.wait([&] { return removed_on_call > 0 && log.finished["slow"] >= removed_on_call; }));

  int in_window = 0;
  for (const auto &c : log.snapshot()) in_window += c.at >= slow_end && c.at < slow_end + 100ms;
  EXPECT_GE(in_window, 1);
  EXPECT_LE(in_window, 20);
}

TEST_F(TimerServiceTest, StopDropsPendingTimersAndClosesTheirDescriptors) {
  timer_ctx ctx{&log, "pending", {}};
  std::vector<int> fds;
  const std::tuple<uint32_t, int, timer_expire_fn> pending[] = {
      {60000, 0, record_cb}, {60000, 1, record_cb}, {0, 0, record_cb}, {20, 0, nullptr}};
  for (auto [interval, periodic, fn] : pending) {
    timer_entry *e = timer_add(interval, fn, periodic, &ctx);
    ASSERT_NE(e, nullptr);
    fds.push_back(e->timer_fd);
  }
  timer_remove(nullptr);
  EXPECT_EQ(listed_entries().size(), 4u);

  EXPECT_EQ(timer_service_stop(), 0);
  running = false;
  EXPECT_EQ(timer_list, nullptr);
  for (int fd : fds) EXPECT_FALSE(fd_is_open(fd)) << "descriptor " << fd;
  EXPECT_EQ(log.count("pending"), 0);

  // Stopping again finds no thread and still leaves nothing listed.
  EXPECT_EQ(timer_service_stop(), ESRCH);
}

TEST_F(TimerServiceTest, StopLetsTheRunningCallbackFinish) {
  // The callback goes through cancellation points (sleeps) after the stop has
  // been requested; the cancel must still wait for the top of the next pass.
  std::atomic<bool> stop_requested{false};
  std::atomic<bool> completed{false};
  timer_ctx ctx{&log, "busy", [&](timer_entry *, int) {
                  while (!stop_requested) std::this_thread::sleep_for(1ms);
                  for (int i = 0; i < 50; i++) usleep(2000);
                  completed = true;
                }};
  ASSERT_NE(timer_add(5, record_cb, 0, &ctx), nullptr);
  ASSERT_TRUE(log.wait_for_start("busy"));

  int result = -1;
  std::thread stopper([&] {
    stop_requested = true;
    result = timer_service_stop();
  });
  stopper.join();
  running = false;
  EXPECT_EQ(result, 0);
  EXPECT_TRUE(completed);
  EXPECT_EQ(log.finished["busy"], 1);
}

TEST_F(TimerServiceTest, WatchesUpToPollMaxTimersAndRefusesMore) {
  struct rlimit limit;
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &limit), 0);
  if (limit.rlim_cur < TIMER_POLL_MAX + 64) {
    limit.rlim_cur = std::min<rlim_t>(limit.rlim_max, TIMER_POLL_MAX + 64);
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &limit), 0);
    if (limit.rlim_cur < TIMER_POLL_MAX + 64) GTEST_SKIP() << "descriptor limit too low";
  }

  // The oldest timer sits in the last poll slot.
  timer_ctx ctx{&log, "oldest", {}};
  ASSERT_NE(timer_add(300, record_cb, 0, &ctx), nullptr);
  for (int i = 1; i < TIMER_POLL_MAX; i++) ASSERT_NE(timer_add(60000, nullptr, 0, nullptr), nullptr) << "timer " << i;

  errno = 0;
  EXPECT_EQ(timer_add(10, record_cb, 0, &ctx), nullptr);
  EXPECT_EQ(errno, ENOSPC);
  EXPECT_EQ(listed_entries().size(), static_cast<size_t>(TIMER_POLL_MAX));

  EXPECT_TRUE(log.wait_finished("oldest", 1));
}

}  // namespace

namespace {

void other_cb(timer_entry *, void *) {}

// The cancel: marked and disarmed at once, never run, freed by the thread at
// the top of a pass, and only the entries of the one callback but `keep`.
TEST_F(TimerServiceTest, CancelDisarmsMarksAndTheThreadFreesWhatIsMarked) {
  timer_ctx ctx{&log, "cancelled", {}};
  // Far enough off that a loaded machine still cancels it before it is due.
  timer_entry *soon = timer_add(1500, record_cb, 0, &ctx);
  timer_entry *later = timer_add(60000, record_cb, 0, &ctx);
  timer_entry *kept = timer_add(60000, record_cb, 0, &ctx);
  timer_entry *other = timer_add(60000, other_cb, 0, nullptr);
  ASSERT_TRUE(soon && later && kept && other);
  const int soon_fd = soon->timer_fd;

  EXPECT_EQ(timer_cancel_all(record_cb, kept), 2);
  EXPECT_TRUE(timer_is_cancelled(soon));
  EXPECT_FALSE(timer_is_cancelled(kept));
  EXPECT_FALSE(timer_is_cancelled(other));
  struct itimerspec left = {};
  ASSERT_EQ(timerfd_gettime(soon_fd, &left), 0);
  EXPECT_EQ(left.it_value.tv_sec, 0);
  EXPECT_EQ(left.it_value.tv_nsec, 0) << "disarmed";
  // A second cancel finds nothing new.
  EXPECT_EQ(timer_cancel_all(record_cb, kept), 0);

  // The thread frees the marked ones within a pass or two; the others stay.
  ASSERT_TRUE([&] {
    const auto deadline = clock_type::now() + WAIT_LIMIT;
    while (listed_entries().size() != 2 && clock_type::now() < deadline) std::this_thread::sleep_for(5ms);
    return listed_entries().size() == 2;
  }());
  EXPECT_TRUE(is_listed(kept));
  EXPECT_TRUE(is_listed(other));
  EXPECT_FALSE(fd_is_open(soon_fd));
  // Past the moment the first one was due.
  wait_for_sentinel(1600);
  EXPECT_EQ(log.count("cancelled"), 0) << "a cancelled timer never runs";

  timer_cancel(kept);
  timer_cancel(nullptr);
  EXPECT_TRUE(timer_is_cancelled(kept));
}

TEST_F(TimerServiceTest, PendingListsTheArmedTimersOfOneCallbackSoonestFirst) {
  const struct {
    uint32_t interval_ms;
    timer_expire_fn fn;
    bool cancel;
  } timers[] = {
      {45000, record_cb, false}, {30000, record_cb, false}, {0, record_cb, false},
      {10000, other_cb, false},  {5000, record_cb, true},   {90000, record_cb, false},
  };
  for (const auto &t : timers) {
    timer_entry *e = timer_add(t.interval_ms, t.fn, 0, nullptr);
    ASSERT_NE(e, nullptr);
    if (t.cancel) timer_cancel(e);
  }
  uint32_t due[8] = {};
  ASSERT_EQ(timer_pending(record_cb, due, 8), 3u) << "interval 0, another callback and a cancel are not pending";
  EXPECT_GT(due[0], 29000u);
  EXPECT_LE(due[0], 30000u);
  EXPECT_GT(due[1], 44000u);
  EXPECT_LE(due[1], 45000u);
  EXPECT_GT(due[2], 89000u);
  EXPECT_LE(due[2], 90000u);
  // With less room, the soonest are kept and the count is still whole.
  uint32_t one[1] = {};
  EXPECT_EQ(timer_pending(record_cb, one, 1), 3u);
  EXPECT_GT(one[0], 29000u);
  EXPECT_LE(one[0], 30000u);
}

}  // namespace
