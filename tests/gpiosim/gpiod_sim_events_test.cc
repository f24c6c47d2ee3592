// Edge events of the simulated chip through the libgpiod 1.x calls: the
// event descriptor, rising and falling by logical value, monotonic
// timestamps, the kernel's queue of 16, and line names.
#include <errno.h>
#include <gpiod.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <time.h>

#include <memory>
#include <string>
#include <vector>

#include "sim_fixture.h"

namespace {

struct chip_closer {
  void operator()(gpiod_chip *chip) const { gpiod_chip_close(chip); }
};
using chip_ptr = std::unique_ptr<gpiod_chip, chip_closer>;

// Reads the clock that event timestamps are compared with in FollowTheLogicalValue; a wall clock
// could be stepped and break those bounds.
uint64_t mono_ns() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<uint64_t>(ts.tv_sec) * 1000000000ull + static_cast<uint64_t>(ts.tv_nsec);
}

// tv_sec is widened before the multiplication so the product stays in 64 bits: 2 s and 5 ns become
// 2000000005.
uint64_t ns(const timespec &ts) {
  return static_cast<uint64_t>(ts.tv_sec) * 1000000000ull + static_cast<uint64_t>(ts.tv_nsec);
}

// The zero timeout makes poll answer at once. A poll error, or a descriptor with only an error
// flag set, counts as not readable.
bool readable(int fd) {
  pollfd p = {fd, POLLIN, 0};
  return poll(&p, 1, 0) == 1 && (p.revents & POLLIN);
}

// Everything queued now, without blocking.
std::vector<gpiod_line_event> drain(gpiod_line *line) {
  std::vector<gpiod_line_event> out;
  // Readiness is checked again before each read, because reading an empty queue could block the
  // test.
  while (readable(gpiod_line_event_get_fd(line))) {
    gpiod_line_event buf[16];
    int n = gpiod_line_event_read_multiple(line, buf, 16);
    // Without this stop, a read that keeps failing on a readable descriptor would loop forever.
    if (n <= 0) break;
    out.insert(out.end(), buf, buf + n);
  }
  return out;
}

std::string kinds(const std::vector<gpiod_line_event> &events) {
  std::string s;
  for (const auto &e : events) s += e.event_type == GPIOD_LINE_EVENT_RISING_EDGE ? "R" : "F";
  return s;
}

class GpiodSimEvents : public sim_fixture {
 protected:
  void SetUp() override {
    sim_fixture::SetUp();
    sim.create_chip({.lines = 8, .names = {"", "", "relay", "door"}});
    chip.reset(gpiod_chip_open("/dev/gpiochip0"));
    // A fatal failure in SetUp keeps gtest from running the test body, so the tests can use chip
    // unchecked.
    ASSERT_NE(chip, nullptr);
  }
  chip_ptr chip;
};

struct edge_case {
  const char *name;
  int edges;  // 1 rising, 2 falling, 3 both
  bool active_low;
  // The pin starts at 0, so a leading 0 is no change.
  std::vector<int> drives;  // levels put on the pin, in order
  const char *expected;     // R or F per event, by logical value
};

class EdgeKinds : public GpiodSimEvents, public ::testing::WithParamInterface<edge_case> {};

// The pin is driven before anything is read, so the events have to wait in the queue. Under active
// low a physical rise is a logical fall: levels 1, 0, 1 give F, R, F.
TEST_P(EdgeKinds, FollowTheLogicalValue) {
  const edge_case &c = GetParam();
  gpiod_line *line = gpiod_chip_get_line(chip.get(), 3);
  ASSERT_NE(line, nullptr);
  int flags = c.active_low ? GPIOD_LINE_REQUEST_FLAG_ACTIVE_LOW : 0;
  int rc = c.edges == 1   ? gpiod_line_request_rising_edge_events_flags(line, "t", flags)
           : c.edges == 2 ? gpiod_line_request_falling_edge_events_flags(line, "t", flags)
                          : gpiod_line_request_both_edges_events_flags(line, "t", flags);
  ASSERT_EQ(rc, 0) << strerror(errno);
  // Taken around the drives, so each timestamp must lie between the two and not before the event
  // ahead of it; equal stamps are allowed.
  uint64_t before = mono_ns();
  for (int level : c.drives) sim.set_drive(3, level);
  uint64_t after = mono_ns();
  std::vector<gpiod_line_event> events = drain(line);
  EXPECT_EQ(kinds(events), c.expected);
  uint64_t last = before;
  for (const auto &e : events) {
    EXPECT_GE(ns(e.ts), last);
    EXPECT_LE(ns(e.ts), after);
    last = ns(e.ts);
  }
  // Checked after the drain emptied the queue: the counter is a running total, not the number
  // still waiting.
  EXPECT_EQ(sim.line(3).events, events.size());
  int final_level = c.drives.empty() ? 0 : c.drives.back();
  // XOR with 1 turns the physical level into the logical one for active low: a last level of 1
  // reads as 0.
  EXPECT_EQ(gpiod_line_get_value(line), final_level ^ (c.active_low ? 1 : 0));
}

