// Runs inside a private mount namespace whose spool directory is fresh and
// empty (tests/support/in_namespace.sh).
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <regex>
#include <string>
#include <vector>

#include "spooler.h"
#include "stdout_capture.h"

namespace fs = std::filesystem;

namespace {

// CLOCK_MONOTONIC is not stepped when the wall clock is set, so the difference of two readings is
// a true elapsed time.
double monotonic_seconds() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return ts.tv_sec + ts.tv_nsec / 1e9;
}

void no_pause() {}

// Collects the first number field of each matching line, in printed order. verb goes into the
// pattern unescaped, so it must hold no regex metacharacters.
std::vector<unsigned long long> spool_times(const std::string &out, const char *verb) {
  std::regex line(std::string(verb) + R"(: /var/spool/sms/outgoing/sms_([0-9]+)_[0-9]+_[0-9]+\.txt)");
  std::vector<unsigned long long> times;
  for (std::sregex_iterator it(out.begin(), out.end(), line), end; it != end; ++it)
    times.push_back(std::stoull((*it)[1]));
  return times;
}

// Each test starts from an empty directory, even after one that removed it or left files there.
class FixedSpoolDir : public testing::Test {
 protected:
  void SetUp() override {
    fs::remove_all(SPOOL_DIR);
    fs::create_directories(SPOOL_DIR);
  }
};

// The real pause, measured once: two recipients take at least four seconds
// and their time fields lie at least 2000 apart.
TEST_F(FixedSpoolDir, WritesThereAndPausesTwoSecondsPerRecipient) {
  double start = monotonic_seconds();
  std::string out = capture_stdout([] { send_sms_reply("+100, +200", "DIO STATUS DO: 0, DI: 1"); });
  double elapsed = monotonic_seconds() - start;

  EXPECT_GE(elapsed, 4.0);
  EXPECT_LT(elapsed, 60.0);
  std::vector<unsigned long long> times = spool_times(out, "Created");
  ASSERT_EQ(times.size(), 2u) << out;
  // The time fields count milliseconds, so 2000 is the two-second pause between the first name and
  // the second.
  EXPECT_GE(times[1], times[0] + 2000);

  std::vector<std::string> names;
  for (const auto &e : fs::directory_iterator(SPOOL_DIR)) names.push_back(e.path().filename());
  EXPECT_EQ(names.size(), 2u);
}

TEST_F(FixedSpoolDir, MissingDirectoryReportsTheFixedPath) {
  // fs::remove deletes only an empty directory, which is what SetUp leaves.
  fs::remove(SPOOL_DIR);
  std::string out = capture_stdout([] { spool_outgoing_sms_to(SPOOL_DIR, "+100", "x", no_pause); });
  // Exactly one error line must name the fixed path.
  EXPECT_EQ(spool_times(out, "Error creating file").size(), 1u) << out;
  EXPECT_EQ(out.find("Created"), std::string::npos) << out;
}

}  // namespace
