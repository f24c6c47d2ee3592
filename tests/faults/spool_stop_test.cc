// The spooler's stop check: once the process is stopping, the remaining
// recipients are still written, each file whole, but without the pauses.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <filesystem>

#include "spooler.h"
#include "subprocess.h"

namespace {

using namespace std::chrono_literals;

int pauses;
bool stopping;
int checks;

void counting_pause() {
  pauses++;
  // The stop request arrives during the first pause, as a signal would.
  stopping = true;
}
bool stop_check() {
  checks++;
  return stopping;
}

class SpoolStop : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/wl-spool-stop.XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    pauses = 0;
    stopping = false;
    checks = 0;
  }
  void TearDown() override {
    spool_set_stop_check(nullptr);
    std::filesystem::remove_all(dir_);
  }
  std::string dir_;
};

TEST_F(SpoolStop, RecipientsAfterTheStopAreWrittenWithoutPauses) {
  spool_set_stop_check(stop_check);
  testing::internal::CaptureStdout();
  spool_outgoing_sms_to(dir_.c_str(), "+1,+2,+3,+4", "bye", counting_pause);
  std::string out = testing::internal::GetCapturedStdout();
  EXPECT_EQ(pauses, 1);
  auto files = test_support::list_dir(dir_);
  ASSERT_EQ(files.size(), 4u) << out;
  for (size_t i = 0; i < files.size(); i++)
    EXPECT_EQ(test_support::read_file(dir_ + "/" + files[i]).substr(0, 4), "To: ") << files[i];
  EXPECT_EQ(test_support::count_occurrences(out, "Created: "), 4);
}

TEST_F(SpoolStop, WithoutACheckEveryRecipientIsFollowedByAPause) {
  testing::internal::CaptureStdout();
  spool_outgoing_sms_to(dir_.c_str(), "+1,+2,+3", "x", counting_pause);
  testing::internal::GetCapturedStdout();
  EXPECT_EQ(pauses, 3);
}

// The pause looks at the check while it waits, not only before: the stop
// signal may be taken by another thread and leave this one asleep.
TEST_F(SpoolStop, PauseEndsSoonAfterTheCheckTurns) {
  spool_set_stop_check([] { return ++checks >= 3; });
  auto start = std::chrono::steady_clock::now();
  spool_pause();
  auto took = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(checks, 3);
  EXPECT_LT(took, 2s);
}

TEST_F(SpoolStop, PauseDoesNotStartWhenAlreadyStopping) {
  spool_set_stop_check([] { return true; });
  auto start = std::chrono::steady_clock::now();
  spool_pause();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);
}

}  // namespace
