// The toggle callback on a simulated chip: called directly for each outcome,
// and through the running timer service.
#include <errno.h>
#include <fcntl.h>
#include <gpiod.h>

#include "dio_fixture.h"
#include "output_toggle.h"

namespace dio_test {
namespace {

using gpiosim::fault;

bool is_listed(timer_entry *entry) {
  bool found = false;
  pthread_mutex_lock(&timer_list_lock);
  for (timer_entry *e = timer_list; e; e = e->next_entry) found = found || e == entry;
  pthread_mutex_unlock(&timer_list_lock);
  return found;
}

bool list_is_empty() {
  pthread_mutex_lock(&timer_list_lock);
  bool empty = timer_list == nullptr;
  pthread_mutex_unlock(&timer_list_lock);
  return empty;
}

bool fd_is_open(int fd) { return fcntl(fd, F_GETFD) != -1 || errno != EBADF; }

struct toggle_case {
  const char *name;
  bool open;      // lines opened (else the output is not initialised)
  int initial;    // logical output before the call
  fault failing;  // with `err`
  int err;        // 0: no fault injected
  int periodic;
  const char *stdout_text;
  std::string stderr_text;
  bool removed;
  int after;  // logical output after the call
};

void PrintTo(const toggle_case &c, std::ostream *os) { *os << c.name; }

class ToggleOutput : public DioFixture, public ::testing::WithParamInterface<toggle_case> {};

TEST_P(ToggleOutput, InvertsOrReportsAndDropsItsTimer) {
  const toggle_case &c = GetParam();
  sim.create_chip();
  if (c.open) {
    open_lines();
    ASSERT_EQ(gpiod_line_set_value(dio_lines.do_line.load(), c.initial), 0);
    if (c.err) sim.inject(2, c.failing, c.err);
  }
  timer_entry *entry = timer_add(60000, toggle_output_cb, c.periodic, nullptr);
  ASSERT_NE(entry, nullptr);
  const int fd = entry->timer_fd;

  {
    // Read without flushing: the callback must have flushed its lines.
    fd_capture out(1);
    fd_capture err(2);
    toggle_output_cb(entry, nullptr);
    EXPECT_EQ(out.text(), c.stdout_text);
    EXPECT_EQ(err.text(), c.stderr_text);
  }
  EXPECT_EQ(is_listed(entry), !c.removed);
  EXPECT_EQ(fd_is_open(fd), !c.removed);
  if (c.open) {
    EXPECT_EQ(sim.line(2).logical, c.after);
  }
}

constexpr const char *TOGGLING = "Toggling DO......\n";

INSTANTIATE_TEST_SUITE_P(
    Outcomes, ToggleOutput,
    ::testing::Values(toggle_case{"one_to_zero", true, 1, fault::get, 0, 0,
                                  "Toggling DO......\nCurrent value: 1\nToggled value: 0\n", "", true, 0},
                      toggle_case{"zero_to_one", true, 0, fault::get, 0, 0,
                                  "Toggling DO......\nCurrent value: 0\nToggled value: 1\n", "", true, 1},
                      // A toggle removes its timer even when it was armed as periodic.
                      toggle_case{"periodic_inverts_once", true, 0, fault::get, 0, 1,
                                  "Toggling DO......\nCurrent value: 0\nToggled value: 1\n", "", true, 1},
                      // A one-shot timer that could not invert the output is dropped all the
                      // same: it can never fire again and would hold its descriptor.
                      toggle_case{"no_output_line", false, 0, fault::get, 0, 0,
                                  "Toggling DO......\nError: Output line not initialized\n", "", true, 0},
                      toggle_case{"read_fails", true, 1, fault::get, EIO, 0, TOGGLING,
                                  perror_line("Failed to read current DO value", EIO), true, 1},
                      toggle_case{"set_fails", true, 0, fault::set, EIO, 0, "Toggling DO......\nCurrent value: 0\n",
                                  perror_line("Failed to set DO value", EIO), true, 0},
                      // A periodic timer keeps going and tries again at its next expiry.
                      toggle_case{"no_output_line_periodic", false, 0, fault::get, 0, 1,
                                  "Toggling DO......\nError: Output line not initialized\n", "", false, 0},
                      toggle_case{"set_fails_periodic", true, 1, fault::set, EBUSY, 1,
                                  "Toggling DO......\nCurrent value: 1\n", perror_line("Failed to set DO value", EBUSY),
                                  false, 1}),
    [](const auto &info) { return std::string(info.param.name); });

TEST_F(DioFixture, TwoPendingTogglesRestoreTheOutput) {
  sim.create_chip();
  start_monitor(5000);
  ASSERT_TRUE(eventually([] { return dio_lines.do_line.load(std::memory_order_acquire) != nullptr; }));
  gpiod_line *output = dio_lines.do_line.load(std::memory_order_acquire);
  ASSERT_EQ(gpiod_line_set_value(output, 1), 0);
  ASSERT_TRUE(eventually([] { return dio_cache.do_value == 1; }));

  fd_capture out(1);
  ASSERT_EQ(timer_service_start(), 1);
  ASSERT_NE(timer_add(20, toggle_output_cb, 0, nullptr), nullptr);
  ASSERT_NE(timer_add(150, toggle_output_cb, 0, nullptr), nullptr);

  const std::string expected =
      "Toggling DO......\nCurrent value: 1\nToggled value: 0\n"
      "Toggling DO......\nCurrent value: 0\nToggled value: 1\n";
  EXPECT_TRUE(eventually([&] { return out.text() == expected; })) << out.text();
  EXPECT_TRUE(eventually(list_is_empty));
  EXPECT_EQ(timer_service_stop(), 0);
  EXPECT_EQ(sim.line(2).logical, 1);
  EXPECT_EQ(sim.line(2).sets, 3u);
  EXPECT_TRUE(eventually([] { return dio_cache.do_value == 1; }));
}

}  // namespace
}  // namespace dio_test
