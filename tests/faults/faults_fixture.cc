/*
 * Builds on the wrenlink fixture to run sablewatch beside it and to break things on purpose. SetUp
 * makes a fresh directory that start_sablewatch hands to the daemon in FAULTS_IPSEC_DIR; the
 * hanging tool's pid is read back from there, so the directory is removed last.
 */
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>

#include "faults_fixture.h"

#include "subprocess.h"

namespace faults {

void FaultsTest::SetUp() {
  char tmpl[] = "/tmp/wl-faults.XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  tool_dir_ = tmpl;
  WrenlinkTest::SetUp();
}

void FaultsTest::TearDown() {
  // Killing sablewatch would not end a tool it had started, so the tool goes separately.
  kill_hanging_tool();
  if (sablewatch_ && sablewatch_->running()) {
    sablewatch_->signal(SIGKILL);
    sablewatch_->wait_exit(10s);
  }
  WrenlinkTest::TearDown();
  std::filesystem::remove_all(tool_dir_);
}

void FaultsTest::kill_bus() {
  bus_->signal(SIGKILL);
  // Death by signal is expected as 128 plus its number, here 128 + 9 = 137.
  ASSERT_EQ(bus_->wait_exit(20s), 128 + SIGKILL);
  bus_.reset();
}

void FaultsTest::start_sablewatch() {
  std::string path =
      std::string(test_support::built(FAULTS_FIXTURE_DIR)) + ":" + (getenv("PATH") ? getenv("PATH") : "/usr/bin:/bin");
  sablewatch_ =
      std::make_unique<process>(std::vector<std::string>{test_support::built(SABLEWATCH_BIN)},
                                std::map<std::string, std::string>{{"PATH", path}, {"FAULTS_IPSEC_DIR", tool_dir_}});
  // Also stops waiting when the daemon exits, so the next check can show its stderr.
  ASSERT_TRUE(test_support::eventually([&] { return object_listed("ipsec-status") || !sablewatch_->running(); }))
      << "sablewatch did not register";
  ASSERT_TRUE(sablewatch_->running()) << sablewatch_->err();
}

bool FaultsTest::object_listed(const std::string &path) {
  return test_support::run({env_or_die("UBUS_BIN"), "list", path}).out == path + "\n";
}

pid_t FaultsTest::hanging_tool() {
  std::string pid = test_support::read_file(tool_file("hang.pid"));
  return pid.empty() ? 0 : static_cast<pid_t>(std::stol(pid));
}

void FaultsTest::kill_hanging_tool() {
  // Pid 0 must not reach kill(), which would then signal the test's own process group.
  if (pid_t tool = hanging_tool()) kill(tool, SIGKILL);
  unlink(tool_file("hang.pid").c_str());
}

}  // namespace faults
