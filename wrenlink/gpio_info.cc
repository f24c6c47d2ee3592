#include "gpio_info.h"

#include <stdint.h>
#include <stdio.h>
#include <time.h>

#include "dio_lines.h"
#include "line_history.h"
#include "output_toggle.h"
#include "settings_state.h"
#include "tunnel_watch.h"
#include "timer_service.h"

#ifndef WRENLINK_VERSION
#define WRENLINK_VERSION "unknown"
#endif

namespace {

blob_buf info_buf;
uint32_t pending_s[TIMER_POLL_MAX];
// The settings' defaults, for a daemon without a settings file.
wrenlink_settings defaults;
bool defaults_made;

uint32_t seconds_between(uint64_t from_ms, uint64_t to_ms) {
  return to_ms > from_ms ? static_cast<uint32_t>((to_ms - from_ms) / 1000u) : 0;
}

void add_utc(const char *name, int64_t utc_s) {
  char text[21];
  gpio_info_utc_text(utc_s, text);
  blobmsg_add_string(&info_buf, name, text);
}

// One line: where it is, its value and its last change.
void add_line(const char *name, gpiod_line *line, unsigned setup_offset, line_which which, int value, uint64_t now_ms) {
  void *table = blobmsg_open_table(&info_buf, name);
  blobmsg_add_u32(&info_buf, "offset", line ? gpiod_line_offset(line) : setup_offset);
  const char *line_name = line ? gpiod_line_name(line) : nullptr;
  if (line_name && *line_name) blobmsg_add_string(&info_buf, "name", line_name);
  // Both lines are requested active-low, whichever the chip.
  blobmsg_add_u8(&info_buf, "active_low", 1);
  blobmsg_add_u32(&info_buf, "value", static_cast<uint32_t>(value));
  line_change change = line_history_get(which);
  add_utc("changed", change.at.utc_s);
  blobmsg_add_u32(&info_buf, "since", seconds_between(change.at.mono_ms, now_ms));
  blobmsg_add_u32(&info_buf, "changes", change.changes);
  if (which == LINE_OUTPUT) blobmsg_add_string(&info_buf, "cause", dio_cause_name(change.cause));
  blobmsg_close_table(&info_buf, table);
}

const char *sms_mode(const wrenlink_settings *s, bool with_file) {
  if (!with_file) return "open";
  switch (s->commands) {
    case SETTINGS_COMMANDS_OFF:
      return "off";
    case SETTINGS_COMMANDS_OPEN:
      return "open";
    case SETTINGS_COMMANDS_LISTED:
      break;
  }
  return "senders";
}

const char *alarm_on_text(int on) { return on == 0 ? "0" : on == 1 ? "1" : "both"; }

// The watched tunnels by name: under "all", those the tunnel service listed.
void add_alarm_ipsec(const wrenlink_settings *s) {
  void *list = blobmsg_open_array(&info_buf, "ipsec");
  const char *names[SETTINGS_IPSEC_MAX];
  size_t n = tunnel_watch_names(names, SETTINGS_IPSEC_MAX);
  for (size_t i = 0; i < n && i < SETTINGS_IPSEC_MAX; i++) blobmsg_add_string(&info_buf, nullptr, names[i]);
  blobmsg_close_array(&info_buf, list);
  blobmsg_add_u32(&info_buf, "ipsec_grace", s->ipsec_grace_s);
}

void add_alarm(const wrenlink_settings *s) {
  void *table = blobmsg_open_table(&info_buf, "alarm");
  blobmsg_add_u32(&info_buf, "recipients", static_cast<uint32_t>(s->alarm_count));
  blobmsg_add_string(&info_buf, "on", alarm_on_text(s->alarm_on));
  blobmsg_add_u32(&info_buf, "interval", s->alarm_interval_s);
  blobmsg_add_u32(&info_buf, "debounce", s->debounce_ms);
  add_alarm_ipsec(s);
  blobmsg_close_table(&info_buf, table);
}

void add_settings(const settings_state *state) {
  void *table = blobmsg_open_table(&info_buf, "settings");
  blobmsg_add_string(&info_buf, "file", state->file);
  add_utc("loaded", state->loaded_utc_s);
  blobmsg_add_u8(&info_buf, "reload_refused", state->reload_refused ? 1 : 0);
  if (state->reload_refused) blobmsg_add_string(&info_buf, "reason", state->reason);
  blobmsg_close_table(&info_buf, table);
}

}  // namespace

void gpio_info_utc_text(int64_t utc_s, char out[21]) {
  time_t t = static_cast<time_t>(utc_s);
  struct tm tm;
  if (!gmtime_r(&t, &tm) || strftime(out, 21, "%Y-%m-%dT%H:%M:%SZ", &tm) == 0)
    snprintf(out, 21, "1970-01-01T00:00:00Z");
}

int handle_gpio_info(struct ubus_context *ctx, struct ubus_object *, struct ubus_request_data *req, const char *,
                     struct blob_attr *) {
  if (blob_buf_init(&info_buf, 0) < 0) {
    puts("GPIO UBUS: blob_buf_init failed");
    fflush(stdout);
    return UBUS_STATUS_NO_MEMORY;
  }
  const settings_state *state = settings_state_get();
  const wrenlink_settings *s = state->current;
  if (!s) {
    if (!defaults_made) settings_clear(&defaults);
    defaults_made = true;
    s = &defaults;
  }
  uint64_t now_ms = wl_moment_now().mono_ms;
  int di = dio_cache.di_value.load(std::memory_order_relaxed);
  int do_value = dio_cache.do_value.load(std::memory_order_relaxed);

  blobmsg_add_u32(&info_buf, "DI_value", static_cast<uint32_t>(di));
  blobmsg_add_u32(&info_buf, "DO_value", static_cast<uint32_t>(do_value));
  blobmsg_add_string(&info_buf, "chip", dio_setup.chip_path);
  add_line("input", dio_lines.di_line.load(std::memory_order_acquire), dio_setup.input_offset, LINE_INPUT, di, now_ms);
  add_line("output", dio_lines.do_line.load(std::memory_order_acquire), dio_setup.output_offset, LINE_OUTPUT, do_value,
           now_ms);

  size_t pending = toggles_pending(pending_s, TIMER_POLL_MAX);
  void *list = blobmsg_open_array(&info_buf, "pending");
  for (size_t i = 0; i < pending && i < TIMER_POLL_MAX; i++) blobmsg_add_u32(&info_buf, nullptr, pending_s[i]);
  blobmsg_close_array(&info_buf, list);
  if (pending > 0) blobmsg_add_u32(&info_buf, "revert_in", pending_s[0]);

  blobmsg_add_string(&info_buf, "sms", sms_mode(s, state->current != nullptr));
  blobmsg_add_u8(&info_buf, "events", state->events_on ? 1 : 0);
  add_alarm(s);
  add_settings(state);

  blobmsg_add_string(&info_buf, "version", WRENLINK_VERSION);
  wl_moment started = line_history_started();
  add_utc("started", started.utc_s);
  blobmsg_add_u32(&info_buf, "uptime", seconds_between(started.mono_ms, now_ms));

  ubus_send_reply(ctx, req, info_buf.head);
  blob_buf_free(&info_buf);
  puts("GPIO UBUS: info request completed");
  fflush(stdout);
  return 0;
}
