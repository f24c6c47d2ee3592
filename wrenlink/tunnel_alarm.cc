/*
 * Turns the up and down states of one tunnel into alarm decisions. A down first waits out the
 * grace time kept here; what outlasts it goes on to the alarm policy, which decides whether to
 * send it now. The caller waits for tunnel_alarm_due milliseconds, then calls tunnel_alarm_expire.
 */
#include "tunnel_alarm.h"

namespace {

bool grace_over(const tunnel_alarm *t, uint64_t now) { return t->grace_running && now >= t->down_at + t->grace_ms; }

tunnel_decision raise_down(tunnel_alarm *t, uint64_t now) {
  // The alarm is dated down_at, not the end of the grace: a tunnel lost at 10000 with a grace of
  // 30000 is raised at 40000 but dated 10000.
  t->grace_running = 0;
  t->alarmed_down = 1;
  return alarm_policy_change(&t->policy, 0, t->down_at, now);
}

}  // namespace

void tunnel_alarm_init(tunnel_alarm *t, uint32_t grace_s, uint32_t interval_s) {
  *t = {};
  t->grace_ms = static_cast<uint64_t>(grace_s) * 1000;
  alarm_policy_init(&t->policy, ALARM_ON_BOTH, interval_s);
}

void tunnel_alarm_reconfigure(tunnel_alarm *t, uint32_t grace_s, uint32_t interval_s) {
  t->grace_ms = static_cast<uint64_t>(grace_s) * 1000;
  alarm_policy_reconfigure(&t->policy, ALARM_ON_BOTH, interval_s);
}

tunnel_decision tunnel_alarm_state(tunnel_alarm *t, int up, uint64_t changed_at, uint64_t now) {
  up = up ? 1 : 0;
  // A repeated down must not restart the grace, so an unchanged state ends here.
  if (t->known && t->up == up) return {};
  t->known = 1;
  t->up = up;
  if (up) {
    t->seen_up = 1;
    if (t->grace_running) {
      t->grace_running = 0;
      return {};
    }
    if (!t->alarmed_down) return {};
    t->alarmed_down = 0;
    return alarm_policy_change(&t->policy, 1, changed_at, now);
  }
  if (!t->seen_up) return {};
  t->grace_running = 1;
  t->down_at = changed_at;
  // A grace of 0, or a down reported late, is raised without a timeout.
  if (grace_over(t, now)) return raise_down(t, now);
  return {};
}

int64_t tunnel_alarm_due(const tunnel_alarm *t, uint64_t now) {
  int64_t due = alarm_policy_due(&t->policy, now);
  if (t->grace_running) {
    uint64_t end = t->down_at + t->grace_ms;
    int64_t grace = end > now ? static_cast<int64_t>(end - now) : 0;
    if (due < 0 || grace < due) due = grace;
  }
  return due;
}

tunnel_decision tunnel_alarm_expire(tunnel_alarm *t, uint64_t now) {
  if (grace_over(t, now)) {
    tunnel_decision d = raise_down(t, now);
    if (d.send) return d;
  }
  return alarm_policy_expire(&t->policy, now);
}
