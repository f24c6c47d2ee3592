// The simulator from outside: preloaded into a program linked against the
// system's libgpiod, and the gpiosim-ctl command line.
#include <errno.h>
#include <gpiod.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "child_process.h"
#include "sim_fixture.h"
#include "subprocess.h"

namespace {

using gpiosim::direction;
using gpiosim::fault;

// The sanitizer runtime cannot come first when the simulator is preloaded.
std::map<std::string, std::string> preload_env() {
  const char *asan = getenv("ASAN_OPTIONS");
  std::string options = asan && *asan ? std::string(asan) + ":" : "";
  return {{"LD_PRELOAD", test_support::built(GPIOSIM_LIB)}, {"ASAN_OPTIONS", options + "verify_asan_link_order=0"}};
}

class Preload : public sim_fixture {};

TEST_F(Preload, ARealLibgpiodProgramSeesTheSimulatedChip) {
  sim.create_chip({.lines = 4});
  sim.set_drive(3, 0);
  child_process probe({test_support::built(GPIOSIM_PROBE), "--wait"}, preload_env());
  EXPECT_EQ(probe.read_line(), "do_before=0 set=0 do=1 di=1");
  ASSERT_EQ(probe.read_line(), "ready");

  gpiosim::line_status out = sim.line(2), in = sim.line(3);
  EXPECT_TRUE(out.used && in.used);
  EXPECT_EQ(out.owner, probe.pid());
  EXPECT_EQ(out.consumer, "probe");
  EXPECT_EQ(in.consumer, "probe");
  EXPECT_EQ(out.flags, GPIOD_LINE_REQUEST_FLAG_ACTIVE_LOW);
  EXPECT_EQ(out.dir, direction::output);
  EXPECT_EQ(in.dir, direction::input);
  EXPECT_EQ(out.default_val, 0);
  EXPECT_EQ(out.phys, 0);  // logical 1 on an active-low line
  EXPECT_EQ(out.logical, 1);

  run_result get = run_program({test_support::built(GPIOSIM_CTL), "get", "2"});
  EXPECT_EQ(get.status, 0) << get.err;
  EXPECT_EQ(get.out, "phys=0 logical=1 dir=out\n");

  run_result r = probe.finish();
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "done\n");
  EXPECT_EQ(r.err, "");
  EXPECT_FALSE(sim.line(2).used);
  EXPECT_FALSE(sim.line(3).used);
  EXPECT_EQ(sim.line(2).phys, 0);
}

struct preload_case {
  const char *name;
  std::function<void(gpiosim::control &)> setup;
  std::string first_line;
  int status;
};

class PreloadFailure : public sim_fixture, public ::testing::WithParamInterface<preload_case> {};

TEST_P(PreloadFailure, ReachesTheProgramAsErrno) {
  const preload_case &c = GetParam();
  c.setup(sim);
  run_result r = run_program({test_support::built(GPIOSIM_PROBE)}, preload_env());
  EXPECT_EQ(r.status, c.status) << r.err;
  EXPECT_EQ(r.out.substr(0, r.out.find('\n')), c.first_line);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, PreloadFailure,
    ::testing::Values(preload_case{"no_chip", [](gpiosim::control &s) { s.create_chip({.present = false}); },
                                   "open errno=" + std::to_string(ENOENT), 3},
                      preload_case{"not_a_chip", [](gpiosim::control &s) { s.create_chip({.not_a_chip = true}); },
                                   "open errno=" + std::to_string(ENOTTY), 3},
                      preload_case{"three_lines", [](gpiosim::control &s) { s.create_chip({.lines = 3}); },
                                   "request errno=" + std::to_string(EINVAL), 4},
                      preload_case{"line_held",
                                   [](gpiosim::control &s) {
                                     s.create_chip();
                                     s.hold(2, "modem");
                                   },
                                   "request errno=" + std::to_string(EBUSY), 4},
                      preload_case{"failing_reads",
                                   [](gpiosim::control &s) {
                                     s.create_chip();
                                     s.inject(2, fault::get, EIO);
                                     s.inject(3, fault::get, EIO);
                                   },
                                   "do_before=-1 set=0 do=-1 di=-1", 0}),
    [](const auto &info) { return std::string(info.param.name); });

TEST_F(Preload, WithoutItTheSystemLibraryAnswers) {
  if (std::filesystem::exists("/dev/gpiochip0")) GTEST_SKIP() << "a real /dev/gpiochip0 exists; not touching it";
  sim.create_chip();
  run_result r = run_program({test_support::built(GPIOSIM_PROBE)});
  EXPECT_EQ(r.status, 3);
  EXPECT_EQ(r.out, "open errno=" + std::to_string(ENOENT) + "\n");
  EXPECT_EQ(sim.line(2).requests, 0u);
}

// --- gpiosim-ctl ------------------------------------------------------------

