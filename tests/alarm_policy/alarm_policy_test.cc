// The alarm policy against a fake clock: each row is a series of settled
// input changes; the clock runs between them, firing the one-shot timeout
// exactly when it is due, and the row lists every alarm sent (when, which
// value, and the time of the change it reports).
#include <gtest/gtest.h>

#include <cctype>
#include <string>
#include <vector>

#include "alarm_policy.h"

#include "case_name.h"

namespace {

constexpr uint64_t S = 1000;  // one second of the fake clock (ms)

// A row lists its changes in ascending order of at, because the replay sets the clock to each one
// in turn and an earlier time would move it backwards.
struct change {
  uint64_t at;
  int value;
};

// The defaulted comparison covers all three fields, so an alarm with the right value but the wrong
// sending time or change time still fails its row.
struct alarm {
  uint64_t sent_at;
  int value;
  uint64_t changed_at;
  bool operator==(const alarm &) const = default;
};

// GoogleTest picks this up to print the alarms of a failed row in readable form.
std::ostream &operator<<(std::ostream &os, const alarm &a) {
  return os << "{sent " << a.sent_at << " value " << a.value << " changed " << a.changed_at << "}";
}

// The interval is in seconds, as alarm_policy_init takes it, while the times in changes and
// expected are in milliseconds, hence the factor S in the rows.
struct policy_case {
  const char *name;
  int on;
  uint32_t interval_s;
  std::vector<change> changes;
  std::vector<alarm> expected;
};

// Replays one row and collects alarms from both sources: a change that is sent at once and a held
// change that goes out on the timeout. With on 1, interval 60 and changes at 10 s (1), 20 s (0)
// and 30 s (1), the first comes from alarm_policy_change at 10 s, the second from
// alarm_policy_expire at 70 s with changed_at 30 s.
std::vector<alarm> run(const policy_case &c) {
  alarm_policy p;
  alarm_policy_init(&p, c.on, c.interval_s);
  std::vector<alarm> out;
  uint64_t now = 0;
  auto advance_to = [&](uint64_t t) {
    for (;;) {
      int64_t due = alarm_policy_due(&p, now);
      // The due time is relative to now, and negative means no timeout is wanted. That test has to
      // come before the cast, since -1 as unsigned would wrap the sum to now - 1 and look due. A
      // timeout due exactly at t still fires, ahead of a change at t.
      if (due < 0 || now + static_cast<uint64_t>(due) > t) break;
      now += static_cast<uint64_t>(due);
      alarm_decision d = alarm_policy_expire(&p, now);
      if (d.send) out.push_back({now, d.value, d.changed_at});
    }
    now = t;
  };
  for (const change &ch : c.changes) {
    advance_to(ch.at);
    // The time of the change and the current time are separate arguments; here they are equal,
    // because advance_to has just set now to ch.at.
    alarm_decision d = alarm_policy_change(&p, ch.value, ch.at, now);
    if (d.send) out.push_back({now, d.value, d.changed_at});
  }
  // Runs far past the last change of the rows (200 s) plus the 60 s interval, so a held alarm
  // still goes out and an unwanted late one shows up as an extra entry.
  advance_to(100000 * S);
  return out;
}

// Two rules are easy to confuse. With on both, a return to the value last sent cancels the held
// change; with on 1, a later fall leaves the held rise in place, to be sent with the time of that
// rise.
const policy_case cases[] = {
    // The four examples of the settings' description.
    {"on 1: rise sent, fall, rise outside the interval sent at once",
     ALARM_ON_1,
     60,
     {{10 * S, 1}, {20 * S, 0}, {80 * S, 1}},
     {{10 * S, 1, 10 * S}, {80 * S, 1, 80 * S}}},
    {"on 1: rise sent, fall and rise inside, the rise sent when the interval ends",
     ALARM_ON_1,
     60,
     {{10 * S, 1}, {20 * S, 0}, {30 * S, 1}},
     {{10 * S, 1, 10 * S}, {70 * S, 1, 30 * S}}},
    {"on both: 1 sent, 0 and 1 inside, nothing more",
     ALARM_ON_BOTH,
     60,
     {{10 * S, 1}, {20 * S, 0}, {30 * S, 1}},
     {{10 * S, 1, 10 * S}}},
    {"on both: 1 sent, 0 inside, 0 sent when the interval ends",
     ALARM_ON_BOTH,
     60,
     {{10 * S, 1}, {20 * S, 0}},
     {{10 * S, 1, 10 * S}, {70 * S, 0, 20 * S}}},

    // Which values raise an alarm.
    {"on 1: a fall alone raises nothing", ALARM_ON_1, 60, {{10 * S, 0}}, {}},
    {"on 0: a fall is sent, a rise is not", ALARM_ON_0, 60, {{10 * S, 1}, {20 * S, 0}}, {{20 * S, 0, 20 * S}}},
    {"on 0: fall sent, rise and fall inside, the fall sent at the end",
     ALARM_ON_0,
     60,
     {{10 * S, 0}, {20 * S, 1}, {30 * S, 0}},
     {{10 * S, 0, 10 * S}, {70 * S, 0, 30 * S}}},
    {"on both: each change apart is sent",
     ALARM_ON_BOTH,
     60,
     {{10 * S, 1}, {100 * S, 0}, {200 * S, 1}},
     {{10 * S, 1, 10 * S}, {100 * S, 0, 100 * S}, {200 * S, 1, 200 * S}}},

    // Interval 0 sends every change at once.
    {"interval 0, on both: every change",
     ALARM_ON_BOTH,
     0,
     {{10 * S, 1}, {10 * S + 1, 0}, {10 * S + 2, 1}},
     {{10 * S, 1, 10 * S}, {10 * S + 1, 0, 10 * S + 1}, {10 * S + 2, 1, 10 * S + 2}}},
    {"interval 0, on 1: every rise",
     ALARM_ON_1,
     0,
     {{10 * S, 1}, {10 * S + 1, 0}, {10 * S + 2, 1}},
     {{10 * S, 1, 10 * S}, {10 * S + 2, 1, 10 * S + 2}}},

    // The edges of the interval.
    {"a change exactly when the interval ends is sent at once",
     ALARM_ON_BOTH,
     60,
     {{10 * S, 1}, {70 * S, 0}},
     {{10 * S, 1, 10 * S}, {70 * S, 0, 70 * S}}},
    {"a change a millisecond before the end is held to the end",
     ALARM_ON_BOTH,
     60,
     {{10 * S, 1}, {70 * S - 1, 0}},
     {{10 * S, 1, 10 * S}, {70 * S, 0, 70 * S - 1}}},
    {"the interval runs from the held alarm's sending",
     ALARM_ON_BOTH,
     60,
     {{10 * S, 1}, {20 * S, 0}, {100 * S, 1}, {185 * S, 0}},
     {{10 * S, 1, 10 * S}, {70 * S, 0, 20 * S}, {130 * S, 1, 100 * S}, {190 * S, 0, 185 * S}}},

    // Holding and coalescing.
    {"a change and its return inside the interval: nothing (on both)",
     ALARM_ON_BOTH,
     60,
     {{10 * S, 0}, {20 * S, 1}, {21 * S, 0}},
     {{10 * S, 0, 10 * S}}},
    {"three changes inside the interval: one alarm after it, the current value",
     ALARM_ON_BOTH,
     60,
     {{10 * S, 1}, {20 * S, 0}, {30 * S, 1}, {40 * S, 0}},
     {{10 * S, 1, 10 * S}, {70 * S, 0, 40 * S}}},
    {"on 1: a held rise stays held through a later fall",
     ALARM_ON_1,
     60,
     {{10 * S, 1}, {20 * S, 0}, {30 * S, 1}, {40 * S, 0}},
     {{10 * S, 1, 10 * S}, {70 * S, 1, 30 * S}}},
    {"a dropped held change leaves the interval where it was",
     ALARM_ON_BOTH,
     60,
     {{10 * S, 1}, {20 * S, 0}, {30 * S, 1}, {75 * S, 0}},
     {{10 * S, 1, 10 * S}, {75 * S, 0, 75 * S}}},
};

class alarm_policy_table : public ::testing::TestWithParam<policy_case> {};

// The whole list is compared, so a missing, extra or reordered alarm fails as well as a wrong one.
TEST_P(alarm_policy_table, sends_as_listed) { EXPECT_EQ(run(GetParam()), GetParam().expected); }

INSTANTIATE_TEST_SUITE_P(rows, alarm_policy_table, ::testing::ValuesIn(cases), test_support::case_name());

TEST(alarm_policy, due_only_while_a_change_is_held) {
  alarm_policy p;
  alarm_policy_init(&p, ALARM_ON_BOTH, 60);
  EXPECT_EQ(alarm_policy_due(&p, 0), -1);
  EXPECT_TRUE(alarm_policy_change(&p, 1, 5 * S, 5 * S).send);
  EXPECT_EQ(alarm_policy_due(&p, 5 * S), -1);
  EXPECT_FALSE(alarm_policy_change(&p, 0, 6 * S, 6 * S).send);
  // The alarm sent at 5 s holds further ones until 65 s, so 59 s remain at 6 s, and 5 s remain at
  // 60 s below.
  EXPECT_EQ(alarm_policy_due(&p, 6 * S), static_cast<int64_t>(59 * S));
  // An early timeout sends nothing and keeps the change held.
  EXPECT_FALSE(alarm_policy_expire(&p, 60 * S).send);
  EXPECT_EQ(alarm_policy_due(&p, 60 * S), static_cast<int64_t>(5 * S));
}

}  // namespace

