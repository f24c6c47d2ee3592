/*
 * Carries changes and events from the bus side to an MQTT broker, and commands the other way.
 * Outgoing messages pass through bridge_flush, which works off the marks in the state record and
 * then the event queue, and stops at the first message the broker link refuses. What was not
 * handed over stays marked or queued, so a later flush picks it up again. A new connection marks
 * everything, which is why losing one needs no handling. bridge_init has to run before the other
 * calls, since the topics are built from its settings.
 */
#include "bridge.h"

#include <libubus.h>

#include <cstdio>
#include <cstring>
#include <ctime>

#include "broker_link.h"
#include "bus_link.h"
#include "command_payload.h"
#include "discovery.h"
#include "event_queue.h"
#include "json_out.h"
#include "log_escape.h"

namespace {

// Borrowed from the caller of bridge_init, so the settings must stay alive as long as the bridge
// is in use.
const mqtt_settings *settings;
bridge_state state;
event_queue events;
char config_buf[DISCOVERY_CONFIG_MAX];

bool publish_text(const char *topic, const char *text, bool retain) {
  return broker_link_publish(topic, text, strlen(text), retain) == 0;
}

bool publish_sub(const char *sub, const char *text, bool retain) {
  char topic[BRIDGE_TOPIC_MAX + 1];
  snprintf(topic, sizeof topic, "%s/%s", settings->base_topic, sub);
  return publish_text(topic, text, retain);
}

// An unknown value of -1 would also read "OFF", so callers test for it before they publish.
const char *on_off(int v) { return v == 1 ? "ON" : "OFF"; }

// One config (or its removal with an empty payload); true when done.
bool publish_config(discovery_entity e, const tunnel_state *t, bool remove) {
  char topic[BRIDGE_TOPIC_MAX + 1];
  // A topic or config that does not fit counts as done. Reporting failure would leave the mark
  // set, and each flush would stop at this same item.
  if (!discovery_topic(settings, e, t, topic, sizeof topic)) return true;
  // An empty retained message makes the broker drop the one it keeps for the topic, which is how a
  // config is removed.
  if (remove || !settings->discovery) return broker_link_publish(topic, "", 0, true) == 0;
  if (!discovery_config(settings, &state, e, t, config_buf, sizeof config_buf)) {
    printf("mqtt: discovery config of %s does not fit; not published\n", topic);
    return true;
  }
  return publish_text(topic, config_buf, true);
}

// Clears a mark once its message is handed over.
bool item(unsigned bit, bool done) {
  if (done) state.dirty &= ~bit;
  return done;
}

// Returns false as soon as a message is refused, and bridge_flush then sends no states or events.
// The marks already cleared are not repeated, so the next call continues at the item that failed.
bool flush_configs() {
  struct fixed {
    unsigned bit;
    discovery_entity e;
  };
  const fixed list[] = {
      {ITEM_CONFIG_INPUT, ENTITY_INPUT}, {ITEM_CONFIG_OUTPUT, ENTITY_OUTPUT}, {ITEM_CONFIG_STARTED, ENTITY_STARTED}};
  for (const fixed &f : list) {
    if (!(state.dirty & f.bit)) continue;
    // With discovery off the config is cleared once, at each connect.
    if (!item(f.bit, publish_config(f.e, nullptr, !settings->discovery))) return false;
  }
  for (size_t i = 0; i < state.tunnel_count; ++i) {
    tunnel_state *t = &state.tunnels[i];
    if (!t->dirty_config) continue;
    if (!t->listed) {
      // Gone from the configuration: config, state and attributes cleared.
      char sub[TOPIC_NAME_MAX + 32];
      snprintf(sub, sizeof sub, "ipsec/%s", t->topic);
      // The entry is forgotten only after all three topics are cleared. If one is refused, the
      // entry stays and the next flush starts again with the first.
      if (!publish_config(ENTITY_TUNNEL, t, true) || !publish_sub(sub, "", true)) return false;
      snprintf(sub, sizeof sub, "ipsec/%s/attributes", t->topic);
      if (!publish_sub(sub, "", true)) return false;
      bridge_state_forget_tunnel(&state, i);
      // Forgetting moves the next tunnel into this slot, so the index must be visited again. At 0
      // the unsigned index wraps around and the loop's increment brings it back to 0.
      --i;
      continue;
    }
    if (!publish_config(ENTITY_TUNNEL, t, !settings->discovery)) return false;
    t->dirty_config = false;
  }
  // Configs of ours found retained that are no longer ours to publish.
  for (size_t i = 0; i < state.stale_count;) {
    const char *topic = state.stale[i];
    bool current = discovery_is_current(settings, &state, topic);
    // Until the connection list has arrived, a retained tunnel config may still belong to a live
    // tunnel, so it is held back and not cleared. With discovery off no config is wanted and there
    // is nothing to wait for.
    bool wait = !current && strstr(topic, "/ipsec_") && !state.tunnels_known && settings->discovery;
    if (wait) {
      ++i;
      continue;
    }
    if (!current && broker_link_publish(topic, "", 0, true) != 0) return false;
    // Closes the gap in the list, also for a topic that has become current again and needed no
    // clearing. The topic pointer refers to this slot and must not be used after the move.
    memmove(state.stale[i], state.stale[i + 1], (state.stale_count - i - 1) * sizeof state.stale[0]);
    --state.stale_count;
  }
  return true;
}

bool flush_states() {
  // An unknown value is passed over with its mark left set, so it goes out once a reading arrives
  // and does not hold up the items after it.
  if (state.dirty & ITEM_INPUT && state.input >= 0)
    if (!item(ITEM_INPUT, publish_sub("input", on_off(state.input), true))) return false;
  if (state.dirty & ITEM_OUTPUT && state.output >= 0)
    if (!item(ITEM_OUTPUT, publish_sub("output", on_off(state.output), true))) return false;
  if (state.dirty & ITEM_STARTED && state.started[0])
    if (!item(ITEM_STARTED, publish_sub("wrenlink/started", state.started, true))) return false;
  for (size_t i = 0; i < state.tunnel_count; ++i) {
    tunnel_state *t = &state.tunnels[i];
    if (!t->listed) continue;
    char sub[TOPIC_NAME_MAX + 32];
    if (t->dirty_attributes && t->attributes[0]) {
      snprintf(sub, sizeof sub, "ipsec/%s/attributes", t->topic);
      if (!publish_sub(sub, t->attributes, true)) return false;
      t->dirty_attributes = false;
    }
    // The state stays unpublished until a first reading has replaced the initial -1.
    if (t->dirty_state && t->up >= 0) {
      snprintf(sub, sizeof sub, "ipsec/%s", t->topic);
      if (!publish_sub(sub, on_off(t->up), true)) return false;
      t->dirty_state = false;
    }
  }
  if (state.dirty & ITEM_WRENLINK_AVAILABILITY)
    if (!item(ITEM_WRENLINK_AVAILABILITY,
              publish_sub("wrenlink/availability", bridge_wrenlink_online(&state) ? "online" : "offline", true)))
      return false;
  if (state.dirty & ITEM_SABLEWATCH_AVAILABILITY)
    if (!item(ITEM_SABLEWATCH_AVAILABILITY,
              publish_sub("sablewatch/availability", state.sablewatch_present ? "online" : "offline", true)))
      return false;
  // Last: an entity is shown available only once its config and state are
  // there.
  if (state.dirty & ITEM_AVAILABILITY)
    if (!item(ITEM_AVAILABILITY, publish_sub("availability", "online", true))) return false;
  return true;
}

void flush_events() {
  unsigned long dropped = event_queue_take_dropped(&events);
  if (dropped) printf("mqtt: %lu oldest events dropped while the broker was away or slow\n", dropped);
  char topic[BRIDGE_TOPIC_MAX + 1];
  snprintf(topic, sizeof topic, "%s/events", settings->base_topic);
  while (const event_record *r = event_queue_front(&events)) {
    // The record leaves the queue only after it has been accepted, so a refused one is the first
    // to be sent next time and the order is kept.
    if (broker_link_publish(topic, r->text, r->len, false) != 0) return;
    event_queue_pop(&events);
  }
}

// Compares against "base/sub" without building the string. Once the first n characters match,
// topic[n] is at worst the terminator and can be read.
bool topic_is(const char *topic, const char *base, const char *sub) {
  size_t n = strlen(base);
  return strncmp(topic, base, n) == 0 && topic[n] == '/' && strcmp(topic + n + 1, sub) == 0;
}

void log_command(const char *what, const void *payload, size_t len) {
  char shown[LOG_ESCAPE_MAX(64)];
  // The payload comes with a length and is not treated as a terminated string. At most 64 bytes
  // are shown, and "..." marks a payload or an escaped text that was cut.
  size_t show = len > 64 ? 64 : len;
  size_t need = log_escape(static_cast<const char *>(payload), show, shown, sizeof shown);
  printf("mqtt: command ignored (%s): \"%s\"%s\n", what, shown, len > show || need >= sizeof shown ? "..." : "");
}

void take_command(const void *payload, size_t len, bool retained) {
  if (retained) {
    // A retained command would be obeyed again at every reconnect.
    log_command("retained", payload, len);
    return;
  }
  output_command c;
  const char *why = nullptr;
  if (command_payload_parse(static_cast<const char *>(payload), len, &c, &why) != 0) {
    log_command(why, payload, len);
    return;
  }
  // A command that arrives while wrenlink is away is logged and dropped, not kept for its return.
  if (!state.wrenlink_present) {
    log_command("wrenlink is not on the bus", payload, len);
    return;
  }
  bus_link_set_output(&c);
}

}  // namespace

