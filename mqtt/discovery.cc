/*
 * Builds the discovery topic and JSON config of an entity, and tells whether a given topic belongs
 * to an entity that is still wanted. The topic and the config's unique_id both take their last
 * part from object_id, so they name an entity alike. discovery_is_current rebuilds the topics with
 * discovery_topic and compares, so a change in their shape reaches the stale check too. Settings
 * and bridge state are only read.
 */
#include "discovery.h"

#include <cstdio>
#include <cstring>

#include "json_out.h"

#ifndef WRENLINK_MQTT_VERSION
#define WRENLINK_MQTT_VERSION "0"
#endif

namespace {

const char *component_of(discovery_entity e) {
  switch (e) {
    case ENTITY_OUTPUT:
      return "switch";
    case ENTITY_STARTED:
      return "sensor";
    default:
      return "binary_sensor";
  }
}

// Last part of the entity's id: a tunnel with topic office gives ipsec_office. The prefix keeps a
// tunnel called input apart from the input line. A null tunnel is tolerated here and gives just
// ipsec_.
void object_id(discovery_entity e, const tunnel_state *t, char *out, size_t size) {
  switch (e) {
    case ENTITY_INPUT:
      snprintf(out, size, "input");
      break;
    case ENTITY_OUTPUT:
      snprintf(out, size, "output");
      break;
    case ENTITY_STARTED:
      snprintf(out, size, "wrenlink_started");
      break;
    case ENTITY_TUNNEL:
      snprintf(out, size, "ipsec_%s", t ? t->topic : "");
      break;
  }
}

// sub is empty or brings its own slash, as the format adds none: with base gw, "" gives
// gw/availability and "wrenlink/" gives gw/wrenlink/availability.
void availability_entry(json_out *j, const char *base, const char *sub) {
  char topic[MQTT_TOPIC_MAX + 32];
  snprintf(topic, sizeof topic, "%s/%savailability", base, sub);
  json_open(j, nullptr, '{');
  json_member_string(j, "topic", topic);
  json_member_string(j, "payload_available", "online");
  json_member_string(j, "payload_not_available", "offline");
  json_close(j, '}');
}

void member_topic(json_out *j, const char *key, const char *base, const char *sub) {
  char topic[MQTT_TOPIC_MAX + TOPIC_NAME_MAX + 64];
  snprintf(topic, sizeof topic, "%s/%s", base, sub);
  json_member_string(j, key, topic);
}

}  // namespace

bool discovery_topic(const mqtt_settings *s, discovery_entity e, const tunnel_state *tunnel, char *out, size_t size) {
  char id[TOPIC_NAME_MAX + 16];
  object_id(e, tunnel, id, sizeof id);
  int n = snprintf(out, size, "%s/%s/%s/%s/config", s->discovery_prefix, component_of(e), s->device_id, id);
  // snprintf returns the length it wanted, so n equal to size already means that the last
  // character was lost to the NUL.
  return n > 0 && static_cast<size_t>(n) < size;
}

