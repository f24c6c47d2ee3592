// Spool file names with the wall clock past 19 January 2038 (2^31 seconds
// after the epoch, where a 32-bit time_t ends) and past 2^32 seconds. Matters
// on 32-bit targets: their time_t is 64-bit only when built so, and
// milliseconds must be computed in 64 bits. This program stands in for the C
// library's gettimeofday with a clock it sets.
#include <sys/time.h>
#include <time.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <regex>
#include <string>
#include <vector>

#include "spooler.h"
#include "stdout_capture.h"

namespace fs = std::filesystem;

namespace {

bool fake_set = false;
struct timeval fake_now;

}  // namespace

// Declared by <sys/time.h>, which on 32-bit targets with a 64-bit time_t names
// the 64-bit entry point: this definition takes that name too.
extern "C" int gettimeofday(struct timeval *__restrict tv, void *__restrict) __THROW {
  if (fake_set) {
    *tv = fake_now;
    return 0;
  }
  struct timespec ts;
  clock_gettime(CLOCK_REALTIME, &ts);
  tv->tv_sec = ts.tv_sec;
  tv->tv_usec = ts.tv_nsec / 1000;
  return 0;
}

namespace {

void no_pause() {}

struct clock_case {
  const char *name;
  long long seconds;
  long usec;
  unsigned long long want_ms;
};

const clock_case CASES[] = {
    {"last second of 32-bit time", 2147483647LL, 999999, 2147483647999ULL},
    {"19 January 2038 03:14:08", 2147483648LL, 0, 2147483648000ULL},
    {"29 February 2040 12:00:00.123", 2214129600LL, 123456, 2214129600123ULL},
    {"past 2^32 seconds (year 2106)", 4294967296LL, 999000, 4294967296999ULL},
};

TEST(SpoolerPast2038, FileNamesCarryTheMilliseconds) {
  static_assert(sizeof(time_t) == 8, "built with a 64-bit time_t, as the router is");
  for (const auto &c : CASES) {
    SCOPED_TRACE(c.name);
    fake_now.tv_sec = static_cast<time_t>(c.seconds);
    fake_now.tv_usec = static_cast<suseconds_t>(c.usec);
    fake_set = true;
    EXPECT_EQ(now_ms(), c.want_ms);

    fs::path dir = fs::temp_directory_path() / ("wl_y2038_" + std::to_string(getpid()));
    fs::remove_all(dir);
    fs::create_directories(dir);
    std::string out = capture_stdout(
        [&] { spool_outgoing_sms_to(dir.c_str(), "+4915112345678", "DO Value 1 Set Successfully", no_pause); });
    fake_set = false;

    std::vector<std::string> names;
    for (const auto &e : fs::directory_iterator(dir)) names.push_back(e.path().filename());
    fs::remove_all(dir);
    ASSERT_EQ(names.size(), 1u);
    std::smatch m;
    static const std::regex pattern(R"(sms_([0-9]+)_0_([0-9]{1,3})\.txt)");
    ASSERT_TRUE(std::regex_match(names[0], m, pattern)) << names[0];
    EXPECT_EQ(m[1].str(), std::to_string(c.want_ms)) << names[0];
    EXPECT_NE(out.find("Created: " + (dir / names[0]).string()), std::string::npos) << out;
  }
}

}  // namespace
