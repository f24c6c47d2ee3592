// The MQTT side: one libmosquitto client driven from uloop, never from a
// thread of its own, and never blocking the loop.
//
// Connecting: a broker's host name is resolved in a child process (watched
// with uloop_process, the address handed back over a pipe, killed at a
// deadline), so a resolver that does not answer never holds the loop. The
// library then only sees a numeric address, which it connects to without a
// look-up and with a non-blocking socket (mosquitto_connect_bind_async); we
// wait for the socket in uloop. TLS uses an OpenSSL context of our own,
// handed to the library whole (MOSQ_OPT_SSL_CTX), that checks the chain
// against cafile and the certificate against the configured host name (not
// the address), TLS 1.2 at least. Each attempt has a deadline; failures move
// to the next broker after a jittered pause (1 s doubling to 60 s).
//
// Publishing: QoS 1 only while connected, and at most BROKER_INFLIGHT_MAX
// messages unacknowledged; beyond that the caller keeps its messages (its
// state record and event queue) and is told when there is room again.
#pragma once

#include <cstddef>

#include "mqtt_settings.h"

constexpr int BROKER_FIRST_PAUSE_MS = 1000;
constexpr int BROKER_MAX_PAUSE_MS = 60000;
constexpr int BROKER_RESOLVE_DEADLINE_MS = 10000;
constexpr int BROKER_CONNECT_DEADLINE_MS = 15000;
constexpr int BROKER_INFLIGHT_MAX = 32;

struct broker_link_callbacks {
  // CONNACK accepted: subscribe, then publish everything.
  void (*connected)();
  // The link went down (or an attempt failed after being connected).
  void (*disconnected)();
  void (*message)(const char *topic, const void *payload, size_t len, bool retained);
  // An acknowledgement made room for more.
  void (*room)();
};

// Sets up the client (will, credentials, TLS); 0 or -1 with a line on
// standard error. Starts the first attempt at once.
int broker_link_start(const mqtt_settings *s, const broker_link_callbacks *cb);
// 0 when the message was handed to the library, -1 when not connected or
// no room (nothing was queued anywhere).
int broker_link_publish(const char *topic, const void *payload, size_t len, bool retain);
bool broker_link_has_room();
// At QoS 0 (see broker_link.cc).
int broker_link_subscribe(const char *pattern);
// Publishes the bridge's offline availability, disconnects cleanly and
// waits at most a second for it to leave.
void broker_link_stop(const char *availability_topic);
