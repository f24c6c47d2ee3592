// SIGTERM while a reply to several numbers is being spooled. A supervisor
// kills a daemon a few seconds after asking it to stop (procd: 5 s), so the
// stop must not wait out 2 seconds per recipient; every recipient still gets
// a complete file and the daemon ends cleanly.
#include <chrono>
#include <regex>

#include "faults_fixture.h"

namespace faults {
namespace {

// What a supervisor allows between its stop signal and SIGKILL.
constexpr auto KILL_TIMEOUT = 5s;

using Term = FaultsTest;

TEST_F(Term, StopDuringAReplyToFiveNumbersIsPromptAndLeavesCompleteFiles) {
  start_daemon();
  wait_lines_requested();
  process caller({env_or_die("UBUS_BIN"), "call", "ubus_dio_obj", "ubus_dio_method",
                  R"({"msg":"DO 1","number":"+1,+2,+3,+4,+5"})"});
  ASSERT_NE(daemon_->wait_out("Sending to: +1\nCreated: "), std::string::npos) << daemon_->out();

  auto asked = std::chrono::steady_clock::now();
  daemon_->signal(SIGTERM);
  int status = daemon_->wait_exit(30s);
  auto took = std::chrono::steady_clock::now() - asked;
  EXPECT_EQ(status, 0) << daemon_->out();
  EXPECT_LT(took, KILL_TIMEOUT);

  auto files = spool_files();
  ASSERT_EQ(files.size(), 5u) << "every recipient answered, no temporary file left";
  static const std::regex name("sms_[0-9]+_([0-4])_[0-9]{1,3}\\.txt");
  for (const std::string &f : files) {
    std::smatch m;
    ASSERT_TRUE(std::regex_match(f, m, name)) << f;
    EXPECT_EQ(test_support::read_file(std::string(SPOOL) + "/" + f),
              "To: +" + std::to_string(std::stoi(m[1]) + 1) + "\n\nDO Value 1 Set Successfully");
  }
  EXPECT_EQ(test_support::count_occurrences(daemon_->out(), "Created: "), 5);
  EXPECT_NE(daemon_->out().find(" (no timeout)\n"), std::string::npos) << "the handler ran to its end";
  EXPECT_EQ(caller.wait_exit(30s), 0);
  EXPECT_EQ(caller.out(), ACK) << "the caller is still answered";
  EXPECT_FALSE(sim_.line(DO_LINE).used) << "lines released";
}

}  // namespace
}  // namespace faults
