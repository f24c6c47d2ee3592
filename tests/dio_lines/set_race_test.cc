// A bus "set" against a firing toggle, on a simulated chip with the timer
// service running: whichever comes first, no toggle armed before a set may
// change the output after the set has returned.
#include <poll.h>
#include <sys/timerfd.h>

#include <atomic>
#include <random>

#include "dio_fixture.h"
#include "gpio_set.h"
#include "output_toggle.h"

namespace dio_test {
namespace {

void nudge_cb(timer_entry *entry, void *arg) {
  static_cast<std::atomic<bool> *>(arg)->store(true);
  timer_remove(entry);
}

bool fd_readable_now(int fd) {
  struct pollfd p = {fd, POLLIN, 0};
  return poll(&p, 1, 0) == 1 && (p.revents & POLLIN);
}

size_t listed_count() {
  size_t n = 0;
  pthread_mutex_lock(&timer_list_lock);
  for (timer_entry *e = timer_list; e; e = e->next_entry) n++;
  pthread_mutex_unlock(&timer_list_lock);
  return n;
}

class SetAgainstToggle : public DioFixture {
 protected:
  void SetUp() override {
    DioFixture::SetUp();
    sim.create_chip();
    open_lines();
    line_ = dio_lines.do_line.load();
    ASSERT_NE(line_, nullptr);
    ASSERT_EQ(timer_service_start(), 1);
  }

  void put_output(int value) {
    pthread_mutex_lock(&dio_output_lock);
    ASSERT_EQ(dio_output_set(line_, value, DIO_CAUSE_SMS), 0);
    pthread_mutex_unlock(&dio_output_lock);
  }

  // A timer added now runs in a later pass than any callback in flight
  // now: once it has run, every earlier toggle has finished or was dropped.
  void wait_thread_caught_up() {
    std::atomic<bool> ran{false};
    ASSERT_NE(timer_add(1, nudge_cb, 0, &ran), nullptr);
    ASSERT_TRUE(eventually([&] { return ran.load(); }));
  }

  gpiod_line *line_ = nullptr;
};

void pace_cb(timer_entry *, void *) {}

TEST_F(SetAgainstToggle, NoEarlierToggleChangesTheOutputAfterTheSet) {
  fd_capture out(1);
  // A periodic timer wakes the thread every millisecond, so that a new
  // toggle is watched, and fires, within the set's window of a few.
  ASSERT_NE(timer_add(1, pace_cb, 1, nullptr), nullptr);
  std::mt19937 draw(20270104);
  int cancelled = 0, toggled_first = 0;
  uint32_t pending[4];
  for (int i = 0; i < 1000; i++) {
    SCOPED_TRACE(i);
    const int target = i % 2;
    // From the other value, so that a toggle after the set would show.
    put_output(1 - target);
    ASSERT_NE(timer_add(1, toggle_output_cb, 0, nullptr), nullptr);
    const auto until = std::chrono::steady_clock::now() + std::chrono::microseconds(draw() % 3000);
    while (std::chrono::steady_clock::now() < until) {}
    gpio_set_outcome done = gpio_set_apply(line_, {target, 0});
    ASSERT_EQ(done.status, 0);
    EXPECT_EQ(done.read_back, target);
    EXPECT_FALSE(done.armed);
    (done.cancelled ? cancelled : toggled_first)++;
    EXPECT_EQ(toggles_pending(pending, 4), 0u);
    wait_thread_caught_up();
    ASSERT_EQ(gpiod_line_get_value(line_), target);
    ASSERT_EQ(dio_cache.do_value.load(), target);
    out.text();
  }
  EXPECT_EQ(cancelled + toggled_first, 1000);
  // Both orders are exercised on most runs; printed, not asserted.
  fprintf(stderr, "set first: %d, toggle first: %d\n", cancelled, toggled_first);
}

TEST_F(SetAgainstToggle, AToggleInFlightWhenTheSetCancelsItDoesNothing) {
  fd_capture out(1);
  put_output(0);
  // The toggle's callback cannot get past the lock while the set holds it.
  pthread_mutex_lock(&dio_output_lock);
  timer_entry *toggle = timer_add(1, toggle_output_cb, 0, nullptr);
  ASSERT_NE(toggle, nullptr);
  const int fd = toggle->timer_fd;
  // Expired and read: the thread has passed its poll with this toggle.
  ASSERT_TRUE(eventually([&] {
    struct itimerspec left = {};
    timerfd_gettime(fd, &left);
    return left.it_value.tv_sec == 0 && left.it_value.tv_nsec == 0 && !fd_readable_now(fd);
  }));
  gpio_set_outcome done = gpio_set_apply_locked(line_, {1, 0});
  pthread_mutex_unlock(&dio_output_lock);
  EXPECT_EQ(done.status, 0);
  EXPECT_EQ(done.cancelled, 1);
  wait_thread_caught_up();
  EXPECT_EQ(gpiod_line_get_value(line_), 1);
  EXPECT_EQ(listed_count(), 0u) << "the cancelled toggle was freed by the thread";
  EXPECT_EQ(out.text(), "") << "a cancelled toggle prints nothing";
}

TEST_F(SetAgainstToggle, ATimedSetArmsItsRevertAndAFailedSetKeepsTheToggles) {
  fd_capture out(1);
  ASSERT_NE(timer_add(600000, toggle_output_cb, 0, nullptr), nullptr);
  sim.inject(2, gpiosim::fault::set, EIO);
  gpio_set_outcome failed = gpio_set_apply(line_, {1, 30});
  EXPECT_EQ(failed.status, UBUS_STATUS_UNKNOWN_ERROR);
  EXPECT_EQ(failed.error, EIO);
  uint32_t pending[4];
  ASSERT_EQ(toggles_pending(pending, 4), 1u) << "the earlier toggle stays, the failed set's revert is gone";
  EXPECT_EQ(pending[0], 600u);

  sim.inject(2, gpiosim::fault::set, 0);
  gpio_set_outcome done = gpio_set_apply(line_, {1, 30});
  EXPECT_EQ(done.status, 0);
  EXPECT_EQ(done.cancelled, 1);
  EXPECT_TRUE(done.armed);
  ASSERT_EQ(toggles_pending(pending, 4), 1u);
  EXPECT_EQ(pending[0], 30u);
}

}  // namespace
}  // namespace dio_test