struct ctl_case {
  const char *name;
  std::vector<std::vector<std::string>> before;  // commands run first, each must succeed
  std::vector<std::string> args;
  int status;
  std::string out;  // expected within standard output
  std::function<void(gpiosim::control &)> check;
};

class Ctl : public sim_fixture, public ::testing::WithParamInterface<ctl_case> {
 protected:
  run_result ctl(const std::vector<std::string> &args) {
    std::vector<std::string> argv = {test_support::built(GPIOSIM_CTL), "-s", sim.state_file()};
    argv.insert(argv.end(), args.begin(), args.end());
    return run_program(argv);
  }
};

TEST_P(Ctl, Command) {
  const ctl_case &c = GetParam();
  ASSERT_EQ(ctl({"create", "--lines", "4"}).status, 0);
  for (const auto &args : c.before) {
    run_result r = ctl(args);
    ASSERT_EQ(r.status, 0) << args[0] << ": " << r.err;
  }
  run_result r = ctl(c.args);
  EXPECT_EQ(r.status, c.status) << r.err;
  EXPECT_NE(r.out.find(c.out), std::string::npos) << r.out;
  if (c.status != 0) {
    EXPECT_NE(r.err, "");
  }
  if (c.check) c.check(sim);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, Ctl,
    ::testing::Values(
        ctl_case{"create",
                 {},
                 {"create", "--lines", "6", "--path", "/dev/gpiochip3"},
                 0,
                 "",
                 [](gpiosim::control &s) {
                   gpiosim::chip_status c = s.chip();
                   EXPECT_TRUE(c.present);
                   EXPECT_EQ(c.lines, 6u);
                   EXPECT_EQ(c.path, "/dev/gpiochip3");
                 }},
        ctl_case{"create_absent",
                 {},
                 {"create", "--absent"},
                 0,
                 "",
                 [](gpiosim::control &s) { EXPECT_FALSE(s.chip().present); }},
        ctl_case{"create_not_a_chip",
                 {},
                 {"create", "--not-a-chip"},
                 0,
                 "",
                 [](gpiosim::control &s) { EXPECT_TRUE(s.chip().not_a_chip); }},
        ctl_case{"create_too_many_lines", {}, {"create", "--lines", "65"}, 1, "", nullptr},
        ctl_case{"remove", {}, {"remove"}, 0, "", [](gpiosim::control &s) { EXPECT_FALSE(s.chip().present); }},
        ctl_case{"set",
                 {},
                 {"set", "3", "1"},
                 0,
                 "",
                 [](gpiosim::control &s) {
                   EXPECT_EQ(s.line(3).drive, 1);
                   EXPECT_EQ(s.line(3).phys, 1);
                 }},
        ctl_case{"set_beyond_chip", {}, {"set", "4", "1"}, 1, "", nullptr},
        ctl_case{"set_bad_level", {}, {"set", "3", "2"}, 2, "", nullptr},
        ctl_case{"set_removed_chip", {{"remove"}}, {"set", "3", "1"}, 1, "", nullptr},
        ctl_case{"get_output",
                 {{"hold", "2", "x", "--output", "1"}},
                 {"get", "2"},
                 0,
                 "phys=1 logical=1 dir=out\n",
                 nullptr},
        ctl_case{"get_input", {{"set", "3", "1"}}, {"get", "3"}, 0, "phys=1 logical=1 dir=in\n", nullptr},
        ctl_case{"hold",
                 {},
                 {"hold", "2", "modem"},
                 0,
                 "",
                 [](gpiosim::control &s) {
                   gpiosim::line_status l = s.line(2);
                   EXPECT_TRUE(l.used && l.external);
                   EXPECT_EQ(l.consumer, "modem");
                   EXPECT_EQ(l.dir, direction::input);
                 }},
        ctl_case{"hold_busy",
                 {{"hold", "2"}},
                 {"hold", "2", "again"},
                 1,
                 "",
                 [](gpiosim::control &s) { EXPECT_EQ(s.line(2).consumer, "other"); }},
        ctl_case{"unhold",
                 {{"hold", "2"}},
                 {"unhold", "2"},
                 0,
                 "",
                 [](gpiosim::control &s) { EXPECT_FALSE(s.line(2).used); }},
        ctl_case{"fail_get_by_name",
                 {},
                 {"fail", "3", "get", "EIO"},
                 0,
                 "",
                 [](gpiosim::control &s) { EXPECT_EQ(s.line(3).fail_get, EIO); }},
        ctl_case{"fail_set_by_number",
                 {},
                 {"fail", "2", "set", "110"},
                 0,
                 "",
                 [](gpiosim::control &s) { EXPECT_EQ(s.line(2).fail_set, 110); }},
        ctl_case{"fail_request",
                 {},
                 {"fail", "2", "request", "EBUSY"},
                 0,
                 "",
                 [](gpiosim::control &s) { EXPECT_EQ(s.line(2).fail_request, EBUSY); }},
        ctl_case{"fail_info",
                 {},
                 {"fail", "2", "info", "EIO"},
                 0,
                 "",
                 [](gpiosim::control &s) { EXPECT_EQ(s.line(2).fail_info, EIO); }},
        ctl_case{"fail_cleared",
                 {{"fail", "3", "get", "EIO"}},
                 {"fail", "3", "get", "none"},
                 0,
                 "",
                 [](gpiosim::control &s) { EXPECT_EQ(s.line(3).fail_get, 0); }},
        ctl_case{"fail_unknown_errno", {}, {"fail", "3", "get", "EWHATEVER"}, 2, "", nullptr},
        ctl_case{"fail_unknown_call", {}, {"fail", "3", "read", "EIO"}, 2, "", nullptr},
        ctl_case{"fail_open",
                 {},
                 {"fail-open", "EACCES"},
                 0,
                 "",
                 [](gpiosim::control &s) { EXPECT_EQ(s.chip().fail_open, EACCES); }},
        ctl_case{"info",
                 {{"hold", "1", "modem"}, {"fail", "3", "get", "EIO"}},
                 {"info"},
                 0,
                 "chip path=/dev/gpiochip0 present=1 kind=chip lines=4 fail_open=0\n"
                 "line 0 used=0 consumer= owner=none dir=in flags=0 active_low=0 phys=0 logical=0 "
                 "drive=0 default=0 fail_info=0 fail_request=0 fail_get=0 fail_set=0 requests=0 "
                 "gets=0 sets=0 edges=none events=0 dropped=0 name=\n"
                 "line 1 used=1 consumer=modem owner=external dir=in",
                 nullptr},
        ctl_case{"create_names",
                 {},
                 {"create", "--lines", "4", "--names", "a,,relay,door"},
                 0,
                 "",
                 [](gpiosim::control &s) {
                   EXPECT_EQ(s.line(0).name, "a");
                   EXPECT_EQ(s.line(1).name, "");
                   EXPECT_EQ(s.line(2).name, "relay");
                   EXPECT_EQ(s.line(3).name, "door");
                 }},
        ctl_case{"create_too_many_names", {}, {"create", "--lines", "2", "--names", "a,b,c"}, 1, "", nullptr},
        ctl_case{"bounce",
                 {},
                 {"bounce", "3", "5", "100"},
                 0,
                 "",
                 [](gpiosim::control &s) { EXPECT_EQ(s.line(3).drive, 1); }},
        ctl_case{"bounce_even",
                 {},
                 {"bounce", "3", "4", "0"},
                 0,
                 "",
                 [](gpiosim::control &s) { EXPECT_EQ(s.line(3).drive, 0); }},
        ctl_case{"bounce_bad", {}, {"bounce", "3", "x", "100"}, 2, "", nullptr},
        ctl_case{"info_line",
                 {{"fail", "3", "get", "EIO"}},
                 {"info", "3"},
                 0,
                 "line 3 used=0 consumer= owner=none dir=in flags=0 active_low=0 phys=0 logical=0 "
                 "drive=0 default=0 fail_info=0 fail_request=0 fail_get=EIO fail_set=0",
                 nullptr},
        ctl_case{"unknown_command", {}, {"frobnicate"}, 2, "", nullptr}),
    [](const auto &info) { return std::string(info.param.name); });