void bridge_now(char *out, size_t size) {
  struct timespec ts;
  clock_gettime(CLOCK_REALTIME, &ts);
  struct tm tm;
  gmtime_r(&ts.tv_sec, &tm);
  char day[24];
  strftime(day, sizeof day, "%Y-%m-%dT%H:%M:%S", &tm);
  // Nanoseconds are cut down, not rounded, to milliseconds: 987654321 prints as .987, so the
  // seconds never need a carry.
  snprintf(out, size, "%s.%03ldZ", day, ts.tv_nsec / 1000000);
}

void bridge_blob_json(json_out *j, struct blob_attr *attr, bool table, int depth) {
  json_open(j, nullptr, table ? '{' : '[');
  struct blob_attr *cur;
  size_t rem;
  blobmsg_for_each_attr(cur, attr, rem) {
    if (table)
      json_key(j, blobmsg_name(cur));
    else
      json_raw(j, j->need_comma ? "," : "");
    // The separator has been written by now, so the flag is cleared to keep a second comma from
    // appearing before the value, and set again after it for the next member.
    j->need_comma = false;
    char n[24];
    switch (blobmsg_type(cur)) {
      case BLOBMSG_TYPE_STRING:
        json_cstring(j, blobmsg_get_string(cur));
        break;
      // In libubox the boolean type is the 8-bit integer type, so 8-bit integers are written as
      // true or false too.
      case BLOBMSG_TYPE_BOOL:
        json_raw(j, blobmsg_get_bool(cur) ? "true" : "false");
        break;
      case BLOBMSG_TYPE_INT16:
        snprintf(n, sizeof n, "%d", static_cast<int16_t>(blobmsg_get_u16(cur)));
        json_raw(j, n);
        break;
      case BLOBMSG_TYPE_INT32:
        // The getter returns an unsigned number; the cast restores the sign, so 0xFFFFFFFF is
        // written as -1.
        snprintf(n, sizeof n, "%d", static_cast<int32_t>(blobmsg_get_u32(cur)));
        json_raw(j, n);
        break;
      case BLOBMSG_TYPE_INT64:
        snprintf(n, sizeof n, "%lld", static_cast<long long>(blobmsg_get_u64(cur)));
        json_raw(j, n);
        break;
      case BLOBMSG_TYPE_TABLE:
      case BLOBMSG_TYPE_ARRAY:
        // Called with depth 0, this writes five nested levels, 0 to 4, and replaces deeper ones by
        // null. That bounds the recursion for data coming from the bus.
        if (depth < 4) {
          bridge_blob_json(j, cur, blobmsg_type(cur) == BLOBMSG_TYPE_TABLE, depth + 1);
        } else {
          json_raw(j, "null");
        }
        break;
      default:
        // Types without a case become null instead of being left out, so a table key keeps a value
        // and array positions do not shift.
        json_raw(j, "null");
        break;
    }
    j->need_comma = true;
  }
  json_close(j, table ? '}' : ']');
}