// falling_only_active_low expects two events from levels 1, 0, 1 because the first and third steps
// raise the pin and so lower the logical value.
INSTANTIATE_TEST_SUITE_P(Cases, EdgeKinds,
                         ::testing::Values(edge_case{"both", 3, false, {1, 0, 1}, "RFR"},
                                           edge_case{"both_active_low", 3, true, {1, 0, 1}, "FRF"},
                                           edge_case{"rising_only", 1, false, {1, 0, 1, 0}, "RR"},
                                           edge_case{"falling_only", 2, false, {1, 0, 1, 0}, "FF"},
                                           edge_case{"falling_only_active_low", 2, true, {1, 0, 1}, "FF"},
                                           edge_case{"same_level_is_no_edge", 3, false, {0, 1, 1, 1}, "R"},
                                           edge_case{"nothing_driven", 3, false, {}, ""}),
                         [](const auto &info) { return std::string(info.param.name); });

TEST_F(GpiodSimEvents, DescriptorIsReadableOnlyWhileEventsWait) {
  gpiod_line *line = gpiod_chip_get_line(chip.get(), 3);
  ASSERT_EQ(gpiod_line_request_both_edges_events(line, "t"), 0);
  int fd = gpiod_line_event_get_fd(line);
  ASSERT_GE(fd, 0);
  timespec zero = {0, 0};
  EXPECT_FALSE(readable(fd));
  // 0 means the wait timed out, 1 that an event is there; the zero timespec keeps either from
  // blocking.
  EXPECT_EQ(gpiod_line_event_wait(line, &zero), 0);
  sim.set_drive(3, 1);
  EXPECT_TRUE(readable(fd));
  EXPECT_EQ(gpiod_line_event_wait(line, &zero), 1);
  gpiod_line_event e;
  ASSERT_EQ(gpiod_line_event_read(line, &e), 0);
  EXPECT_EQ(e.event_type, GPIOD_LINE_EVENT_RISING_EDGE);
  EXPECT_FALSE(readable(fd));
  // The same through the descriptor alone.
  sim.set_drive(3, 0);
  ASSERT_EQ(gpiod_line_event_read_fd(fd, &e), 0);
  EXPECT_EQ(e.event_type, GPIOD_LINE_EVENT_FALLING_EDGE);
  EXPECT_EQ(gpiod_line_event_wait(line, &zero), 0);
}

TEST_F(GpiodSimEvents, QueueHoldsSixteenAndDropsTheNewest) {
  gpiod_line *line = gpiod_chip_get_line(chip.get(), 3);
  ASSERT_EQ(gpiod_line_request_both_edges_events(line, "t"), 0);
  // From level 0, 21 flips make 21 edges: the first 16 are queued, starting with a rise and ending
  // with a fall, and the last 5 are dropped. An odd count leaves the pin at 1, though the last
  // queued event is a fall.
  sim.bounce(3, 21, 0);
  gpiosim::line_status st = sim.line(3);
  EXPECT_EQ(st.events, 16u);
  EXPECT_EQ(st.dropped, 5u);
  std::vector<gpiod_line_event> events = drain(line);
  ASSERT_EQ(events.size(), 16u);
  EXPECT_EQ(kinds(events), "RFRFRFRFRFRFRFRF");
  // What the events lost, the value still tells.
  EXPECT_EQ(gpiod_line_get_value(line), 1);
}