TEST_F(Ctl, InfoShowsARunningProcessAsOwner) {
  ASSERT_EQ(ctl({"create"}).status, 0);
  child_process probe({test_support::built(GPIOSIM_PROBE), "--wait"}, preload_env());
  probe.read_line();
  ASSERT_EQ(probe.read_line(), "ready");
  run_result r = ctl({"info", "2"});
  EXPECT_NE(r.out.find("used=1 consumer=probe owner=" + std::to_string(probe.pid()) +
                       " dir=out flags=4 active_low=1 phys=0 logical=1"),
            std::string::npos)
      << r.out;
  // Another process's request is not the tool's to end.
  EXPECT_EQ(ctl({"unhold", "2"}).status, 1);
  EXPECT_EQ(probe.finish().status, 0);
}

TEST_F(Ctl, StateFileFromTheEnvironment) {
  run_result r = run_program({test_support::built(GPIOSIM_CTL), "create", "--lines", "5"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(sim.chip().lines, 5u);

  unsetenv("GPIOSIM_STATE");
  r = run_program({test_support::built(GPIOSIM_CTL), "info"});
  EXPECT_EQ(r.status, 2);
  EXPECT_NE(r.err.find("GPIOSIM_STATE"), std::string::npos);
}

TEST_F(Ctl, MissingStateFile) {
  run_result r = ctl({"info"});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("No such file"), std::string::npos) << r.err;
}

}  // namespace
