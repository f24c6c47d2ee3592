// Home Assistant discovery configs for the gateway: one device
// ("wrenlink_<device id>") holding the input (binary_sensor), the output
// (switch), wrenlink's start time (diagnostic timestamp sensor) and one
// connectivity binary_sensor per tunnel. Every entity is available only
// while all of its availability topics say online: the bridge's own, and
// wrenlink's for the lines or sablewatch's for the tunnels.
#pragma once

#include <cstddef>

#include "bridge_state.h"
#include "mqtt_settings.h"

constexpr size_t DISCOVERY_CONFIG_MAX = 1536;

enum discovery_entity {
  ENTITY_INPUT,
  ENTITY_OUTPUT,
  ENTITY_STARTED,
  ENTITY_TUNNEL,
};

// The config topic of an entity (TUNNEL for ENTITY_TUNNEL only). False when
// it does not fit.
bool discovery_topic(const mqtt_settings *s, discovery_entity e, const tunnel_state *tunnel, char *out, size_t size);
// Its config; false when it does not fit (then nothing may be published).
bool discovery_config(const mqtt_settings *s, const bridge_state *st, discovery_entity e, const tunnel_state *tunnel,
                      char *out, size_t size);
// Whether TOPIC (under our device in the discovery prefix) is the config of
// an entity we publish now; false for anything else, which is stale.
bool discovery_is_current(const mqtt_settings *s, const bridge_state *st, const char *topic);