namespace {

// A reload: the held change keeps its time; the new interval counts after.
TEST(alarm_policy_reload, a_held_change_keeps_its_time_and_the_new_interval_follows) {
  // No interval, one shorter and one longer than the original 60 s: none may move the change
  // already held.
  for (uint32_t new_interval : {0u, 10u, 600u}) {
    SCOPED_TRACE(new_interval);
    alarm_policy p;
    alarm_policy_init(&p, ALARM_ON_BOTH, 60);
    EXPECT_TRUE(alarm_policy_change(&p, 1, 0, 0).send);
    EXPECT_FALSE(alarm_policy_change(&p, 0, 5 * S, 5 * S).send);
    alarm_policy_reconfigure(&p, ALARM_ON_BOTH, new_interval);
    // Still counted from the alarm sent at 0 with the old interval: 60 s less 10 s, even where the
    // new interval of 0 or 10 s would already be over.
    EXPECT_EQ(alarm_policy_due(&p, 10 * S), static_cast<int64_t>(50 * S));
    EXPECT_FALSE(alarm_policy_expire(&p, 59 * S).send);
    alarm_decision d = alarm_policy_expire(&p, 60 * S);
    EXPECT_TRUE(d.send);
    EXPECT_EQ(d.value, 0);
    EXPECT_EQ(d.changed_at, 5 * S);
    // The next change is judged by the new interval.
    bool at_once = alarm_policy_change(&p, 1, 60 * S + new_interval * S, 60 * S + new_interval * S).send;
    // The new interval starts at the held alarm's sending at 60 s, so with 600 s this change comes
    // at 660 s, the first moment at which it may go out directly.
    EXPECT_TRUE(at_once);
  }
  alarm_policy p;
  alarm_policy_init(&p, ALARM_ON_BOTH, 60);
  alarm_policy_change(&p, 1, 0, 0);
  alarm_policy_change(&p, 0, S, S);
  // The return value tells whether a change was held: 1 for the one from 1 s, then 0 once it is
  // gone, and no timeout remains due.
  EXPECT_EQ(alarm_policy_drop_held(&p), 1);
  EXPECT_EQ(alarm_policy_due(&p, 2 * S), -1);
  EXPECT_EQ(alarm_policy_drop_held(&p), 0);
}

}  // namespace
