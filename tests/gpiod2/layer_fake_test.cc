// The 2.x layer and the daemon's GPIO unit over a stand-in for libgpiod 2.x:
// what each request asks of the chip, logical values, line ownership, errno
// of failures, and serialised value calls from three threads.
#include <errno.h>
#include <string.h>

#include <functional>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "dio_lines.h"
#include "fake_gpiod.h"
#include "fd_capture.h"
#include "gpio_compat.h"

namespace gpiod2_test {

using test_support::perror_line;

namespace {

using fake_gpiod::chip;

// Gives each test a fresh chip with four lines, offsets 0 to 3, and checks at the end that the
// layer has freed all it made.
class LayerOnFake : public ::testing::Test {
 protected:
  void SetUp() override { fake_gpiod::reset(4); }

  void TearDown() override {
    if (handle) gpiod_chip_close(handle);
    // Closing the chip frees every handle and request the layer made.
    EXPECT_EQ(fake_gpiod::live_objects(), 0);
  }

  // Opens the chip on first use, so a test can plant faults before the layer sees it. A failed
  // open fails the test, which is why the cases that expect one call gpiod_chip_open themselves.
  gpiod_line *line(unsigned offset) {
    if (!handle) handle = gpiod_chip_open("/dev/gpiochip0");
    EXPECT_NE(handle, nullptr);
    return handle ? gpiod_chip_get_line(handle, offset) : nullptr;
  }