TEST_F(GpiodSimEvents, BounceFlipsTheLevelAtItsPace) {
  gpiod_line *line = gpiod_chip_get_line(chip.get(), 3);
  ASSERT_EQ(gpiod_line_request_both_edges_events(line, "t"), 0);
  sim.bounce(3, 5, 2000);
  std::vector<gpiod_line_event> events = drain(line);
  ASSERT_EQ(kinds(events), "RFRFR");
  // The pause of 2000 microseconds is a lower bound of 2000000 ns between neighbours; a loaded
  // machine may stretch it, so no upper bound is checked.
  for (size_t i = 1; i < events.size(); i++) EXPECT_GE(ns(events[i].ts) - ns(events[i - 1].ts), 2000000u);
  EXPECT_EQ(sim.line(3).drive, 1);
}

TEST_F(GpiodSimEvents, RequestsWithoutEdgesHaveNoDescriptor) {
  gpiod_line *in = gpiod_chip_get_line(chip.get(), 3);
  gpiod_line *out = gpiod_chip_get_line(chip.get(), 2);
  EXPECT_EQ(gpiod_line_event_get_fd(in), -1);
  EXPECT_EQ(errno, EPERM);
  ASSERT_EQ(gpiod_line_request_input_flags(in, "t", 0), 0);
  ASSERT_EQ(gpiod_line_request_output_flags(out, "t", 0, 0), 0);
  EXPECT_EQ(gpiod_line_event_get_fd(in), -1);
  EXPECT_EQ(errno, EPERM);
  EXPECT_EQ(gpiod_line_event_get_fd(out), -1);
  sim.set_drive(3, 1);
  EXPECT_EQ(sim.line(3).events, 0u);
  EXPECT_EQ(sim.line(3).dropped, 0u);
}

TEST_F(GpiodSimEvents, ReleaseEndsTheEventsAndARequestStartsAfresh) {
  gpiod_line *line = gpiod_chip_get_line(chip.get(), 3);
  ASSERT_EQ(gpiod_line_request_both_edges_events(line, "t"), 0);
  sim.set_drive(3, 1);
  gpiod_line_release(line);
  EXPECT_EQ(gpiod_line_event_get_fd(line), -1);
  // The level falls while no one holds the line, so it is 0 again when the next request is made
  // and the later drive to 1 counts as a rise.
  sim.set_drive(3, 0);
  EXPECT_FALSE(sim.line(3).rising || sim.line(3).falling);
  ASSERT_EQ(gpiod_line_request_both_edges_events(line, "t"), 0);
  // Nothing from before the request.
  EXPECT_EQ(kinds(drain(line)), "");
  sim.set_drive(3, 1);
  EXPECT_EQ(kinds(drain(line)), "R");
  // The value can be read, not set: libgpiod 1.6 on the kernel says EINVAL
  // for a line requested for events.
  EXPECT_EQ(gpiod_line_set_value(line, 1), -1);
  EXPECT_EQ(errno, EINVAL);
}

TEST_F(GpiodSimEvents, LinesAreFoundByTheirNames) {
  gpiod_line *door = gpiod_chip_find_line(chip.get(), "door");
  ASSERT_NE(door, nullptr);
  EXPECT_EQ(gpiod_line_offset(door), 3u);
  EXPECT_STREQ(gpiod_line_name(door), "door");
  EXPECT_EQ(door, gpiod_chip_get_line(chip.get(), 3));
  gpiod_line *relay = gpiod_chip_find_line(chip.get(), "relay");
  ASSERT_NE(relay, nullptr);
  EXPECT_EQ(gpiod_line_offset(relay), 2u);
  errno = 0;
  EXPECT_EQ(gpiod_chip_find_line(chip.get(), "window"), nullptr);
  EXPECT_EQ(errno, ENOENT);
  EXPECT_EQ(gpiod_chip_find_line(chip.get(), ""), nullptr);
  EXPECT_EQ(gpiod_line_name(gpiod_chip_get_line(chip.get(), 0)), nullptr);
  EXPECT_EQ(sim.line(3).name, "door");
}

}  // namespace
