// Opening and releasing the two lines, and the monitor thread's cache, on a
// simulated chip.
#include <errno.h>
#include <gpiod.h>

#include "dio_fixture.h"

namespace dio_test {
namespace {

using gpiosim::direction;
using gpiosim::fault;

// One way the chip can look when the lines are opened. The three flags say which pointers must be
// set afterwards, so a partial success is described as exactly as a full one.
struct open_case {
  const char *name;
  std::function<void(gpiosim::control &)> setup;
  std::string stderr_text;  // everything dio_lines_open prints
  bool chip, do_line, di_line;
  unsigned long input_requests;  // 0: line 3 was never requested
};

// GoogleTest finds this by argument lookup and prints the row's name; without it a failure would
// show the struct as raw bytes.
void PrintTo(const open_case &c, std::ostream *os) { *os << c.name; }

class DioLinesOpen : public DioFixture, public ::testing::WithParamInterface<open_case> {};

TEST_P(DioLinesOpen, FillsWhatItCouldAndPrintsEachFailure) {
  const open_case &c = GetParam();
  // The chip must be in its final state, faults included, before the lines are opened, as opening
  // is what runs into them.
  c.setup(sim);
  open_lines();

  EXPECT_EQ(opened_stderr, c.stderr_text);
  EXPECT_EQ(dio_lines.chip.load() != nullptr, c.chip);
  EXPECT_EQ(dio_lines.do_line.load() != nullptr, c.do_line);
  EXPECT_EQ(dio_lines.di_line.load() != nullptr, c.di_line);

  const auto chip = sim.chip();
  // The rows with two or three lines have no line at offset 3, so its counter can be looked at
  // only on a larger chip.
  if (chip.lines > 3) {
    EXPECT_EQ(chip.line[3].requests, c.input_requests);
  }

  // Whatever was requested goes back to the chip on release.
  dio_lines_release();
  EXPECT_EQ(dio_lines.chip.load(), nullptr);
  EXPECT_EQ(dio_lines.do_line.load(), nullptr);
  EXPECT_EQ(dio_lines.di_line.load(), nullptr);
  // A line marked external belongs to another holder and may stay in use; any other line still in
  // use was not given back.
  for (const auto &line : sim.chip().line) EXPECT_FALSE(line.used && !line.external) << "line " << line.offset;
}

INSTANTIATE_TEST_SUITE_P(
    Outcomes, DioLinesOpen,
    ::testing::Values(open_case{"all_lines", [](gpiosim::control &s) { s.create_chip({.lines = 4}); }, "", true, true,
                                true, 1},
                      open_case{"no_chip", [](gpiosim::control &s) { s.create_chip({.present = false}); },
                                perror_line("Failed to open gpiochip0", ENOENT), false, false, false, 0},
                      open_case{"not_a_chip", [](gpiosim::control &s) { s.create_chip({.not_a_chip = true}); },
                                perror_line("Failed to open gpiochip0", ENOTTY), false, false, false, 0},
                      open_case{"three_lines", [](gpiosim::control &s) { s.create_chip({.lines = 3}); },
                                perror_line("Failed to get input line on chip1", EINVAL), true, true, false, 0},
                      open_case{"two_lines", [](gpiosim::control &s) { s.create_chip({.lines = 2}); },
                                perror_line("Failed to get output line on chip0", EINVAL), true, false, false, 0},
                      // Line 3 exists but is not tried once line 2 cannot be obtained.
                      open_case{"output_info_fails",
                                [](gpiosim::control &s) {
                                  s.create_chip();
                                  s.inject(2, fault::info, EIO);
                                },
                                perror_line("Failed to get output line on chip0", EIO), true, false, false, 0},
                      open_case{"output_held",
                                [](gpiosim::control &s) {
                                  s.create_chip();
                                  s.hold(2);
                                },
                                perror_line("Failed to request output line on chip0", EBUSY), true, false, true, 1},
                      open_case{"input_info_fails",
                                [](gpiosim::control &s) {
                                  s.create_chip();
                                  s.inject(3, fault::info, EIO);
                                },
                                perror_line("Failed to get input line on chip1", EIO), true, true, false, 0},
                      open_case{"input_held",
                                [](gpiosim::control &s) {
                                  s.create_chip();
                                  s.hold(3);
                                },
                                perror_line("Failed to request input line on chip1", EBUSY), true, true, false, 0},
                      open_case{"both_refused",
                                [](gpiosim::control &s) {
                                  s.create_chip();
                                  // Both requests fail on their own, so two messages are expected,
                                  // the output's first.
                                  s.inject(2, fault::request, EPERM);
                                  s.inject(3, fault::request, EPERM);
                                },
                                perror_line("Failed to request output line on chip0", EPERM) +
                                    perror_line("Failed to request input line on chip1", EPERM),
                                true, false, false, 0}),
    [](const auto &info) { return std::string(info.param.name); });

TEST_F(DioFixture, RequestsBothLinesActiveLowAsSmsGpioWithOutputAtZero) {
  sim.create_chip();
  open_lines();
  ASSERT_EQ(opened_stderr, "");

  struct expected {
    unsigned offset;
    direction dir;
  };
  for (auto [offset, dir] : {expected{2, direction::output}, expected{3, direction::input}}) {
    const auto line = sim.line(offset);
    EXPECT_TRUE(line.used) << offset;
    EXPECT_EQ(line.consumer, "sms_gpio") << offset;
    EXPECT_EQ(line.dir, dir) << offset;
    // Compared as a whole, so any further request flag fails the test too.
    EXPECT_EQ(line.flags, GPIOD_LINE_REQUEST_FLAG_ACTIVE_LOW) << offset;
  }
  // Logical 0 right after the request: the high physical level.
  const auto output = sim.line(2);
  EXPECT_EQ(output.default_val, 0);
  EXPECT_EQ(output.logical, 0);
  EXPECT_EQ(output.phys, 1);
  // Reading through the library gives the logical 0 as well, although the physical level is 1.
  EXPECT_EQ(gpiod_line_get_value(dio_lines.do_line.load()), 0);
}

TEST_F(DioFixture, MonitorCachesLogicalValuesOfTheActiveLowLines) {
  sim.create_chip();
  sim.set_drive(3, 0);  // low on the input pin: logical 1
  start_monitor(5000);

  EXPECT_TRUE(eventually([] { return dio_cache.di_value == 1; }));
  EXPECT_EQ(dio_cache.do_value, 0);

  // Setting the output to 1 drives the low physical level; the cache follows.
  ASSERT_TRUE(eventually([] { return dio_lines.do_line.load(std::memory_order_acquire) != nullptr; }));
  // The value is set on the line itself, not in the cache, so only a later read by the monitor can
  // bring the 1 into do_value. The monitor thread opens the line, hence the wait for a non-null
  // pointer first.
  ASSERT_EQ(gpiod_line_set_value(dio_lines.do_line.load(std::memory_order_acquire), 1), 0);
  EXPECT_EQ(sim.line(2).phys, 0);
  EXPECT_TRUE(eventually([] { return dio_cache.do_value == 1; }));

  sim.set_drive(3, 1);
  EXPECT_TRUE(eventually([] { return dio_cache.di_value == 0; }));
}

// Both cached values are brought to 1 first. The cache starts at 0, so otherwise a failed read
// that stored 0 would go unnoticed.
TEST_F(DioFixture, FailedReadsKeepTheCachedValues) {
  sim.create_chip();
  sim.set_drive(3, 0);
  start_monitor(5000);
  ASSERT_TRUE(eventually([] { return dio_cache.di_value == 1; }));
  ASSERT_EQ(gpiod_line_set_value(dio_lines.do_line.load(std::memory_order_acquire), 1), 0);
  ASSERT_TRUE(eventually([] { return dio_cache.do_value == 1; }));

  // The faults must be in place before either level changes. In the other order a pass in between
  // could read the new levels successfully and put 0 in the cache.
  sim.inject(2, fault::get, EIO);
  sim.inject(3, fault::get, EIO);
  sim.set_drive(3, 1);
  const auto before = sim.chip();
  ASSERT_EQ(gpiod_line_set_value(dio_lines.do_line.load(std::memory_order_acquire), 0), 0);

  // Two more passes have read (and failed) on both lines.
  ASSERT_TRUE(sim.wait_until(
      [&](const gpiosim::chip_status &c) {
        // Failed reads count as well. One more read might still be under way when it is seen; the
        // second shows that the monitor has finished with the first and come round again.
        return c.line[2].gets >= before.line[2].gets + 2 && c.line[3].gets >= before.line[3].gets + 2;
      },
      WAIT_LIMIT));
  EXPECT_EQ(dio_cache.di_value, 1);
  EXPECT_EQ(dio_cache.do_value, 1);
}

TEST_F(DioFixture, MonitorWithoutChipReadsNothingAndKeepsZero) {
  sim.create_chip({.present = false});
  {
    // The capture starts before the thread, or the message could be printed before anyone is
    // listening. The thread prints at a time of its own, so the text is polled for.
    fd_capture err(2);
    start_monitor(5000);
    ASSERT_TRUE(eventually([&] { return !err.text().empty(); }));
    EXPECT_EQ(err.text(), perror_line("Failed to open gpiochip0", ENOENT));
  }
  // stop_monitor also notes that the thread has been joined, which keeps TearDown from joining it
  // a second time.
  EXPECT_LT(stop_monitor(), 5s);
  EXPECT_EQ(dio_cache.di_value, 0);
  EXPECT_EQ(dio_cache.do_value, 0);
  dio_lines_release();  // nothing to release
}

TEST_F(DioFixture, FlagClearedBeforeStartMeansNoPass) {
  sim.create_chip();
  sim.set_drive(3, 0);
  // This has to come before the thread starts. Input low means logical 1, so a single pass would
  // show up as di_value 1 as well as in the read counters.
  monitor_running = 0;
  start_monitor(5000);
  // Joining first makes the counters below final: nothing can read the lines any more.
  stop_monitor();

  // The lines are opened once, then the flag ends the loop before any read.
  const auto chip = sim.chip();
  EXPECT_EQ(chip.line[2].requests, 1u);
  EXPECT_EQ(chip.line[3].requests, 1u);
  EXPECT_EQ(chip.line[2].gets, 0u);
  EXPECT_EQ(chip.line[3].gets, 0u);
  EXPECT_EQ(dio_cache.di_value, 0);
}

TEST_F(DioFixture, MonitorWithItsOneSecondPauseStopsSoonAfterTheFlagIsCleared) {
  sim.create_chip();
  sim.set_drive(3, 0);
  // The pause is checked rather than set, so the test runs with the daemon's own value; TearDown
  // puts it back after tests that shorten it.
  ASSERT_EQ(dio_monitor_pause_us, 1000000u);
  start_monitor(dio_monitor_pause_us);
  // Seeing the value proves that the thread has made a pass, so the flag is cleared while the loop
  // is running and not before it began.
  ASSERT_TRUE(eventually([] { return dio_cache.di_value == 1; }));

  // At most the pause under way plus one pass; generous for a loaded machine.
  EXPECT_LT(stop_monitor(), 5s);
}

}  // namespace
}  // namespace dio_test
