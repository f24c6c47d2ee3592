// Tunnel alarms against a fake clock: each row is a series of states of one
// connection; the clock runs between them, firing the one-shot timeout
// exactly when it is due, and the row lists every alarm raised (when, down
// or up, and the time of the change it reports).
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "case_name.h"
#include "tunnel_alarm.h"

namespace {

constexpr uint64_t S = 1000;

struct state {
  uint64_t at;
  int up;
};

struct raised {
  uint64_t at;
  int up;
  uint64_t changed_at;
  bool operator==(const raised &) const = default;
};

std::ostream &operator<<(std::ostream &os, const raised &r) {
  return os << "{at " << r.at << (r.up ? " up" : " down") << " changed " << r.changed_at << "}";
}

struct tunnel_case {
  const char *name;
  uint32_t grace_s;
  uint32_t interval_s;
  std::vector<state> states;
  std::vector<raised> expected;
};

std::vector<raised> run(const tunnel_case &c) {
  tunnel_alarm t;
  tunnel_alarm_init(&t, c.grace_s, c.interval_s);
  std::vector<raised> out;
  uint64_t now = 0;
  auto advance_to = [&](uint64_t until) {
    for (;;) {
      int64_t due = tunnel_alarm_due(&t, now);
      if (due < 0 || now + static_cast<uint64_t>(due) > until) break;
      now += static_cast<uint64_t>(due);
      tunnel_decision d = tunnel_alarm_expire(&t, now);
      if (d.send) out.push_back({now, d.value, d.changed_at});
    }
    now = until;
  };
  for (const state &s : c.states) {
    advance_to(s.at);
    tunnel_decision d = tunnel_alarm_state(&t, s.up, s.at, now);
    if (d.send) out.push_back({now, d.value, d.changed_at});
  }
  advance_to(now + 3600 * S);
  return out;
}

class tunnel_alarm_table : public ::testing::TestWithParam<tunnel_case> {};

TEST_P(tunnel_alarm_table, raises_as_listed) { EXPECT_EQ(run(GetParam()), GetParam().expected); }

const tunnel_case CASES[] = {
    {"down_past_the_grace_then_up",
     30,
     60,
     {{0, 1}, {100 * S, 0}, {200 * S, 1}},
     {{130 * S, 0, 100 * S}, {200 * S, 1, 200 * S}}},
    {"an_up_within_the_grace_cancels", 30, 60, {{0, 1}, {100 * S, 0}, {110 * S, 1}}, {}},
    {"a_restart_of_the_ike_daemon_is_absorbed", 30, 60, {{0, 1}, {50 * S, 0}, {50 * S + 500, 0}, {58 * S, 1}}, {}},
    {"never_up_raises_nothing", 30, 60, {{0, 0}, {500 * S, 0}}, {}},
    {"a_repeated_state_changes_nothing",
     30,
     60,
     {{0, 1}, {10 * S, 1}, {100 * S, 0}, {120 * S, 0}},
     {{130 * S, 0, 100 * S}}},
    {"no_grace", 0, 0, {{0, 1}, {5 * S, 0}, {6 * S, 1}}, {{5 * S, 0, 5 * S}, {6 * S, 1, 6 * S}}},
    // Flapping inside the interval: held back, the state at its end sent.
    {"flapping_ends_up_sends_the_up",
     10,
     60,
     {{0, 1}, {100 * S, 0}, {120 * S, 1}, {130 * S, 0}, {145 * S, 1}},
     {{110 * S, 0, 100 * S}, {170 * S, 1, 145 * S}}},
    {"flapping_ends_down_sends_nothing_more",
     10,
     60,
     {{0, 1}, {100 * S, 0}, {120 * S, 1}, {130 * S, 0}},
     {{110 * S, 0, 100 * S}}},
    {"an_up_alarm_only_after_a_down_alarm", 30, 60, {{0, 1}, {100 * S, 0}, {105 * S, 1}, {400 * S, 1}}, {}},
};

INSTANTIATE_TEST_SUITE_P(rows, tunnel_alarm_table, ::testing::ValuesIn(CASES), test_support::case_name());

TEST(tunnel_alarm_reload, a_running_grace_keeps_its_time) {
  tunnel_alarm t;
  tunnel_alarm_init(&t, 30, 60);
  tunnel_alarm_state(&t, 1, 0, 0);
  tunnel_alarm_state(&t, 0, 10 * S, 10 * S);
  tunnel_alarm_reconfigure(&t, 5, 60);
  // The new grace counts from the same down.
  EXPECT_EQ(tunnel_alarm_due(&t, 12 * S), static_cast<int64_t>(3 * S));
  tunnel_decision d = tunnel_alarm_expire(&t, 15 * S);
  EXPECT_TRUE(d.send);
  EXPECT_EQ(d.value, 0);
}

}  // namespace
