#include "alarm_dispatch.h"

#include <libubus.h>

#include <stdio.h>
#include <time.h>
#include <unistd.h>

#include "alarm_policy.h"
#include "alarm_sender.h"
#include "alarm_text.h"
#include "input_watch.h"

namespace {

const wrenlink_settings *alarm_settings;
alarm_policy policy;
uloop_timeout interval_timer;

// The wall-clock time of a moment on the monotonic clock, local.
void local_time_of(uint64_t changed_ms, struct tm *out) {
  uint64_t ago_ms = input_watch_now_ms() - changed_ms;
  time_t at = time(nullptr) - static_cast<time_t>(ago_ms / 1000);
  localtime_r(&at, out);
}

void send(const alarm_decision &d) {
  if (!d.send) return;
  struct tm when;
  local_time_of(d.changed_at, &when);
  char host[256];
  if (gethostname(host, sizeof host) != 0) host[0] = '\0';
  host[sizeof host - 1] = '\0';
  const alarm_text_vars vars = {host, nullptr};
  // Room for any host name: the text is cut to one SMS below.
  char text[ALARM_TEXT_SIZE + 512];
  const char *why = nullptr;
  if (alarm_text_expand(alarm_settings->alarm_text[d.value], &when, &vars, text, sizeof text, &why) < 0) {
    printf("Alarm not sent: %s\n", why);
    return;
  }
  if (alarm_text_cut(text) > 0) puts("Alarm text cut to fit one SMS (a longer host name since the settings were read)");
  printf("Alarm: input changed to %d\n", d.value);
  alarm_sender_send(ALARM_SLOT_INPUT, text);
}

// A change held back by alarm_interval: said at once, with when it goes out,
// so that a quiet log is not taken for a lost alarm.
void report_held(int value, uint64_t now) {
  int64_t due = alarm_policy_due(&policy, now);
  if (due < 0 || !policy.held) return;
  time_t at = time(nullptr) + static_cast<time_t>((due + 999) / 1000);
  struct tm when;
  localtime_r(&at, &when);
  char shown[32];
  strftime(shown, sizeof shown, "%Y-%m-%d %H:%M:%S", &when);
  printf("Alarm held: input changed to %d; sent at %s (alarm_interval %u s)\n", value, shown,
         alarm_settings->alarm_interval_s);
}

void arm(uint64_t now) {
  int64_t due = alarm_policy_due(&policy, now);
  if (due < 0)
    uloop_timeout_cancel(&interval_timer);
  else
    uloop_timeout_set(&interval_timer, static_cast<int>(due));
}

void interval_cb(uloop_timeout *) {
  uint64_t now = input_watch_now_ms();
  send(alarm_policy_expire(&policy, now));
  arm(now);
  fflush(stdout);
}

}  // namespace

void alarm_dispatch_init(const wrenlink_settings *settings) {
  alarm_settings = settings;
  alarm_policy_init(&policy, settings->alarm_on, settings->alarm_interval_s);
  interval_timer.cb = interval_cb;
}

void alarm_dispatch_reconfigure(const wrenlink_settings *settings) {
  if (!alarm_settings) {
    alarm_dispatch_init(settings);
    return;
  }
  alarm_settings = settings;
  alarm_policy_reconfigure(&policy, settings->alarm_on, settings->alarm_interval_s);
  if (settings->alarm_count == 0 && alarm_policy_drop_held(&policy))
    puts("Held alarm dropped: no alarm recipient is left");
  arm(input_watch_now_ms());
}

void alarm_dispatch_change(int value, uint64_t changed_ms) {
  if (!alarm_settings || alarm_settings->alarm_count == 0) return;
  uint64_t now = input_watch_now_ms();
  alarm_decision d = alarm_policy_change(&policy, value, changed_ms, now);
  send(d);
  arm(now);
  if (!d.send) report_held(value, now);
}

void alarm_dispatch_stop(void) {
  uloop_timeout_cancel(&interval_timer);
  alarm_sender_stop();
}
