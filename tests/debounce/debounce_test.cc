// Debounce against a fake clock: each row feeds the line's levels at given
// times, runs the one-shot timeout whenever it is due, and lists the settled
// changes (value and the time they settled).
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "debounce.h"

#include "case_name.h"

namespace {

struct seen {
  uint64_t at;
  int value;
};

struct settled {
  uint64_t at;
  int value;
  bool operator==(const settled &) const = default;
};

struct debounce_case {
  const char *name;
  uint32_t hold_ms;
  int start;
  std::vector<seen> levels;
  uint64_t until;  // clock runs to here after the last level
  std::vector<settled> expected;
};

// Runs the daemon's way: a level at its time, and the timeout fired exactly
// at its due time whenever that comes before the next level.
std::vector<settled> run(const debounce_case &c) {
  debounce d;
  debounce_init(&d, c.hold_ms, c.start);
  std::vector<settled> out;
  uint64_t now = 0;
  auto advance_to = [&](uint64_t t) {
    for (;;) {
      int64_t due = debounce_due(&d, now);
      if (due < 0 || now + static_cast<uint64_t>(due) > t) break;
      now += static_cast<uint64_t>(due);
      if (debounce_expire(&d, now)) out.push_back({now, d.settled});
    }
    now = t;
  };
  for (const seen &s : c.levels) {
    advance_to(s.at);
    if (debounce_seen(&d, s.value, now)) out.push_back({now, d.settled});
  }
  advance_to(c.until);
  return out;
}

const debounce_case cases[] = {
    {"a clean rise settles after the hold", 50, 0, {{100, 1}}, 1000, {{150, 1}}},
    {"a clean fall settles after the hold", 50, 1, {{100, 0}}, 1000, {{150, 0}}},
    {"a bounce settles once at its last level",
     50,
     0,
     {{100, 1}, {102, 0}, {104, 1}, {106, 0}, {108, 1}},
     1000,
     {{158, 1}}},
    {"a bounce that ends where it began changes nothing", 50, 0, {{100, 1}, {102, 0}, {104, 1}, {106, 0}}, 1000, {}},
    {"a pulse shorter than the hold is ignored", 50, 0, {{100, 1}, {149, 0}}, 1000, {}},
    {"a pulse exactly the hold long counts", 50, 0, {{100, 1}, {150, 0}}, 1000, {{150, 1}, {200, 0}}},
    {"repeated reads of the new level keep its start", 50, 0, {{100, 1}, {120, 1}, {140, 1}}, 1000, {{150, 1}}},
    {"repeated reads of the settled level change nothing", 50, 1, {{100, 1}, {200, 1}}, 1000, {}},
    {"hold 0 settles every change at once", 0, 0, {{100, 1}, {101, 0}, {102, 1}}, 1000, {{100, 1}, {101, 0}, {102, 1}}},
    {"the longest hold", 10000, 0, {{0, 1}, {9999, 1}}, 20000, {{10000, 1}}},
    {"two changes apart each settle", 50, 0, {{100, 1}, {300, 0}}, 1000, {{150, 1}, {350, 0}}},
};

class debounce_table : public ::testing::TestWithParam<debounce_case> {};

TEST_P(debounce_table, settles_as_listed) { EXPECT_EQ(run(GetParam()), GetParam().expected); }

INSTANTIATE_TEST_SUITE_P(rows, debounce_table, ::testing::ValuesIn(cases), test_support::case_name());

TEST(debounce, due_counts_down_to_the_end_of_the_hold) {
  debounce d;
  debounce_init(&d, 50, 0);
  EXPECT_EQ(debounce_due(&d, 0), -1);
  debounce_seen(&d, 1, 100);
  EXPECT_EQ(debounce_due(&d, 100), 50);
  EXPECT_EQ(debounce_due(&d, 130), 20);
  EXPECT_EQ(debounce_due(&d, 170), 0);
  // A timeout that fires early settles nothing and stays due.
  EXPECT_EQ(debounce_expire(&d, 140), 0);
  EXPECT_EQ(debounce_due(&d, 140), 10);
}

}  // namespace
