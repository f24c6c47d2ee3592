// sablewatch in front of a real strongSwan: the daemon is started with
// `ipsec start` in this test's own network namespace, with one routed
// connection, and stopped at the end.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/wait.h>

#include <cerrno>
#include <cstring>
#include <sstream>
#include <string>
#include <vector>

#include "harness.h"

namespace sablewatch_test {
namespace {

// The same search path for the daemon and for running the tool directly.
const std::string SYSTEM_PATH = "PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin";

run_result ipsec(const std::string &subcommand) { return run({"ipsec", subcommand}, {SYSTEM_PATH}); }

// getline drops the newlines, and a final one adds no empty entry: "a\nb\n" and "a\nb" both give
// two lines.
std::vector<std::string> lines_of(const std::string &text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// Lines of "statusall" whose figures change from run to run.
bool changes_between_runs(const std::string &line) {
  // Searching backwards from position 0 can match only there, which makes this a test for how the
  // line begins.
  for (const char *prefix : {"  uptime:", "  malloc:", "  worker threads:"})
    if (line.rfind(prefix, 0) == 0) return true;
  return false;
}

// The services are started once for all tests of the suite. A failure during that start is kept as
// text in setup_error_, and SetUp then fails each test with it.
class SablewatchStrongswan : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // A private configuration and an up loopback in this namespace only.
    if (run({"ip", "link", "set", "lo", "up"}).status != 0) {
      setup_error_ = "cannot bring up lo";
      return;
    }
    std::string conf = required_env("SABLEWATCH_TEST_IPSEC_CONF");
    // The mount has to be in place before "ipsec start", which reads this file.
    if (mount(conf.c_str(), "/etc/ipsec.conf", nullptr, MS_BIND, nullptr) != 0) {
      setup_error_ = std::string("cannot mount the configuration: ") + strerror(errno);
      return;
    }
    run_result start = ipsec("start");
    if (start.status != 0) {
      setup_error_ = "ipsec start: " + describe_status(start.status) + " " + start.err +
                     " (scripts/install-deps.sh test installs strongSwan)";
      return;
    }
    // Set before the wait for the route, so that teardown stops strongSwan even if the connection
    // never gets routed.
    started_ = true;
    // Ready once the starter has handed the connection to the daemon.
    if (!wait_until([] { return ipsec("status").out.find("ROUTED") != std::string::npos; })) {
      setup_error_ = "the connection was never routed: " + ipsec("status").out;
      return;
    }

    bus_ = new bus_daemon;
    bus_->start();
    daemon_ = new daemon_process;
    daemon_->start({SYSTEM_PATH});
    if (!wait_for_object()) setup_error_ = "ipsec-status never appeared on the bus: " + daemon_->err();
  }

  // Also runs after a setup that returned early, hence the checks for what was started. sablewatch
  // is stopped while the bus is still up, since its clean exit status is part of what is tested,
  // and the configuration is unmounted only after strongSwan has been told to stop.
  static void TearDownTestSuite() {
    if (daemon_) {
      auto status = daemon_->stop(SIGTERM);
      if (!status || !WIFEXITED(*status) || WEXITSTATUS(*status) != 0)
        ADD_FAILURE() << "sablewatch ended with " << describe_status(status.value_or(-1));
      delete daemon_;
    }
    delete bus_;
    if (started_) {
      run_result stop = ipsec("stop");
      if (stop.status != 0) ADD_FAILURE() << "ipsec stop: " << describe_status(stop.status) << " " << stop.err;
    }
    umount("/etc/ipsec.conf");
  }

  void SetUp() override { ASSERT_EQ(setup_error_, ""); }

  // Uses EXPECT because ASSERT works only in functions returning void; on failure the caller goes
  // on with whatever message there is, or an empty one.
  static std::string message_of(const std::string &method) {
    call_result r = call_method(method);
    EXPECT_EQ(r.run.status, 0) << describe_status(r.run.status) << ": " << r.run.err;
    EXPECT_TRUE(r.message) << "no \"message\" field in " << r.run.out;
    return r.message.value_or("");
  }

  static inline bus_daemon *bus_;
  static inline daemon_process *daemon_;
  static inline bool started_;
  static inline std::string setup_error_;
};

TEST_F(SablewatchStrongswan, StatusIsWhatTheToolPrints) {
  run_result direct = ipsec("status");
  ASSERT_EQ(direct.status, 0) << direct.err;
  std::string message = message_of("status");
  // Compared byte for byte, which works only because this output holds no figures that change
  // between the two runs.
  EXPECT_EQ(message, direct.out);
  EXPECT_NE(message.find("fixture-tunnel{1}:  ROUTED, TUNNEL"), std::string::npos) << message;
}

TEST_F(SablewatchStrongswan, StatusallMatchesTheToolInEveryStableLine) {
  run_result direct = ipsec("statusall");
  ASSERT_EQ(direct.status, 0) << direct.err;
  std::string message = message_of("statusall");

  std::vector<std::string> want = lines_of(direct.out);
  std::vector<std::string> got = lines_of(message);
  // Has to stop the test on a mismatch, because the loop below indexes both lists with the same i.
  ASSERT_EQ(got.size(), want.size()) << message;
  size_t changing = 0;
  for (size_t i = 0; i < want.size(); ++i) {
    if (changes_between_runs(want[i])) {
      ++changing;
      EXPECT_TRUE(changes_between_runs(got[i])) << "line " << i << ": " << got[i];
    } else {
      EXPECT_EQ(got[i], want[i]) << "line " << i;
    }
  }
  // One line for each prefix in changes_between_runs. A prefix that matched nothing, or too much,
  // would otherwise quietly weaken the comparison.
  EXPECT_EQ(changing, 3u) << direct.out;
  // lines_of cannot tell whether the last newline is there, so it is checked on the raw message.
  EXPECT_TRUE(!message.empty() && message.back() == '\n');
  EXPECT_NE(message.find("fixture-tunnel:   child:  127.0.1.0/24 === 127.0.2.0/24 TUNNEL"), std::string::npos)
      << message;
}

}  // namespace
}  // namespace sablewatch_test
