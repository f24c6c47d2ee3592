// wrenlink-mqtt's settings file (/etc/wrenlink/mqtt.conf): read once at
// start, whole, into one plain record.
//
// Format, one setting a line:
//   broker HOST[:PORT]      a broker, tried in the order given (at least one, at
//                           most MQTT_BROKERS_MAX); [v6]:PORT for IPv6 addresses;
//                           port 1883, or 8883 with TLS
//   cafile PATH             TLS: the CA that signed the brokers' certificates; the
//                           certificate and its host name are always checked
//   certfile PATH           TLS client certificate and its key (both or neither)
//   keyfile PATH
//   username NAME           the MQTT user name
//   password_file PATH      its first line is the password; refused when group or
//                           others may read it
//   device_id ID            [a-zA-Z0-9_-], 1 to 64 (the host name reduced to those)
//   base_topic TOPIC        where everything is published (wrenlink/<device id>)
//   discovery_prefix TOPIC  Home Assistant's discovery prefix (homeassistant)
//   discovery on|off        announce the entities (on); off removes them
//   keepalive S             5 to 3600 (60)
//   input_class CLASS       the input's binary_sensor device class (none)
// Keywords end at a blank; blank lines and lines starting with '#' are ignored.
//
// Every refusal is one line, "<file>:<n>: <what is wrong>", in the record's
// error field. A line's value is never shown, nor anything of the password
// file: a mistyped keyword may stand before a secret.
#pragma once

#include <cstddef>

constexpr size_t MQTT_BROKERS_MAX = 8;
constexpr size_t MQTT_HOST_MAX = 253;
constexpr size_t MQTT_PATH_MAX = 255;
constexpr size_t MQTT_USERNAME_MAX = 127;
constexpr size_t MQTT_PASSWORD_MAX = 255;
constexpr size_t MQTT_DEVICE_ID_MAX = 64;
constexpr size_t MQTT_TOPIC_MAX = 127;
constexpr size_t MQTT_CLASS_MAX = 31;
constexpr size_t MQTT_SETTINGS_LINE_MAX = 511;
constexpr unsigned MQTT_PORT_PLAIN = 1883;
constexpr unsigned MQTT_PORT_TLS = 8883;

struct mqtt_broker {
  char host[MQTT_HOST_MAX + 1];  // a name or an address, without brackets
  unsigned port;                 // 0 until the defaults are applied
};

struct mqtt_settings {
  mqtt_broker brokers[MQTT_BROKERS_MAX];
  size_t broker_count;
  char cafile[MQTT_PATH_MAX + 1];  // empty: no TLS
  char certfile[MQTT_PATH_MAX + 1];
  char keyfile[MQTT_PATH_MAX + 1];
  char username[MQTT_USERNAME_MAX + 1];
  char password_file[MQTT_PATH_MAX + 1];
  char password[MQTT_PASSWORD_MAX + 1];
  size_t password_len;
  bool has_password;
  char device_id[MQTT_DEVICE_ID_MAX + 1];
  char base_topic[MQTT_TOPIC_MAX + 1];
  char discovery_prefix[MQTT_TOPIC_MAX + 1];
  bool discovery;
  unsigned keepalive_s;
  char input_class[MQTT_CLASS_MAX + 1];  // empty: none
  char error[MQTT_PATH_MAX * 2 + 128];   // the refusal, when loading failed
};

// Reads PATH into S. HOSTNAME gives the default device id. Returns 0, or -1
// with S->error set (no secret in it).
int mqtt_settings_load(const char *path, const char *hostname, mqtt_settings *s);

// Reduces a host name to a device id: characters outside [a-zA-Z0-9_-]
// become '_', at most MQTT_DEVICE_ID_MAX; "wrenlink" when nothing is left.
void mqtt_device_id_from_host(const char *hostname, char *out, size_t out_size);

// Whether TEXT is a topic we may publish under: 1 to MQTT_TOPIC_MAX bytes,
// no wildcard, no empty level, not starting with '$'.
bool mqtt_topic_is_plain(const char *text);
