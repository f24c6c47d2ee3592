// The 2.x layer on the real libgpiod 2.x, where no chip is needed: failed
// opens with the library's errno, null handles, and the daemon's GPIO unit
// without a chip. Requests on a real chip are tried on a real kernel.
#include <errno.h>
#include <pthread.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "dio_lines.h"
#include "fd_capture.h"
#include "gpio_compat.h"
#include "raw_gpiod.h"

namespace gpiod2_test {

using test_support::perror_line;

namespace {

namespace fs = std::filesystem;

TEST(LayerLibrary, RunsOnLibgpiod2) {
  EXPECT_EQ(std::string(raw_api_version()).substr(0, 2), "2.");
  static_assert(GPIOD_LINE_REQUEST_FLAG_ACTIVE_LOW == 4, "1.x value of the flag");
}

class ChipOpen : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/gpiod2_test.XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    dir = pattern;
    std::ofstream(dir / "regular") << "not a chip\n";
    fs::create_directory(dir / "directory");
  }
  void TearDown() override { fs::remove_all(dir); }

  fs::path dir;
};

// Every failed open comes back null with exactly the errno libgpiod gave.
TEST_F(ChipOpen, FailsWithTheLibrarysErrno) {
  struct open_case {
    std::string path;
    int expected;  // 0: whatever the library says, as long as it fails
  };
  const std::vector<open_case> cases = {
      {(dir / "gpiochip0").string(), ENOENT},  // the daemon's missing chip
      {"", ENOENT},
      {(dir / "regular").string(), 0},
      {(dir / "directory").string(), 0},
      {"/dev/null", 0},
  };
  for (const open_case &c : cases) {
    SCOPED_TRACE(c.path);
    const int raw = raw_chip_open_errno(c.path.c_str());
    ASSERT_NE(raw, 0) << "libgpiod opened it";
    if (c.expected) {
      EXPECT_EQ(raw, c.expected) << strerror(raw);
    }
    errno = 0;
    EXPECT_EQ(gpiod_chip_open(c.path.c_str()), nullptr);
    EXPECT_EQ(errno, raw) << strerror(errno);
  }
}

TEST(LayerLibrary, NullHandlesFailWithEinval) {
  struct null_case {
    const char *name;
    std::function<bool()> failed;
  };
  const std::vector<null_case> cases = {
      {"get_line", [] { return gpiod_chip_get_line(nullptr, 2) == nullptr; }},
      {"request_output",
       [] {
         return gpiod_line_request_output_flags(nullptr, "sms_gpio", GPIOD_LINE_REQUEST_FLAG_ACTIVE_LOW, 0) == -1;
       }},
      {"request_input",
       [] { return gpiod_line_request_input_flags(nullptr, "sms_gpio", GPIOD_LINE_REQUEST_FLAG_ACTIVE_LOW) == -1; }},
      {"get_value", [] { return gpiod_line_get_value(nullptr) == -1; }},
      {"set_value", [] { return gpiod_line_set_value(nullptr, 1) == -1; }},
  };
  for (const null_case &c : cases) {
    SCOPED_TRACE(c.name);
    errno = 0;
    EXPECT_TRUE(c.failed());
    EXPECT_EQ(errno, EINVAL) << strerror(errno);
  }
  // Nothing to release or close: no effect, no crash.
  gpiod_line_release(nullptr);
  gpiod_chip_close(nullptr);
}

// Without a chip the daemon prints one line, keeps every handle null, runs
// its monitor passes on nothing and releases nothing.
TEST(DioLinesWithoutChip, PrintsTheReasonAndRunsOn) {
  if (access("/dev/gpiochip0", F_OK) == 0) GTEST_SKIP() << "this machine has /dev/gpiochip0";
  dio_monitor_pause_us = 1000;
  monitor_running.store(1);
  test_support::fd_capture err(2);
  pthread_t monitor;
  ASSERT_EQ(pthread_create(&monitor, nullptr, dio_monitor_thread, nullptr), 0);
  monitor_running.store(0);
  ASSERT_EQ(pthread_join(monitor, nullptr), 0);

  EXPECT_EQ(err.text(), perror_line("Failed to open gpiochip0", ENOENT));
  EXPECT_EQ(dio_lines.chip.load(), nullptr);
  EXPECT_EQ(dio_lines.do_line.load(), nullptr);
  EXPECT_EQ(dio_lines.di_line.load(), nullptr);
  EXPECT_EQ(dio_cache.di_value.load(), 0);
  EXPECT_EQ(dio_cache.do_value.load(), 0);
  dio_lines_release();
}

}  // namespace
}  // namespace gpiod2_test
