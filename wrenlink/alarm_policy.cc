#include "alarm_policy.h"

namespace {

bool selected(const alarm_policy *p, int value) { return p->on == ALARM_ON_BOTH || p->on == value; }

bool interval_open(const alarm_policy *p, uint64_t now) {
  return p->any_sent && now < p->last_sent_at + p->interval_ms;
}

alarm_decision sent(alarm_policy *p, int value, uint64_t changed_at, uint64_t now) {
  p->any_sent = 1;
  p->last_sent_at = now;
  p->last_sent_value = value;
  p->held = 0;
  p->held_due_fixed = 0;
  return {1, value, changed_at};
}

}  // namespace

void alarm_policy_init(alarm_policy *p, int on, uint32_t interval_s) {
  *p = {};
  p->on = on;
  p->interval_ms = static_cast<uint64_t>(interval_s) * 1000;
}

alarm_decision alarm_policy_change(alarm_policy *p, int value, uint64_t changed_at, uint64_t now) {
  value = value ? 1 : 0;
  if (!selected(p, value)) return {};
  if (!interval_open(p, now)) return sent(p, value, changed_at, now);
  p->held = 1;
  p->held_value = value;
  p->held_changed_at = changed_at;
  return {};
}

void alarm_policy_reconfigure(alarm_policy *p, int on, uint32_t interval_s) {
  if (p->held && !p->held_due_fixed) {
    p->held_due_fixed = 1;
    p->held_due_at = p->last_sent_at + p->interval_ms;
  }
  p->on = on;
  p->interval_ms = static_cast<uint64_t>(interval_s) * 1000;
}

int alarm_policy_drop_held(alarm_policy *p) {
  int was = p->held;
  p->held = 0;
  p->held_due_fixed = 0;
  return was;
}

int64_t alarm_policy_due(const alarm_policy *p, uint64_t now) {
  if (!p->held) return -1;
  uint64_t end = p->held_due_fixed ? p->held_due_at : p->last_sent_at + p->interval_ms;
  return end > now ? static_cast<int64_t>(end - now) : 0;
}

alarm_decision alarm_policy_expire(alarm_policy *p, uint64_t now) {
  if (!p->held || (p->held_due_fixed ? now < p->held_due_at : interval_open(p, now))) return {};
  p->held = 0;
  p->held_due_fixed = 0;
  if (p->on == ALARM_ON_BOTH && p->held_value == p->last_sent_value) return {};
  return sent(p, p->held_value, p->held_changed_at, now);
}
