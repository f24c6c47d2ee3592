// sablewatch's start, stop and failures: no bus, a name already taken, the
// bus daemon going away and coming back, signals, and a tool that cannot be
// started.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/wait.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <regex>
#include <string>

#include "harness.h"

namespace sablewatch_test {
namespace {

const char *const LOST_LINE = "Lost connection to ubus, reconnecting\n";
const char *const BACK_LINE = "Reconnected to ubus\n";

// A stand-in tool that answers both subcommands with a fixed text.
std::vector<std::string> tool_env() {
  static std::string dir = [] {
    std::string d = make_temp_dir("ipsec-fixture");
    write_file(d + "/status.out", "status text\n");
    write_file(d + "/statusall.out", "statusall text\n");
    return d;
  }();
  const char *path = std::getenv("PATH");
  return {"PATH=" + required_env("SABLEWATCH_TEST_FIXTURE_DIR") + ":" + (path ? path : "/usr/bin:/bin"),
          "IPSEC_FIXTURE_DIR=" + dir};
}

void expect_exit(std::optional<int> status, int code) {
  ASSERT_TRUE(status) << "did not end";
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == code) << describe_status(*status) << ", want exit " << code;
}

void expect_answers() {
  for (const char *method : {"status", "statusall"}) {
    call_result r = call_method(method);
    ASSERT_EQ(r.run.status, 0) << method << ": " << describe_status(r.run.status) << " " << r.run.err;
    ASSERT_TRUE(r.message) << r.run.out;
    EXPECT_EQ(*r.message, std::string(method) + " text\n");
  }
}

TEST(SablewatchLifecycle, WithoutTheBusItEndsWithStatus255) {
  daemon_process daemon;
  daemon.start(tool_env());
  expect_exit(daemon.wait_end(), 255);
  EXPECT_EQ(daemon.err(), "Failed to connect to ubus\n");
  EXPECT_EQ(daemon.out(), "");
}

class SablewatchStopSignal : public ::testing::TestWithParam<int> {};

TEST_P(SablewatchStopSignal, EndsCleanlyWhenRunning) {
  bus_daemon bus;
  bus.start();
  daemon_process daemon;
  daemon.start(tool_env());
  ASSERT_TRUE(wait_for_object()) << daemon.err();
  expect_answers();
  expect_exit(daemon.stop(GetParam()), 0);
  EXPECT_EQ(daemon.out(), "");
  EXPECT_EQ(daemon.err(), "");
}

TEST_P(SablewatchStopSignal, EndsCleanlyWhileWaitingForTheBus) {
  bus_daemon bus;
  bus.start();
  daemon_process daemon;
  daemon.start(tool_env());
  ASSERT_TRUE(wait_for_object()) << daemon.err();
  bus.stop();
  ASSERT_TRUE(daemon.wait_for_out(LOST_LINE)) << daemon.out();
  expect_exit(daemon.stop(GetParam()), 0);
  EXPECT_EQ(daemon.out(), LOST_LINE);
  EXPECT_EQ(daemon.err(), "");
}

INSTANTIATE_TEST_SUITE_P(Signals, SablewatchStopSignal, ::testing::Values(SIGTERM, SIGINT),
                         [](const ::testing::TestParamInfo<int> &info) {
                           return std::string(info.param == SIGTERM ? "Sigterm" : "Sigint");
                         });

TEST(SablewatchLifecycle, NameTakenItReportsAndKeepsRunning) {
  bus_daemon bus;
  bus.start();
  daemon_process first;
  first.start(tool_env());
  ASSERT_TRUE(wait_for_object()) << first.err();

  daemon_process second;
  second.start(tool_env());
  ASSERT_TRUE(second.wait_for_err("\n")) << "no error line";
  EXPECT_EQ(second.err(), "Failed to add object: Invalid argument\n");
  // Without the object it sends no tunnel events, and says so.
  EXPECT_TRUE(second.wait_for_out("Tunnel events off while ipsec-status is not registered\n")) << second.out();
  EXPECT_TRUE(is_running(second.pid()));

  // The first keeps the name and answers.
  expect_answers();
  expect_exit(second.stop(SIGTERM), 0);
  expect_exit(first.stop(SIGTERM), 0);
}

TEST(SablewatchLifecycle, ComesBackAfterTheBusDaemonRestarts) {
  bus_daemon bus;
  bus.start();
  daemon_process daemon;
  daemon.start(tool_env());
  ASSERT_TRUE(wait_for_object()) << daemon.err();
  expect_answers();

  std::string expected_out;
  // Twice: the second time the registration must not lean on ids handed out
  // by the first restarted bus daemon either.
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE("restart " + std::to_string(round + 1));
    bus.stop();
    expected_out += LOST_LINE;
    ASSERT_TRUE(daemon.wait_for_out(expected_out)) << daemon.out();
    bus.start();
    expected_out += BACK_LINE;
    ASSERT_TRUE(daemon.wait_for_out(expected_out)) << daemon.out();
    ASSERT_TRUE(wait_for_object()) << daemon.err();
    expect_answers();
  }
  EXPECT_EQ(daemon.out(), expected_out);
  EXPECT_EQ(daemon.err(), "");
  expect_exit(daemon.stop(SIGTERM), 0);
}

TEST(SablewatchLifecycle, ToolThatCannotBeStartedEndsTheService) {
  bus_daemon bus;
  bus.start();
  daemon_process daemon;
  daemon.start(tool_env());
  ASSERT_TRUE(wait_for_object()) << daemon.err();

  // The shell that runs the tool cannot be executed in this namespace for
  // the length of one call.
  ASSERT_EQ(mount("/dev/null", "/bin/sh", nullptr, MS_BIND, nullptr), 0) << strerror(errno);
  // The call itself gets no answer: its owner is gone.
  daemon_process client;
  client.start_program(required_env("SABLEWATCH_TEST_UBUS"), {"call", "ipsec-status", "status"});
  auto status = daemon.wait_end();
  ASSERT_EQ(umount("/bin/sh"), 0) << strerror(errno);

  expect_exit(status, 1);
  EXPECT_TRUE(std::regex_match(daemon.err(), std::regex("popen: [^\n]+\n"))) << daemon.err();
  EXPECT_FALSE(object_listed());
}

}  // namespace
}  // namespace sablewatch_test
