// The simulator's libgpiod 1.x contract, called directly through the gpiod_*
// functions it defines.
#include <errno.h>
#include <fcntl.h>
#include <gpiod.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <climits>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "sim_fixture.h"

namespace {

using gpiosim::direction;
using gpiosim::fault;

// With this flag a logical 1 is a physical 0, an inversion the expected levels in the tables below
// already include.
constexpr int AL = GPIOD_LINE_REQUEST_FLAG_ACTIVE_LOW;

// Closing also releases lines still requested through the chip, so tests that end while holding
// one need no cleanup of their own. unique_ptr skips the deleter for a null pointer after a failed
// open.
struct chip_closer {
  void operator()(gpiod_chip *chip) const { gpiod_chip_close(chip); }
};
using chip_ptr = std::unique_ptr<gpiod_chip, chip_closer>;

class GpiodSim : public sim_fixture {
 protected:
  // errno is cleared first so that a test reading it afterwards sees what this open left. Each
  // call gives a separate handle, null on failure.
  chip_ptr open_chip(const char *path = "/dev/gpiochip0") {
    errno = 0;
    return chip_ptr(gpiod_chip_open(path));
  }
};

// A state file written by hand.
void write_state(const gpiosim::control &s, const std::string &text) { std::ofstream(s.state_file()) << text; }

// --- opening the chip -------------------------------------------------------

struct open_case {
  const char *name;
  std::function<void(gpiosim::control &)> setup;
  const char *path;
  int err;  // 0: the open succeeds
};

class ChipOpen : public GpiodSim, public ::testing::WithParamInterface<open_case> {};

TEST_P(ChipOpen, FollowsTheChipInTheStateFile) {
  const open_case &c = GetParam();
  c.setup(sim);
  chip_ptr chip = open_chip(c.path);
  if (c.err == 0) {
    EXPECT_NE(chip, nullptr) << strerror(errno);
  } else {
    EXPECT_EQ(chip, nullptr);
    EXPECT_EQ(errno, c.err) << strerror(errno);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ChipOpen,
    ::testing::Values(
        open_case{"present", [](gpiosim::control &s) { s.create_chip(); }, "/dev/gpiochip0", 0},
        open_case{"absent", [](gpiosim::control &s) { s.create_chip({.present = false}); }, "/dev/gpiochip0", ENOENT},
        open_case{"removed",
                  [](gpiosim::control &s) {
                    s.create_chip();
                    s.remove_chip();
                  },
                  "/dev/gpiochip0", ENOENT},
        // What libgpiod 1.6 gives for /dev/null or a regular file.
        open_case{"not_a_chip", [](gpiosim::control &s) { s.create_chip({.not_a_chip = true}); }, "/dev/gpiochip0",
                  ENOTTY},
        open_case{"other_path", [](gpiosim::control &s) { s.create_chip(); }, "/dev/gpiochip1", ENOENT},
        open_case{"chip_at_other_path", [](gpiosim::control &s) { s.create_chip({.path = "/dev/gpiochip5"}); },
                  "/dev/gpiochip5", 0},
        open_case{"injected_failure",
                  [](gpiosim::control &s) {
                    // The chip is there, so EACCES can only come from the injected failure.
                    s.create_chip();
                    s.fail_open(EACCES);
                  },
                  "/dev/gpiochip0", EACCES},
        open_case{"no_state_file", [](gpiosim::control &) {}, "/dev/gpiochip0", ENOENT},
        open_case{"empty_state_file", [](gpiosim::control &s) { write_state(s, ""); }, "/dev/gpiochip0", ENOENT},
        open_case{"hand_written_state",
                  [](gpiosim::control &s) { write_state(s, "# four lines\nchip lines=4\nline 3 drive=1 phys=1\n"); },
                  "/dev/gpiochip0", 0},
        open_case{"malformed_state", [](gpiosim::control &s) { write_state(s, "chip lines=4 colour=red\n"); },
                  "/dev/gpiochip0", EIO},
        open_case{"line_beyond_chip", [](gpiosim::control &s) { write_state(s, "chip lines=2\nline 2 phys=1\n"); },
                  "/dev/gpiochip0", EIO}),
    [](const auto &info) { return std::string(info.param.name); });

TEST_F(GpiodSim, NoStateFileNamedMeansNoChip) {
  sim.create_chip();
  // The state file still describes a chip; without the variable the gpiod calls have no path to
  // it.
  unsetenv("GPIOSIM_STATE");
  EXPECT_EQ(open_chip(), nullptr);
  EXPECT_EQ(errno, ENOENT);
}

TEST_F(GpiodSim, HandWrittenStateIsReadWithDefaults) {
  write_state(sim, "chip lines=4\nline 3 drive=1 phys=1\n");
  chip_ptr chip = open_chip();
  ASSERT_NE(chip, nullptr);
  gpiod_line *in = gpiod_chip_get_line(chip.get(), 3);
  ASSERT_NE(in, nullptr);
  ASSERT_EQ(gpiod_line_request_input_flags(in, "t", AL), 0);
  EXPECT_EQ(gpiod_line_get_value(in), 0);
  EXPECT_EQ(gpiod_chip_get_line(chip.get(), 4), nullptr);
  EXPECT_EQ(errno, EINVAL);
}

// --- looking up lines -------------------------------------------------------

struct get_line_case {
  const char *name;
  unsigned offset;
  int fail_info;  // injected into line 2
  int err;
};

class GetLine : public GpiodSim, public ::testing::WithParamInterface<get_line_case> {};

TEST_P(GetLine, OnAThreeLineChip) {
  const get_line_case &c = GetParam();
  sim.create_chip({.lines = 3});
  if (c.fail_info) sim.inject(2, fault::info, c.fail_info);
  chip_ptr chip = open_chip();
  ASSERT_NE(chip, nullptr);
  errno = 0;
  gpiod_line *line = gpiod_chip_get_line(chip.get(), c.offset);
  if (c.err == 0) {
    ASSERT_NE(line, nullptr) << strerror(errno);
    // A line object belongs to its chip: the same one every time.
    EXPECT_EQ(gpiod_chip_get_line(chip.get(), c.offset), line);
  } else {
    EXPECT_EQ(line, nullptr);
    EXPECT_EQ(errno, c.err);
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, GetLine,
                         ::testing::Values(get_line_case{"first", 0, 0, 0}, get_line_case{"last", 2, 0, 0},
                                           get_line_case{"one_beyond", 3, 0, EINVAL},
                                           get_line_case{"far_beyond", UINT_MAX, 0, EINVAL},
                                           get_line_case{"info_unreadable", 2, EIO, EIO},
                                           get_line_case{"info_fault_elsewhere", 1, EIO, 0}),
                         [](const auto &info) { return std::string(info.param.name); });

TEST_F(GpiodSim, LookUpOnARemovedChipFails) {
  sim.create_chip();
  chip_ptr chip = open_chip();
  ASSERT_NE(chip, nullptr);
  // The handle was opened while the chip existed, so the error is ENODEV, not the ENOENT of
  // opening an absent chip.
  sim.remove_chip();
  EXPECT_EQ(gpiod_chip_get_line(chip.get(), 2), nullptr);
  EXPECT_EQ(errno, ENODEV);
}

// --- requests ---------------------------------------------------------------

struct request_case {
  const char *name;
  // Either hook may be built from nullptr; the test checks before calling, since calling an empty
  // std::function throws.
  std::function<void(gpiosim::control &)> before_open;
  // Runs with the line object already in hand, so the request meets a state that changed after the
  // lookup.
  std::function<void(gpiosim::control &)> after_get_line;
  direction dir;
  int flags;
  int err;
};

class Request : public GpiodSim, public ::testing::WithParamInterface<request_case> {};

TEST_P(Request, OfLineTwo) {
  const request_case &c = GetParam();
  sim.create_chip();
  if (c.before_open) c.before_open(sim);
  chip_ptr chip = open_chip();
  ASSERT_NE(chip, nullptr);
  gpiod_line *line = gpiod_chip_get_line(chip.get(), 2);
  ASSERT_NE(line, nullptr);
  if (c.after_get_line) c.after_get_line(sim);
  // Taken after both hooks, so a line held by another consumer is recorded as held. A removed chip
  // has no line to ask, and a default status stands in.
  gpiosim::line_status before = sim.chip().present ? sim.line(2) : gpiosim::line_status{};

  errno = 0;
  int rc = c.dir == direction::output ? gpiod_line_request_output_flags(line, "sms_gpio", c.flags, 0)
                                      : gpiod_line_request_input_flags(line, "sms_gpio", c.flags);
  if (c.err == 0) {
    ASSERT_EQ(rc, 0) << strerror(errno);
    EXPECT_EQ(sim.line(2).consumer, "sms_gpio");
    return;
  }
  EXPECT_EQ(rc, -1);
  EXPECT_EQ(errno, c.err);
  // A refused request leaves the line as it was, and the line unusable.
  if (sim.chip().present) {
    gpiosim::line_status after = sim.line(2);
    // For a line held by another, used and the consumer must still be the other's; the count of 0
    // shows that refused requests are not counted.
    EXPECT_EQ(after.used, before.used);
    EXPECT_EQ(after.consumer, before.consumer);
    EXPECT_EQ(after.requests, 0u);
  }
  // EPERM is expected even after the chip was removed or replaced: a line without a request is
  // turned away before the chip's absence matters.
  EXPECT_EQ(gpiod_line_get_value(line), -1);
  EXPECT_EQ(errno, EPERM);
}

auto hold_line2 = [](gpiosim::control &s) { s.hold(2, "other"); };

// Open drain is refused for an input, and so are flags that contradict each other, drain with
// source or pull-up with pull-down. In chip_made_anew a chip is back at the same path, but the old
// handle belongs to the earlier one and gets ENODEV.
INSTANTIATE_TEST_SUITE_P(
    Cases, Request,
    ::testing::Values(
        request_case{"output", nullptr, nullptr, direction::output, AL, 0},
        request_case{"input", nullptr, nullptr, direction::input, AL, 0},
        request_case{"output_open_drain", nullptr, nullptr, direction::output, GPIOD_LINE_REQUEST_FLAG_OPEN_DRAIN, 0},
        request_case{"output_held_by_other", hold_line2, nullptr, direction::output, AL, EBUSY},
        request_case{"input_held_by_other", hold_line2, nullptr, direction::input, AL, EBUSY},
        request_case{"held_after_open", nullptr, hold_line2, direction::output, AL, EBUSY},
        request_case{"input_open_drain", nullptr, nullptr, direction::input, GPIOD_LINE_REQUEST_FLAG_OPEN_DRAIN,
                     EINVAL},
        request_case{"open_drain_and_source", nullptr, nullptr, direction::output,
                     GPIOD_LINE_REQUEST_FLAG_OPEN_DRAIN | GPIOD_LINE_REQUEST_FLAG_OPEN_SOURCE, EINVAL},
        request_case{"two_biases", nullptr, nullptr, direction::input,
                     GPIOD_LINE_REQUEST_FLAG_BIAS_PULL_UP | GPIOD_LINE_REQUEST_FLAG_BIAS_PULL_DOWN, EINVAL},
        request_case{"injected_failure", [](gpiosim::control &s) { s.inject(2, fault::request, EIO); }, nullptr,
                     direction::output, AL, EIO},
        request_case{"chip_removed", nullptr, [](gpiosim::control &s) { s.remove_chip(); }, direction::input, AL,
                     ENODEV},
        request_case{"chip_made_anew", nullptr, [](gpiosim::control &s) { s.create_chip(); }, direction::output, AL,
                     ENODEV}),
    [](const auto &info) { return std::string(info.param.name); });

TEST_F(GpiodSim, ALineWeHoldIsBusyThroughEveryHandle) {
  sim.create_chip();
  chip_ptr chip = open_chip();
  chip_ptr second = open_chip();
  ASSERT_TRUE(chip && second);
  gpiod_line *line = gpiod_chip_get_line(chip.get(), 2);
  ASSERT_EQ(gpiod_line_request_output_flags(line, "a", 0, 0), 0);

  // Even the handle that holds the line cannot request it again, in the same direction or the
  // other; it has to be released first.
  EXPECT_EQ(gpiod_line_request_output_flags(line, "a", 0, 0), -1);
  EXPECT_EQ(errno, EBUSY);
  EXPECT_EQ(gpiod_line_request_input_flags(line, "a", 0), -1);
  EXPECT_EQ(errno, EBUSY);
  gpiod_line *again = gpiod_chip_get_line(second.get(), 2);
  ASSERT_NE(again, nullptr);
  EXPECT_EQ(gpiod_line_request_input_flags(again, "b", 0), -1);
  EXPECT_EQ(errno, EBUSY);
  EXPECT_EQ(sim.line(2).consumer, "a");
  // Still the one successful request: the three refused ones left neither a count nor a label.
  EXPECT_EQ(sim.line(2).requests, 1u);
}

struct label_case {
  const char *name;
  const char *consumer;
  std::string recorded;
};

class RequestRecord : public GpiodSim, public ::testing::WithParamInterface<label_case> {};

TEST_P(RequestRecord, KeepsLabelDirectionFlagsAndOwner) {
  const label_case &c = GetParam();
  sim.create_chip();
  chip_ptr chip = open_chip();
  ASSERT_NE(chip, nullptr);
  gpiod_line *out = gpiod_chip_get_line(chip.get(), 2);
  gpiod_line *in = gpiod_chip_get_line(chip.get(), 3);
  // The two lines get different flag sets, with only active low in common, so a record written to
  // the wrong line would show.
  int out_flags = AL | GPIOD_LINE_REQUEST_FLAG_OPEN_SOURCE;
  int in_flags = AL | GPIOD_LINE_REQUEST_FLAG_BIAS_PULL_UP;
  ASSERT_EQ(gpiod_line_request_output_flags(out, c.consumer, out_flags, 1), 0);
  ASSERT_EQ(gpiod_line_request_input_flags(in, c.consumer, in_flags), 0);

  gpiosim::line_status o = sim.line(2), i = sim.line(3);
  EXPECT_TRUE(o.used && i.used);
  EXPECT_FALSE(o.external);
  EXPECT_EQ(o.owner, getpid());
  EXPECT_EQ(o.consumer, c.recorded);
  EXPECT_EQ(i.consumer, c.recorded);
  EXPECT_EQ(o.dir, direction::output);
  EXPECT_EQ(i.dir, direction::input);
  EXPECT_EQ(o.flags, out_flags);
  EXPECT_EQ(i.flags, in_flags);
  EXPECT_TRUE(o.active_low && i.active_low);
  // The default is kept as the logical value passed in; under active low the pin itself is at 0.
  EXPECT_EQ(o.default_val, 1);
  EXPECT_EQ(o.requests, 1u);
  EXPECT_EQ(i.requests, 1u);
}

// The label with odd characters contains a space, an equals sign and a hash, which have a meaning
// in the state file's own text, and still has to come back unchanged.
INSTANTIATE_TEST_SUITE_P(Cases, RequestRecord,
                         ::testing::Values(label_case{"plain", "sms_gpio", "sms_gpio"},
                                           // The kernel keeps 31 bytes of a label and shows "?" for none.
                                           label_case{"truncated", "a-consumer-label-longer-than-31-bytes",
                                                      "a-consumer-label-longer-than-31"},
                                           label_case{"null", nullptr, "?"}, label_case{"empty", "", "?"},
                                           label_case{"odd_characters", "my app=%#1", "my app=%#1"}),
                         [](const auto &info) { return std::string(info.param.name); });

// --- values -----------------------------------------------------------------

struct output_case {
  const char *name;
  int flags;
  // Taken as a truth value, like set: any nonzero number is a logical 1.
  int default_val;
  // Physical levels are listed already inverted for active low, while logical_after_set is what a
  // read returns.
  int phys_at_request;
  int set;
  int phys_after_set;
  int logical_after_set;
};

class OutputValue : public GpiodSim, public ::testing::WithParamInterface<output_case> {};

TEST_P(OutputValue, LogicalThroughActiveLow) {
  const output_case &c = GetParam();
  sim.create_chip();
  chip_ptr chip = open_chip();
  ASSERT_NE(chip, nullptr);
  gpiod_line *line = gpiod_chip_get_line(chip.get(), 2);
  ASSERT_EQ(gpiod_line_request_output_flags(line, "t", c.flags, c.default_val), 0);
  EXPECT_EQ(sim.line(2).phys, c.phys_at_request);
  EXPECT_EQ(gpiod_line_get_value(line), c.default_val ? 1 : 0);

  ASSERT_EQ(gpiod_line_set_value(line, c.set), 0);
  gpiosim::line_status s = sim.line(2);
  EXPECT_EQ(s.phys, c.phys_after_set);
  EXPECT_EQ(s.logical, c.logical_after_set);
  EXPECT_EQ(gpiod_line_get_value(line), c.logical_after_set);
  // Something driving the pin from outside does not change an output.
  sim.set_drive(2, 1 - s.phys);
  EXPECT_EQ(gpiod_line_get_value(line), c.logical_after_set);
}

// In active_low_negative, -3 counts as logical 1 and pulls the pin to 0; setting -1 is logical 1
// again, so the pin stays at 0.
INSTANTIATE_TEST_SUITE_P(Cases, OutputValue,
                         ::testing::Values(output_case{"high_active_0_then_1", 0, 0, 0, 1, 1, 1},
                                           output_case{"high_active_1_then_0", 0, 1, 1, 0, 0, 0},
                                           output_case{"high_active_nonzero", 0, 7, 1, 42, 1, 1},
                                           output_case{"active_low_0_then_1", AL, 0, 1, 1, 0, 1},
                                           output_case{"active_low_1_then_0", AL, 1, 0, 0, 1, 0},
                                           output_case{"active_low_negative", AL, -3, 0, -1, 0, 1}),
                         [](const auto &info) { return std::string(info.param.name); });

struct input_case {
  const char *name;
  int flags;
  int level;
  int logical;
};

class InputValue : public GpiodSim, public ::testing::WithParamInterface<input_case> {};

TEST_P(InputValue, FollowsTheDrivenLevel) {
  const input_case &c = GetParam();
  sim.create_chip();
  // Starting from the opposite level makes each case read both values and fail if the value were
  // fixed at the request. For active_low_low_level the pin is first 1, read as 0, then 0, read as
  // 1.
  sim.set_drive(3, 1 - c.level);
  chip_ptr chip = open_chip();
  ASSERT_NE(chip, nullptr);
  gpiod_line *line = gpiod_chip_get_line(chip.get(), 3);
  ASSERT_EQ(gpiod_line_request_input_flags(line, "t", c.flags), 0);
  EXPECT_EQ(gpiod_line_get_value(line), 1 - c.logical);
  sim.set_drive(3, c.level);
  EXPECT_EQ(gpiod_line_get_value(line), c.logical);
  EXPECT_EQ(sim.line(3).phys, c.level);
}

INSTANTIATE_TEST_SUITE_P(Cases, InputValue,
                         ::testing::Values(input_case{"high_active_low_level", 0, 0, 0},
                                           input_case{"high_active_high_level", 0, 1, 1},
                                           input_case{"active_low_low_level", AL, 0, 1},
                                           input_case{"active_low_high_level", AL, 1, 0}),
                         [](const auto &info) { return std::string(info.param.name); });

struct value_error_case {
  const char *name;
  direction dir;
  // Runs after the request, and gets the line too so that a case can release it. It must not be
  // empty: the test calls it unchecked.
  std::function<void(gpiosim::control &, gpiod_line *)> setup;
  bool set;  // gpiod_line_set_value, else gpiod_line_get_value
  int err;
};

class ValueError : public GpiodSim, public ::testing::WithParamInterface<value_error_case> {};

TEST_P(ValueError, FailsWithErrnoAndChangesNothing) {
  const value_error_case &c = GetParam();
  sim.create_chip();
  chip_ptr chip = open_chip();
  ASSERT_NE(chip, nullptr);
  gpiod_line *line = gpiod_chip_get_line(chip.get(), 2);
  // As an output with active low and default 1 the pin is at 0. The later attempt to set logical 0
  // would raise it to 1, so a set that took effect despite its error would show in the last check.
  ASSERT_EQ(c.dir == direction::output ? gpiod_line_request_output_flags(line, "t", AL, 1)
                                       : gpiod_line_request_input_flags(line, "t", AL),
            0);
  c.setup(sim, line);
  int phys = sim.chip().present ? sim.line(2).phys : -1;

  errno = 0;
  int rc = c.set ? gpiod_line_set_value(line, 0) : gpiod_line_get_value(line);
  EXPECT_EQ(rc, -1);
  EXPECT_EQ(errno, c.err);
  if (sim.chip().present) {
    EXPECT_EQ(sim.line(2).phys, phys);
  }
}

auto no_setup = [](gpiosim::control &, gpiod_line *) {};
// The line object belongs to the chip, so the pointer stays usable after the release and later
// calls can be tried on it.
auto released = [](gpiosim::control &, gpiod_line *line) { gpiod_line_release(line); };
auto removed = [](gpiosim::control &s, gpiod_line *) { s.remove_chip(); };

// A released line and an input being set both give EPERM, but a removed chip gives ENODEV as long
// as the line is still requested.
INSTANTIATE_TEST_SUITE_P(
    Cases, ValueError,
    ::testing::Values(value_error_case{"get_released", direction::output, released, false, EPERM},
                      value_error_case{"set_released", direction::output, released, true, EPERM},
                      value_error_case{"set_input", direction::input, no_setup, true, EPERM},
                      value_error_case{"get_injected", direction::output,
                                       [](gpiosim::control &s, gpiod_line *) { s.inject(2, fault::get, EIO); }, false,
                                       EIO},
                      value_error_case{"set_injected", direction::output,
                                       [](gpiosim::control &s, gpiod_line *) { s.inject(2, fault::set, ETIMEDOUT); },
                                       true, ETIMEDOUT},
                      value_error_case{"get_chip_removed", direction::input, removed, false, ENODEV},
                      value_error_case{"set_chip_removed", direction::output, removed, true, ENODEV}),
    [](const auto &info) { return std::string(info.param.name); });

TEST_F(GpiodSim, ValuesOfANeverRequestedLineArePermissionErrors) {
  sim.create_chip();
  chip_ptr chip = open_chip();
  gpiod_line *line = gpiod_chip_get_line(chip.get(), 2);
  ASSERT_NE(line, nullptr);
  EXPECT_EQ(gpiod_line_get_value(line), -1);
  EXPECT_EQ(errno, EPERM);
  EXPECT_EQ(gpiod_line_set_value(line, 1), -1);
  EXPECT_EQ(errno, EPERM);
}

TEST_F(GpiodSim, InjectedFaultsEndWhenCleared) {
  sim.create_chip();
  chip_ptr chip = open_chip();
  gpiod_line *line = gpiod_chip_get_line(chip.get(), 2);
  ASSERT_EQ(gpiod_line_request_output_flags(line, "t", AL, 0), 0);
  sim.inject(2, fault::get, EIO);
  sim.inject(2, fault::set, EIO);
  EXPECT_EQ(gpiod_line_get_value(line), -1);
  EXPECT_EQ(gpiod_line_set_value(line, 1), -1);
  // An errno of 0 clears a fault; get and set are cleared separately.
  sim.inject(2, fault::get, 0);
  sim.inject(2, fault::set, 0);
  EXPECT_EQ(gpiod_line_set_value(line, 1), 0);
  EXPECT_EQ(gpiod_line_get_value(line), 1);
  // Failed calls reached the chip and are counted with the others.
  EXPECT_EQ(sim.line(2).gets, 2u);
  EXPECT_EQ(sim.line(2).sets, 2u);
}

// --- release and close ------------------------------------------------------

TEST_F(GpiodSim, ReleaseFreesTheLineToTheOutsideLevel) {
  sim.create_chip();
  chip_ptr chip = open_chip();
  gpiod_line *line = gpiod_chip_get_line(chip.get(), 2);
  ASSERT_EQ(gpiod_line_request_output_flags(line, "sms_gpio", AL, 0), 0);
  // Logical 1 through active low puts the pin at 0, which is what lets the outside level of 1 be
  // told apart from the driven one.
  ASSERT_EQ(gpiod_line_set_value(line, 1), 0);
  sim.set_drive(2, 1);  // pulled up: the driven output stays low
  EXPECT_EQ(sim.line(2).phys, 0);
  gpiod_line_release(line);
  gpiod_line_release(line);  // a second release is a no-op

  gpiosim::line_status s = sim.line(2);
  EXPECT_FALSE(s.used);
  EXPECT_EQ(s.consumer, "");
  EXPECT_EQ(s.flags, 0);
  EXPECT_FALSE(s.active_low);
  // As on the kernel's gpio-sim chip: the direction stays, the level is
  // the outside one from now on.
  EXPECT_EQ(s.dir, direction::output);
  // The outside 1 set before the release takes over from the driven 0 without another call to
  // set_drive.
  EXPECT_EQ(s.phys, 1);
  sim.set_drive(2, 0);
  EXPECT_EQ(sim.line(2).phys, 0);

  // Free again: for another consumer, and for us.
  sim.hold(2, "other");
  sim.unhold(2);
  ASSERT_EQ(gpiod_line_request_input_flags(line, "sms_gpio", 0), 0);
  // The hold by the other consumer is not counted, only the two requests made through libgpiod
  // calls.
  EXPECT_EQ(sim.line(2).requests, 2u);
}

TEST_F(GpiodSim, CloseReleasesEveryRequestedLine) {
  sim.create_chip();
  chip_ptr chip = open_chip();
  ASSERT_EQ(gpiod_line_request_output_flags(gpiod_chip_get_line(chip.get(), 2), "t", 0, 1), 0);
  ASSERT_EQ(gpiod_line_request_input_flags(gpiod_chip_get_line(chip.get(), 3), "t", 0), 0);
  ASSERT_NE(gpiod_chip_get_line(chip.get(), 5), nullptr);  // looked up, never requested
  EXPECT_EQ(sim.line(2).phys, 1);
  chip.reset();
  for (const auto &l : sim.chip().line) EXPECT_FALSE(l.used) << "line " << l.offset;
  // No level was driven from outside, so the pin falls from the default 1 to 0.
  EXPECT_EQ(sim.line(2).phys, 0) << "released to the outside level";
}

TEST_F(GpiodSim, CloseAfterTheChipWentAway) {
  sim.create_chip();
  chip_ptr chip = open_chip();
  ASSERT_EQ(gpiod_line_request_output_flags(gpiod_chip_get_line(chip.get(), 2), "t", 0, 1), 0);
  // The new chip makes the open handle stale, and removing the state file then leaves the close
  // nothing to read at all.
  sim.create_chip();
  std::filesystem::remove(sim.state_file());
  chip.reset();  // nothing left to release; must not fail or leak
}

TEST_F(GpiodSim, LinesOfAnEndedProcessAreFree) {
  sim.create_chip();
  // ready tells the parent that the child has the line; quit keeps the child alive until the
  // parent closes its end.
  int ready[2], quit[2];
  ASSERT_EQ(pipe(ready), 0);
  ASSERT_EQ(pipe(quit), 0);
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // Requests line 2 and ends without releasing it.
    close(ready[0]);
    // The child has to drop its own copy of the write end, or its read on quit would never see the
    // end of the pipe and the parent's waitpid would hang.
    close(quit[1]);
    gpiod_chip *c = gpiod_chip_open("/dev/gpiochip0");
    // The null check comes first, so a failed open is reported as n and no line is looked up on
    // it.
    int ok = c && gpiod_line_request_output_flags(gpiod_chip_get_line(c, 2), "child", 0, 1) == 0;
    char byte = ok ? 'y' : 'n';
    (void)!write(ready[1], &byte, 1);
    (void)!read(quit[0], &byte, 1);
    // Ends at once, without destructors or exit handlers, so the line is left requested and no
    // gtest code runs a second time in the child.
    _exit(0);
  }
  // With this copy closed, the read below returns 0 instead of hanging if the child dies before it
  // writes.
  close(ready[1]);
  close(quit[0]);
  char byte = 0;
  ASSERT_EQ(read(ready[0], &byte, 1), 1);
  ASSERT_EQ(byte, 'y');

  chip_ptr chip = open_chip();
  gpiod_line *line = gpiod_chip_get_line(chip.get(), 2);
  EXPECT_EQ(gpiod_line_request_input_flags(line, "parent", 0), -1);
  EXPECT_EQ(errno, EBUSY);
  EXPECT_EQ(sim.line(2).owner, child);

  // Closing the last write end lets the child's read return, and it exits without a release.
  close(quit[1]);
  int status;
  // Waits for the real end of the child; checking the line earlier would race with its exit.
  ASSERT_EQ(waitpid(child, &status, 0), child);
  close(ready[0]);
  EXPECT_FALSE(sim.line(2).used);
  EXPECT_EQ(gpiod_line_request_input_flags(line, "parent", 0), 0);
  EXPECT_EQ(sim.line(2).consumer, "parent");
}

// --- threads ----------------------------------------------------------------

// The daemon reads and writes the same handles from three threads while the
// outside world changes the input: every call must succeed and none may be
// lost.
TEST_F(GpiodSim, ConcurrentValueCallsOnSharedHandles) {
  constexpr int rounds = 150;
  sim.create_chip();
  chip_ptr chip = open_chip();
  gpiod_line *out = gpiod_chip_get_line(chip.get(), 2);
  gpiod_line *in = gpiod_chip_get_line(chip.get(), 3);
  ASSERT_EQ(gpiod_line_request_output_flags(out, "sms_gpio", AL, 0), 0);
  ASSERT_EQ(gpiod_line_request_input_flags(in, "sms_gpio", AL), 0);

  std::atomic<int> failures{0};
  // A set returns 0 and a get returns 0 or 1, so anything else is a failed call. Failures are only
  // counted here and are asserted after the join, on the main thread.
  auto check = [&](int rc) {
    if (rc < 0 || rc > 1) failures++;
  };
  std::vector<std::thread> threads;
  threads.emplace_back([&] {
    for (int i = 0; i < rounds; i++) {
      check(gpiod_line_set_value(out, i & 1));
      check(gpiod_line_get_value(out));
    }
  });
  threads.emplace_back([&] {
    for (int i = 0; i < rounds; i++) {
      check(gpiod_line_set_value(out, 1));
      check(gpiod_line_get_value(in));
    }
  });
  threads.emplace_back([&] {
    for (int i = 0; i < rounds; i++) {
      check(gpiod_line_get_value(in));
      check(gpiod_line_get_value(out));
    }
  });
  threads.emplace_back([&] {
    // A control of its own on the same state file, as a separate program would have, so changes
    // from outside also compete for the file.
    gpiosim::control outside(sim.state_file());
    for (int i = 0; i < rounds; i++) outside.set_drive(3, i & 1);
  });
  for (auto &t : threads) t.join();

  EXPECT_EQ(failures.load(), 0);
  gpiosim::line_status o = sim.line(2), i = sim.line(3);
  // Two threads set the output, two read it and two read the input, 150 times each, so each
  // counter must be 300. A smaller number would mean that one update had overwritten another.
  EXPECT_EQ(o.sets, 2u * rounds);
  EXPECT_EQ(o.gets, 2u * rounds);
  EXPECT_EQ(i.gets, 2u * rounds);
  EXPECT_EQ(i.phys, 1);  // the last outside level, (rounds - 1) & 1
  EXPECT_TRUE(o.used && i.used);
}

}  // namespace
