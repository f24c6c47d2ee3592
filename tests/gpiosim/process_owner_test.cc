// The identity of a line's owner (pid and start time) is the same whichever
// thread of the process asks, and whichever process asks.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <thread>

#include "process_owner.h"

namespace {

// Waits until the boot-time clock has moved on by more than a clock tick, so
// that a thread started afterwards has a later start time of its own.
void let_a_tick_pass() {
  timespec start, now;
  clock_gettime(CLOCK_BOOTTIME, &start);
  const long long wait_ns = 3'000'000'000LL / sysconf(_SC_CLK_TCK);
  do {
    clock_gettime(CLOCK_BOOTTIME, &now);
  } while ((now.tv_sec - start.tv_sec) * 1'000'000'000LL + (now.tv_nsec - start.tv_nsec) < wait_ns);
}

TEST(ProcessOwner, SameStartFromEveryThreadAndFromAnotherProcess) {
  const unsigned long long from_main = sim_process_start(getpid());
  ASSERT_NE(from_main, 0u);

  let_a_tick_pass();
  unsigned long long from_thread = 0;
  bool alive_from_thread = false;
  std::thread t([&] {
    from_thread = sim_process_start(getpid());
    alive_from_thread = sim_process_alive(getpid(), from_main);
  });
  t.join();
  EXPECT_EQ(from_thread, from_main);
  EXPECT_TRUE(alive_from_thread);

  // A child reads the parent's start and reports whether it matches.
  pid_t parent = getpid();
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) _exit(sim_process_start(parent) == from_main && sim_process_alive(parent, from_main) ? 0 : 1);
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

TEST(ProcessOwner, AnEndedProcessIsNotAlive) {
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) _exit(0);
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  EXPECT_EQ(sim_process_start(child), 0u);
  EXPECT_FALSE(sim_process_alive(child, 1));
}

}  // namespace
