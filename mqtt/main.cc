// wrenlink-mqtt: the gateway's MQTT link. It reports wrenlink's lines and
// sablewatch's tunnels to a broker (Home Assistant discovery included) and
// sets the output for commands, talking to both daemons over the bus only.
// One uloop loop, no threads: the bus, the broker's socket, the resolver
// child and every timer.
#include <libubus.h>

#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "bridge.h"
#include "broker_link.h"
#include "bus_link.h"
#include "mqtt_settings.h"
#include "options.h"

namespace {

const char *settings_path = "/etc/wrenlink/mqtt.conf";
int32_t check_only;
mqtt_settings settings;

void parse_command_line(int argc, char **argv) {
  const option_spec table[] = {
      {OPT_SWITCH, 'h', "help", nullptr, "show this help message and exit", option_help_cb, 0, OPT_NONEG},
      {OPT_STRING, 'c', "config", &settings_path, "settings file (default /etc/wrenlink/mqtt.conf)", nullptr, 0,
       OPT_NONEG},
      {OPT_SWITCH, 0, "check", &check_only, "check the settings file and exit", nullptr, 0, OPT_NONEG},
      {OPT_END, 0, nullptr, nullptr, nullptr, nullptr, 0, 0},
  };
  const char *const usages[] = {"wrenlink-mqtt [options]", nullptr};
  option_parser parser;
  option_parser_init(&parser, table, usages, 0);
  option_parser_describe(&parser, "\nThe gateway's lines and tunnels on MQTT.", "");
  option_parser_parse(&parser, argc, const_cast<const char **>(argv));
}

const broker_link_callbacks broker_callbacks = {
    bridge_on_connected,
    bridge_on_disconnected,
    bridge_on_message,
    bridge_on_room,
};

}  // namespace

int main(int argc, char **argv) {
  // Each line reaches the supervisor's log at once.
  setvbuf(stdout, nullptr, _IOLBF, 0);
  parse_command_line(argc, argv);
  char host[256] = "";
  gethostname(host, sizeof host - 1);
  if (mqtt_settings_load(settings_path, host, &settings) != 0) {
    fprintf(stderr, "wrenlink-mqtt: %s\n", settings.error);
    return 1;
  }
  if (check_only) return 0;

  uloop_init();
  signal(SIGPIPE, SIG_IGN);
  bridge_init(&settings);
  if (bus_link_start() != 0) {
    fprintf(stderr, "wrenlink-mqtt: cannot connect to the bus at %s\n", UBUS_UNIX_SOCKET);
    return 1;
  }
  if (broker_link_start(&settings, &broker_callbacks) != 0) return 1;
  printf("mqtt: device %s, base topic %s, %zu broker(s)\n", settings.device_id, settings.base_topic,
         settings.broker_count);

  uloop_run();

  char topic[MQTT_TOPIC_MAX + 16];
  snprintf(topic, sizeof topic, "%s/availability", settings.base_topic);
  broker_link_stop(topic);
  bus_link_stop();
  memset(settings.password, 0, sizeof settings.password);
  uloop_done();
  return 0;
}