  gpiod_chip *handle = nullptr;
};

// Each row requests the same line anew. The row with default 7 shows that any non-zero default
// counts as 1: active, so level 0 under active-low, and read back as 1.
TEST_F(LayerOnFake, OutputRequestCarriesLabelActiveLowAndInitialValue) {
  struct request_case {
    int flags, default_val;
    int phys;  // level on the pin right after the request
  };
  for (const request_case c :
       {request_case{GPIOD_LINE_REQUEST_FLAG_ACTIVE_LOW, 0, 1}, request_case{GPIOD_LINE_REQUEST_FLAG_ACTIVE_LOW, 1, 0},
        request_case{GPIOD_LINE_REQUEST_FLAG_ACTIVE_LOW, 7, 0}, request_case{0, 0, 0}, request_case{0, 1, 1}}) {
    SCOPED_TRACE(testing::Message() << "flags " << c.flags << " default " << c.default_val);
    // Starts from the opposite level, so the level found afterwards must have been set by the
    // request.
    chip().lines[2].phys = !c.phys;
    gpiod_line *output = line(2);
    ASSERT_NE(output, nullptr);
    ASSERT_EQ(gpiod_line_request_output_flags(output, "sms_gpio", c.flags, c.default_val), 0);
    // A reference into the fake's state, so it also shows the release further down.
    const auto &state = chip().lines[2];
    EXPECT_TRUE(state.requested);
    EXPECT_TRUE(state.output);
    EXPECT_EQ(state.consumer, "sms_gpio");
    EXPECT_EQ(state.active_low, c.flags != 0);
    EXPECT_EQ(state.phys, c.phys);
    EXPECT_EQ(gpiod_line_get_value(output), c.default_val ? 1 : 0);
    // Without this the next row would be refused with EBUSY.
    gpiod_line_release(output);
    EXPECT_FALSE(state.requested);
  }
}

TEST_F(LayerOnFake, ValuesAreLogical) {
  gpiod_line *input = line(3);
  gpiod_line *output = line(2);
  ASSERT_EQ(gpiod_line_request_input_flags(input, "sms_gpio", GPIOD_LINE_REQUEST_FLAG_ACTIVE_LOW), 0);
  ASSERT_EQ(gpiod_line_request_output_flags(output, "sms_gpio", GPIOD_LINE_REQUEST_FLAG_ACTIVE_LOW, 0), 0);
  EXPECT_FALSE(chip().lines[3].output);
  EXPECT_TRUE(chip().lines[3].active_low);
  EXPECT_EQ(chip().lines[3].consumer, "sms_gpio");

  for (int phys : {0, 1}) {
    // Sets the level from outside, as a wired signal would; level 0 must read as logical 1.
    chip().lines[3].phys = phys;
    EXPECT_EQ(gpiod_line_get_value(input), phys ? 0 : 1) << "input at level " << phys;
  }
  // Any non-zero value counts as 1, the low level on an active-low line.
  for (int value : {1, 0, -1, 2, 0}) {
    ASSERT_EQ(gpiod_line_set_value(output, value), 0);
    EXPECT_EQ(chip().lines[2].phys, value ? 0 : 1) << "set " << value;
    EXPECT_EQ(gpiod_line_get_value(output), value ? 1 : 0) << "set " << value;
  }
}

TEST_F(LayerOnFake, LinesBelongToTheChip) {
  gpiod_line *first = line(2);
  ASSERT_NE(first, nullptr);
  // The same offset must give the same handle, so callers may look a line up again without getting
  // a second object.
  EXPECT_EQ(line(2), first);
  EXPECT_NE(line(3), first);
  ASSERT_EQ(gpiod_line_request_output_flags(first, "sms_gpio", 0, 0), 0);
  // Closing the chip (in TearDown) releases the request left open here.
}

// A failure and the errno it must leave, whatever the stand-in's clean-up
// calls do to errno afterwards.
struct failure_case {
  const char *name;
  std::function<int()> call;  // -1 (or 0 for a null handle) on failure
  int error;
};

// Each case returns -1 through its last call and must leave its own errno. The fake sets EAGAIN
// whenever an object is freed, so a layer that cleans up without saving errno is caught here.
TEST_F(LayerOnFake, FailuresKeepTheirErrno) {
  // Closes the previous case's chip and checks the count while it still means something, because
  // reset sets it to zero.
  const auto fresh_chip = [this] {
    if (handle) gpiod_chip_close(handle);
    handle = nullptr;
    EXPECT_EQ(fake_gpiod::live_objects(), 0);
  };
  // Maps a pointer to the convention of the table: -1 for null, 1 for an unexpected success.
  const auto null_result = [](void *p) { return p ? 1 : -1; };
  const auto open_result = [] {
    gpiod_chip *c = gpiod_chip_open("/dev/gpiochip0");
    if (!c) return -1;
    // An unexpected success must not leave a chip open and upset the count of the next case.
    gpiod_chip_close(c);
    return 1;
  };
  const std::vector<failure_case> cases = {
      {"chip missing",
       [&] {
         chip().present = false;
         return open_result();
       },
       ENOENT},
      {"chip open refused",
       [&] {
         chip().fail_open = EACCES;
         return open_result();
       },
       EACCES},
      {"chip info unreadable",
       [&] {
         // Here the chip itself opens and only the next step fails, so the layer has to close it
         // again; the object count exposes a forgotten close.
         chip().fail_info = EIO;
         return open_result();
       },
       EIO},
      {"offset past the lines", [&] { return null_result(line(4)); }, EINVAL},
      {"line info unreadable",
       [&] {
         chip().lines[2].fail_info = EIO;
         return null_result(line(2));
       },
       EIO},
      {"line held by another consumer",
       [&] {
         chip().lines[2].held_elsewhere = true;
         return gpiod_line_request_output_flags(line(2), "sms_gpio", GPIOD_LINE_REQUEST_FLAG_ACTIVE_LOW, 0);
       },
       EBUSY},
      {"request refused",
       [&] {
         chip().lines[3].fail_request = ENXIO;
         return gpiod_line_request_input_flags(line(3), "sms_gpio", GPIOD_LINE_REQUEST_FLAG_ACTIVE_LOW);
       },
       ENXIO},
      {"flag the layer does not know", [&] { return gpiod_line_request_input_flags(line(3), "sms_gpio", 1 << 5); },
       EINVAL},
      {"second request on one handle",
       [&] {
         gpiod_line *l = line(2);
         // The first request must succeed, or the EBUSY below would prove nothing.
         EXPECT_EQ(gpiod_line_request_output_flags(l, "sms_gpio", 0, 0), 0);
         return gpiod_line_request_input_flags(l, "sms_gpio", 0);
       },
       EBUSY},
      {"read of a line not requested", [&] { return gpiod_line_get_value(line(2)); }, EPERM},
      {"write of a line released",
       [&] {
         gpiod_line *l = line(2);
         EXPECT_EQ(gpiod_line_request_output_flags(l, "sms_gpio", 0, 0), 0);
         gpiod_line_release(l);
         // The handle outlives the release because it belongs to the chip; only the request is
         // gone.
         return gpiod_line_set_value(l, 1);
       },
       EPERM},
      {"write of an input",
       [&] {
         gpiod_line *l = line(3);
         EXPECT_EQ(gpiod_line_request_input_flags(l, "sms_gpio", 0), 0);
         return gpiod_line_set_value(l, 1);
       },
       EPERM},
      {"read fails",
       [&] {
         gpiod_line *l = line(2);
         EXPECT_EQ(gpiod_line_request_output_flags(l, "sms_gpio", 0, 0), 0);
         chip().lines[2].fail_get = EIO;
         return gpiod_line_get_value(l);
       },
       EIO},
      {"write fails",
       [&] {
         gpiod_line *l = line(2);
         // Starts at level 1 (default 1, not active-low), so a failed write of 0 that still
         // reached the pin would show.
         EXPECT_EQ(gpiod_line_request_output_flags(l, "sms_gpio", 0, 1), 0);
         chip().lines[2].fail_set = ENODEV;
         const int rc = gpiod_line_set_value(l, 0);
         EXPECT_EQ(chip().lines[2].phys, 1) << "a failed write changed the level";
         return rc;
       },
       ENODEV},
  };
  for (const failure_case &c : cases) {
    SCOPED_TRACE(c.name);
    // The order matters: close the old chip, reset the fake, then clear errno, which the closing
    // has changed. The last case's chip is left to TearDown.
    fresh_chip();
    fake_gpiod::reset(4);
    errno = 0;
    EXPECT_EQ(c.call(), -1);
    EXPECT_EQ(errno, c.error) << strerror(errno);
  }
}

TEST_F(LayerOnFake, BothEdgesGiveEventsAsOneDotXReportsThem) {
  fake_gpiod::chip().lines[3].name = "door";
  // Called for its side effect of opening the chip, since the search by name below needs the
  // handle.
  ASSERT_NE(this->line(0), nullptr);
  // From here on the local variable hides the fixture's method, hence this->line further down.
  gpiod_line *line = gpiod_chip_find_line(handle, "door");
  ASSERT_NE(line, nullptr);
  EXPECT_EQ(gpiod_line_offset(line), 3u);
  EXPECT_STREQ(gpiod_line_name(line), "door");
  EXPECT_EQ(gpiod_line_name(this->line(0)), nullptr) << "an unnamed line has no name";
  errno = 0;
  EXPECT_EQ(gpiod_chip_find_line(handle, "window"), nullptr);
  EXPECT_EQ(errno, ENOENT);

  // No request has been made yet, so there is no descriptor to hand out.
  EXPECT_EQ(gpiod_line_event_get_fd(line), -1);
  EXPECT_EQ(errno, EPERM);
  ASSERT_EQ(gpiod_line_request_both_edges_events_flags(line, "sms_gpio", GPIOD_LINE_REQUEST_FLAG_ACTIVE_LOW), 0);
  fake_gpiod::line_state &state = fake_gpiod::chip().lines[3];
  EXPECT_TRUE(state.edges);
  EXPECT_FALSE(state.output);
  EXPECT_TRUE(state.active_low);
  int fd = gpiod_line_event_get_fd(line);
  EXPECT_GE(fd, 0);
  EXPECT_EQ(fd, fake_gpiod::event_fd(3));

  // Must follow the request, which empties the queue. Even entries are rising edges, odd ones
  // falling, and entry i is stamped 5 s plus i ns.
  for (int i = 0; i < 20; i++) state.queued.push_back({i % 2 == 0, 1000000000ull * 5 + static_cast<uint64_t>(i)});
  gpiod_line_event events[32];
  // At most 16 at once, as 1.x reads them.
  ASSERT_EQ(gpiod_line_event_read_multiple(line, events, 32), 16);
  EXPECT_EQ(events[0].event_type, GPIOD_LINE_EVENT_RISING_EDGE);
  EXPECT_EQ(events[1].event_type, GPIOD_LINE_EVENT_FALLING_EDGE);
  // Entry 15 is 5000000015 ns, which must be split into 5 s and 15 ns.
  EXPECT_EQ(events[15].ts.tv_sec, 5);
  EXPECT_EQ(events[15].ts.tv_nsec, 15);
  // The first read took entries 0 to 15, so 16 to 19 remain and the last of them carries 19 ns.
  ASSERT_EQ(gpiod_line_event_read_multiple(line, events, 32), 4);
  EXPECT_EQ(events[3].ts.tv_nsec, 19);

  gpiod_line_release(line);
  EXPECT_EQ(gpiod_line_event_get_fd(line), -1);
  EXPECT_EQ(gpiod_line_event_read_multiple(line, events, 1), -1);
  EXPECT_EQ(errno, EPERM);
  // A plain input request has no events.
  ASSERT_EQ(gpiod_line_request_input_flags(line, "sms_gpio", 0), 0);
  // The released handle can be requested again in another mode, and the edge setting of the
  // earlier request must not linger.
  EXPECT_FALSE(state.edges);
  EXPECT_EQ(gpiod_line_event_get_fd(line), -1);
}

TEST_F(LayerOnFake, ValueCallsFromThreeThreadsAreSerialised) {
  gpiod_line *output = line(2);
  ASSERT_EQ(gpiod_line_request_output_flags(output, "sms_gpio", GPIOD_LINE_REQUEST_FLAG_ACTIVE_LOW, 0), 0);
  constexpr int ROUNDS = 2000;
  // One slot per thread, so the threads count failures without sharing a counter.
  std::vector<int> bad(3, 0);
  std::vector<std::thread> threads;
  for (int t = 0; t < 3; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < ROUNDS; ++i) {
        // Thread 1 writes 0 and 1 in turn while the other two read. A write returns 0 and a read 0
        // or 1, so anything else is a failure.
        const int got = t == 1 ? gpiod_line_set_value(output, i & 1) : gpiod_line_get_value(output);
        if (got != 0 && got != 1) ++bad[t];
      }
    });
  }
  // All threads must have ended before their slots and the overlap count are read.
  for (auto &thread : threads) thread.join();
  EXPECT_EQ(bad, std::vector<int>(3, 0));
  EXPECT_EQ(fake_gpiod::overlapping_uses(), 0);
}