// Writes the members that differ by entity, then those they share. Single writes are not checked;
// json_done reports at the end whether one did not fit. For ENTITY_TUNNEL the tunnel must not be
// null, as its fields are read directly.
bool discovery_config(const mqtt_settings *s, const bridge_state *st, discovery_entity e, const tunnel_state *tunnel,
                      char *out, size_t size) {
  const char *base = s->base_topic;
  char id[TOPIC_NAME_MAX + 16];
  object_id(e, tunnel, id, sizeof id);
  char unique[MQTT_DEVICE_ID_MAX + TOPIC_NAME_MAX + 32];
  snprintf(unique, sizeof unique, "wrenlink_%s_%s", s->device_id, id);
  char device_ident[MQTT_DEVICE_ID_MAX + 16];
  snprintf(device_ident, sizeof device_ident, "wrenlink_%s", s->device_id);

  json_out j;
  json_begin(&j, out, size);
  json_open(&j, nullptr, '{');
  switch (e) {
    case ENTITY_INPUT:
      json_member_string(&j, "name", "Input");
      member_topic(&j, "state_topic", base, "input");
      json_member_string(&j, "payload_on", "ON");
      json_member_string(&j, "payload_off", "OFF");
      if (s->input_class[0]) json_member_string(&j, "device_class", s->input_class);
      break;
    case ENTITY_OUTPUT:
      json_member_string(&j, "name", "Output");
      member_topic(&j, "state_topic", base, "output");
      member_topic(&j, "command_topic", base, "output/set");
      json_member_string(&j, "payload_on", "ON");
      json_member_string(&j, "payload_off", "OFF");
      // Commands are not to be retained, or the broker would hand an old one to this side each
      // time it subscribes.
      json_member_bool(&j, "retain", false);
      // The switch shows what the state topic reports, not what was last asked for.
      json_member_bool(&j, "optimistic", false);
      break;
    case ENTITY_STARTED:
      json_member_string(&j, "name", "wrenlink started");
      member_topic(&j, "state_topic", base, "wrenlink/started");
      json_member_string(&j, "device_class", "timestamp");
      json_member_string(&j, "entity_category", "diagnostic");
      break;
    case ENTITY_TUNNEL: {
      char name[BRIDGE_TUNNEL_NAME_MAX + 16];
      snprintf(name, sizeof name, "Tunnel %s", tunnel->name);
      json_member_string(&j, "name", name);
      char sub[TOPIC_NAME_MAX + 32];
      snprintf(sub, sizeof sub, "ipsec/%s", tunnel->topic);
      member_topic(&j, "state_topic", base, sub);
      snprintf(sub, sizeof sub, "ipsec/%s/attributes", tunnel->topic);
      member_topic(&j, "json_attributes_topic", base, sub);
      json_member_string(&j, "payload_on", "ON");
      json_member_string(&j, "payload_off", "OFF");
      json_member_string(&j, "device_class", "connectivity");
      break;
    }
  }
  json_member_string(&j, "unique_id", unique);
  json_open(&j, "availability", '[');
  availability_entry(&j, base, "");
  if (e == ENTITY_TUNNEL)
    availability_entry(&j, base, "sablewatch/");
  else
    availability_entry(&j, base, "wrenlink/");
  json_close(&j, ']');
  json_member_string(&j, "availability_mode", "all");
  json_open(&j, "device", '{');
  json_open(&j, "identifiers", '[');
  json_element_string(&j, device_ident);
  json_close(&j, ']');
  char device_name[MQTT_DEVICE_ID_MAX + 16];
  snprintf(device_name, sizeof device_name, "wrenlink %s", s->device_id);
  json_member_string(&j, "name", device_name);
  json_member_string(&j, "manufacturer", "wrenlink");
  json_member_string(&j, "model", "GPIO and IPsec gateway");
  // The device shows the version held in the bridge state, or this program's own while that is
  // empty; origin below gives the program's own in either case.
  json_member_string(&j, "sw_version", st->version[0] ? st->version : WRENLINK_MQTT_VERSION);
  json_close(&j, '}');
  json_open(&j, "origin", '{');
  json_member_string(&j, "name", "wrenlink-mqtt");
  json_member_string(&j, "sw_version", WRENLINK_MQTT_VERSION);
  json_close(&j, '}');
  json_close(&j, '}');
  return json_done(&j);
}

bool discovery_is_current(const mqtt_settings *s, const bridge_state *st, const char *topic) {
  // With discovery off no entity is wanted, so every topic counts as stale.
  if (!s->discovery) return false;
  char mine[BRIDGE_TOPIC_MAX + 1];
  const discovery_entity fixed[] = {ENTITY_INPUT, ENTITY_OUTPUT, ENTITY_STARTED};
  for (discovery_entity e : fixed)
    if (discovery_topic(s, e, nullptr, mine, sizeof mine) && strcmp(mine, topic) == 0) return true;
  for (size_t i = 0; i < st->tunnel_count; ++i) {
    // An unlisted tunnel may still have its entry in the table; skipping it makes its old config
    // topic stale.
    if (!st->tunnels[i].listed) continue;
    if (discovery_topic(s, ENTITY_TUNNEL, &st->tunnels[i], mine, sizeof mine) && strcmp(mine, topic) == 0) return true;
  }
  return false;
}
