#include "gpio_state.h"

#include <libubus.h>

#include <string.h>

namespace {

bool is_bit(blob_attr *a) { return a && blobmsg_cast_s64(a) >= 0 && blobmsg_cast_s64(a) <= 1; }

int bit(blob_attr *a) { return static_cast<int>(blobmsg_cast_s64(a)); }

bool is_count(blob_attr *a) { return a && blobmsg_cast_s64(a) >= 0; }

uint32_t count(blob_attr *a) {
  int64_t v = blobmsg_cast_s64(a);
  return v > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(v);
}

// "sms", "timer", "bus"; anything else (and "start") counts as the start.
gpio_cause cause_of(blob_attr *a) {
  const char *s = a ? blobmsg_get_string(a) : nullptr;
  if (!s) return CAUSE_START;
  if (!strcmp(s, "sms")) return CAUSE_SMS;
  if (!strcmp(s, "timer")) return CAUSE_TIMER;
  if (!strcmp(s, "bus")) return CAUSE_BUS;
  return CAUSE_START;
}

int64_t revert_at(blob_attr *revert_in, int64_t now_ms) {
  if (!revert_in) return 0;
  int64_t s = blobmsg_cast_s64(revert_in);
  if (s <= 0) return 0;
  return now_ms + s * 1000;
}

enum { EV_VALUE, EV_PREVIOUS, EV_CAUSE, __EV_MAX };
const blobmsg_policy event_policy[__EV_MAX] = {
    {"value", BLOBMSG_CAST_INT64},
    {"previous", BLOBMSG_CAST_INT64},
    {"cause", BLOBMSG_TYPE_STRING},
};

enum { LINE_VALUE, LINE_CHANGES, LINE_CAUSE, __LINE_MAX };
const blobmsg_policy line_policy[__LINE_MAX] = {
    {"value", BLOBMSG_CAST_INT64},
    {"changes", BLOBMSG_CAST_INT64},
    {"cause", BLOBMSG_TYPE_STRING},
};

enum { INFO_INPUT, INFO_OUTPUT, INFO_REVERT_IN, INFO_EVENTS, INFO_UPTIME, __INFO_MAX };
const blobmsg_policy info_policy[__INFO_MAX] = {
    {"input", BLOBMSG_TYPE_TABLE}, {"output", BLOBMSG_TYPE_TABLE}, {"revert_in", BLOBMSG_CAST_INT64},
    {"events", BLOBMSG_TYPE_BOOL}, {"uptime", BLOBMSG_CAST_INT64},
};

enum { TIMER_PENDING, TIMER_REVERT_IN, __TIMER_MAX };
const blobmsg_policy timer_policy[__TIMER_MAX] = {
    {"pending", BLOBMSG_CAST_INT64},
    {"revert_in", BLOBMSG_CAST_INT64},
};

enum { SET_DO, SET_DI, SET_REVERT_IN, __SET_MAX };
const blobmsg_policy set_policy[__SET_MAX] = {
    {"DO_value", BLOBMSG_CAST_INT64},
    {"DI_value", BLOBMSG_CAST_INT64},
    {"revert_in", BLOBMSG_CAST_INT64},
};

}  // namespace

void gpio_state_init(gpio_state *s) {
  memset(s, 0, sizeof *s);
  s->availability = GPIO_AWAY;
}

void gpio_state_away(gpio_state *s) {
  s->availability = GPIO_AWAY;
  s->revert_at_ms = 0;
}