// The daemon's unit, unchanged, on the layer: the same outcomes and messages
// as with libgpiod 1.x.
struct open_case {
  const char *name;
  std::function<void()> setup;
  std::string stderr_text;
  bool chip, do_line, di_line;
  unsigned input_requests;
};

void PrintTo(const open_case &c, std::ostream *os) { *os << c.name; }

class DioLinesOnLayer : public ::testing::TestWithParam<open_case> {};

TEST_P(DioLinesOnLayer, OpensWhatItCanAndReleasesEverything) {
  const open_case &c = GetParam();
  fake_gpiod::reset(4);
  // Runs after the default reset, so a case can change that chip or replace it with a smaller one.
  c.setup();
  test_support::fd_capture err(2);
  dio_lines_open();
  // The whole text is compared, so an extra message fails as well; the case without a fault
  // expects silence.
  EXPECT_EQ(err.text(), c.stderr_text);
  EXPECT_EQ(dio_lines.chip.load() != nullptr, c.chip);
  EXPECT_EQ(dio_lines.do_line.load() != nullptr, c.do_line);
  EXPECT_EQ(dio_lines.di_line.load() != nullptr, c.di_line);
  // The chips with two or three lines have no entry 3 to look at.
  if (chip().lines.size() > 3) {
    EXPECT_EQ(chip().lines[3].requests, c.input_requests);
  }
  if (c.do_line) {
    const auto &output = chip().lines[2];
    EXPECT_EQ(output.consumer, "sms_gpio");
    EXPECT_TRUE(output.output && output.active_low);
    EXPECT_EQ(output.phys, 1) << "logical 0 is the high level";
  }
  if (c.di_line) {
    const auto &input = chip().lines[3];
    EXPECT_EQ(input.consumer, "sms_gpio");
    EXPECT_TRUE(!input.output && input.active_low);
  }

  // Also clears the global dio_lines for the next case, and must cope with whatever subset was
  // opened.
  dio_lines_release();
  EXPECT_EQ(dio_lines.chip.load(), nullptr);
  for (const auto &l : chip().lines) EXPECT_FALSE(l.requested);
  EXPECT_EQ(fake_gpiod::live_objects(), 0);
}

