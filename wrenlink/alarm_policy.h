// When an input change raises an alarm message. Pure: settled changes and
// the end of a one-shot timeout come in with the monotonic clock (ms); the
// answer says whether to send now, which value, and the time of its change.
//
// A change to a value that `on` selects is sent at once when no alarm went
// out in the last interval; otherwise it is held, a later held change
// replacing an earlier one, and sent when the interval ends, unless `on` is
// both and its value equals that of the last alarm sent (for the recipient
// nothing changed). The value read at start-up raises no alarm.
#pragma once

#include <stdint.h>

enum alarm_on {
  ALARM_ON_0 = 0,
  ALARM_ON_1 = 1,
  ALARM_ON_BOTH = 2,
};

struct alarm_policy {
  int on;                // alarm_on
  uint64_t interval_ms;  // least time between two alarms; 0 sends every change
  int any_sent;
  uint64_t last_sent_at;  // when the last alarm went out
  int last_sent_value;
  int held;  // a change waits for the interval to end
  int held_value;
  uint64_t held_changed_at;
  int held_due_fixed;  // a reload fixed when the held change goes out
  uint64_t held_due_at;
};

struct alarm_decision {
  int send;             // 1: send an alarm now
  int value;            // its value
  uint64_t changed_at;  // when the input took it (for %t)
};

void alarm_policy_init(alarm_policy *p, int on, uint32_t interval_s);

// A settled change of the input to `value`, which happened at `changed_at`,
// reported at `now`.
alarm_decision alarm_policy_change(alarm_policy *p, int value, uint64_t changed_at, uint64_t now);

// Milliseconds from `now` until the held change is due (0 when overdue), or
// -1 when none is held.
int64_t alarm_policy_due(const alarm_policy *p, uint64_t now);

// New settings (a reload): a held change keeps the time it was due at; the
// new interval counts from the next alarm on.
void alarm_policy_reconfigure(alarm_policy *p, int on, uint32_t interval_s);

// Forgets a held change; 1 when there was one.
int alarm_policy_drop_held(alarm_policy *p);

// The one-shot timeout of alarm_policy_due has ended.
alarm_decision alarm_policy_expire(alarm_policy *p, uint64_t now);