int gpio_state_apply_info(gpio_state *s, blob_attr *msg, int64_t now_ms) {
  if (!msg) return -1;
  blob_attr *tb[__INFO_MAX];
  blob_attr *in[__LINE_MAX], *out[__LINE_MAX];
  blobmsg_parse(info_policy, __INFO_MAX, tb, blob_data(msg), blob_len(msg));
  if (!tb[INFO_INPUT] || !tb[INFO_OUTPUT] || !tb[INFO_UPTIME]) return -1;
  blobmsg_parse(line_policy, __LINE_MAX, in, blobmsg_data(tb[INFO_INPUT]), blobmsg_data_len(tb[INFO_INPUT]));
  blobmsg_parse(line_policy, __LINE_MAX, out, blobmsg_data(tb[INFO_OUTPUT]), blobmsg_data_len(tb[INFO_OUTPUT]));
  if (!is_bit(in[LINE_VALUE]) || !is_bit(out[LINE_VALUE]) || !is_count(in[LINE_CHANGES]) ||
      !is_count(out[LINE_CHANGES]) || !is_count(tb[INFO_UPTIME]))
    return -1;
  s->input = bit(in[LINE_VALUE]);
  s->output = bit(out[LINE_VALUE]);
  s->input_changes = count(in[LINE_CHANGES]);
  s->output_changes = count(out[LINE_CHANGES]);
  s->cause = cause_of(out[LINE_CAUSE]);
  s->revert_at_ms = revert_at(tb[INFO_REVERT_IN], now_ms);
  s->started_ms = now_ms - blobmsg_cast_s64(tb[INFO_UPTIME]) * 1000;
  bool events = tb[INFO_EVENTS] && blobmsg_get_bool(tb[INFO_EVENTS]);
  s->availability = events ? GPIO_LIVE : GPIO_NOT_LIVE;
  return 0;
}

int gpio_state_apply_input(gpio_state *s, blob_attr *msg) {
  if (!msg) return -1;
  blob_attr *tb[__EV_MAX];
  blobmsg_parse(event_policy, __EV_MAX, tb, blob_data(msg), blob_len(msg));
  if (!is_bit(tb[EV_VALUE])) return -1;
  s->input = bit(tb[EV_VALUE]);
  s->input_changes++;
  return 0;
}

int gpio_state_apply_output(gpio_state *s, blob_attr *msg) {
  if (!msg) return -1;
  blob_attr *tb[__EV_MAX];
  blobmsg_parse(event_policy, __EV_MAX, tb, blob_data(msg), blob_len(msg));
  if (!is_bit(tb[EV_VALUE])) return -1;
  s->output = bit(tb[EV_VALUE]);
  s->cause = cause_of(tb[EV_CAUSE]);
  s->output_changes++;
  return 0;
}

int gpio_state_apply_timer(gpio_state *s, blob_attr *msg, int64_t now_ms) {
  if (!msg) return -1;
  blob_attr *tb[__TIMER_MAX];
  blobmsg_parse(timer_policy, __TIMER_MAX, tb, blob_data(msg), blob_len(msg));
  if (!is_count(tb[TIMER_PENDING])) return -1;
  s->revert_at_ms = blobmsg_cast_s64(tb[TIMER_PENDING]) > 0 ? revert_at(tb[TIMER_REVERT_IN], now_ms) : 0;
  return 0;
}

int gpio_state_apply_set(gpio_state *s, blob_attr *msg, int64_t now_ms) {
  if (!msg) return -1;
  blob_attr *tb[__SET_MAX];
  blobmsg_parse(set_policy, __SET_MAX, tb, blob_data(msg), blob_len(msg));
  if (!is_bit(tb[SET_DO]) || !is_bit(tb[SET_DI])) return -1;
  // The change itself is counted by its gpio.output event; without events
  // this answer is the only news of the output.
  if (s->availability != GPIO_LIVE) {
    if (s->output != bit(tb[SET_DO])) {
      s->output_changes++;
      s->cause = CAUSE_BUS;
    }
    s->input = bit(tb[SET_DI]);
  }
  s->output = bit(tb[SET_DO]);
  s->revert_at_ms = revert_at(tb[SET_REVERT_IN], now_ms);
  return 0;
}

uint32_t gpio_state_revert_in(const gpio_state *s, int64_t now_ms) {
  if (s->availability == GPIO_AWAY || !s->revert_at_ms || s->revert_at_ms <= now_ms) return 0;
  return static_cast<uint32_t>((s->revert_at_ms - now_ms + 999) / 1000);
}

uint32_t gpio_state_uptime(const gpio_state *s, int64_t now_ms) {
  if (s->availability == GPIO_AWAY || now_ms < s->started_ms) return 0;
  return static_cast<uint32_t>((now_ms - s->started_ms) / 1000);
}