// The rows fix how far opening goes on after a failure. A missing output line ends it: with two
// lines there is one message and none about the input. A held output does not, as the input is
// still requested. Trouble with the input leaves the output in place.
INSTANTIATE_TEST_SUITE_P(
    Outcomes, DioLinesOnLayer,
    ::testing::Values(open_case{"all_lines", [] {}, "", true, true, true, 1},
                      open_case{"no_chip", [] { chip().present = false; },
                                perror_line("Failed to open gpiochip0", ENOENT), false, false, false, 0},
                      open_case{"two_lines", [] { fake_gpiod::reset(2); },
                                perror_line("Failed to get output line on chip0", EINVAL), true, false, false, 0},
                      open_case{"three_lines", [] { fake_gpiod::reset(3); },
                                perror_line("Failed to get input line on chip1", EINVAL), true, true, false, 0},
                      open_case{"output_held", [] { chip().lines[2].held_elsewhere = true; },
                                perror_line("Failed to request output line on chip0", EBUSY), true, false, true, 1},
                      open_case{"input_refused", [] { chip().lines[3].fail_request = EIO; },
                                perror_line("Failed to request input line on chip1", EIO), true, true, false, 0}),
    [](const ::testing::TestParamInfo<open_case> &info) { return std::string(info.param.name); });

}  // namespace
}  // namespace gpiod2_test