void bridge_init(const mqtt_settings *s) {
  settings = s;
  bridge_state_init(&state);
  event_queue_init(&events);
}

bridge_state *bridge_state_record() { return &state; }

void bridge_flush() {
  if (!broker_link_has_room()) return;
  // The order matters: configs, then states, then events, each stage only when the one before it
  // got through completely.
  if (flush_configs() && flush_states()) flush_events();
}

void bridge_event(const char *name, struct blob_attr *data) {
  char record[EVENT_RECORD_MAX + 1];
  char now[40];
  bridge_now(now, sizeof now);
  json_out j;
  json_begin(&j, record, sizeof record);
  json_open(&j, nullptr, '{');
  json_member_string(&j, "time", now);
  json_member_string(&j, "event", name);
  if (data) {
    json_key(&j, "data");
    j.need_comma = false;
    bridge_blob_json(&j, data, true, 0);
  }
  json_close(&j, '}');
  // A record that ran out of space is incomplete JSON, so it is started again in the same buffer
  // without the data.
  if (!json_done(&j)) {
    // Too big for a record: the name and time still tell that it happened.
    json_begin(&j, record, sizeof record);
    json_open(&j, nullptr, '{');
    json_member_string(&j, "time", now);
    json_member_string(&j, "event", name);
    json_member_bool(&j, "truncated", true);
    json_close(&j, '}');
  }
  // The event is queued before the flush and not sent directly, so it cannot overtake older ones
  // and is kept while the broker is away.
  event_queue_push(&events, record, j.len);
  bridge_flush();
}

void bridge_on_connected() {
  char topic[BRIDGE_TOPIC_MAX + 1];
  snprintf(topic, sizeof topic, "%s/output/set", settings->base_topic);
  broker_link_subscribe(topic);
  snprintf(topic, sizeof topic, "%s/status", settings->discovery_prefix);
  broker_link_subscribe(topic);
  // Our own configs as the broker keeps them: any we no longer publish
  // (a tunnel removed meanwhile, discovery turned off) are cleared.
  snprintf(topic, sizeof topic, "%s/+/%s/+/config", settings->discovery_prefix, settings->device_id);
  broker_link_subscribe(topic);
  // Marks everything, changed or not, because nothing here tells what the broker still holds from
  // an earlier connection.
  bridge_state_mark_all(&state);
  bridge_flush();
}

// Nothing to undo: the marks and queued events stay as they are, and bridge_on_connected marks the
// whole record again.
void bridge_on_disconnected() {}

void bridge_on_room() { bridge_flush(); }

void bridge_on_message(const char *topic, const void *payload, size_t len, bool retained) {
  if (topic_is(topic, settings->base_topic, "output/set")) {
    take_command(payload, len, retained);
    return;
  }
  if (topic_is(topic, settings->discovery_prefix, "status")) {
    // The payload has no terminator to rely on, so its length is compared first. An "online" here
    // has all configs and states published again.
    if (len == 6 && memcmp(payload, "online", 6) == 0) {
      bridge_state_mark_all(&state);
      bridge_flush();
    }
    return;
  }
  // Under <prefix>/<component>/<device id>/: a retained config of ours.
  if (retained && len > 0 && strlen(topic) <= BRIDGE_TOPIC_MAX && !discovery_is_current(settings, &state, topic)) {
    // Each topic is listed once, so a config that is delivered again does not use up another slot.
    for (size_t i = 0; i < state.stale_count; ++i)
      if (strcmp(state.stale[i], topic) == 0) return;
    // With the list full the topic is let go. The next connect subscribes again, and the broker
    // then sends its retained configs anew.
    if (state.stale_count == BRIDGE_STALE_MAX) return;
    // The length was checked above, so the topic is stored whole; a shortened one would clear some
    // other topic.
    snprintf(state.stale[state.stale_count++], BRIDGE_TOPIC_MAX + 1, "%s", topic);
    bridge_flush();
  }
}
