// wrenlink-modbus: the gateway's digital input and output as a Modbus TCP
// server, for SCADA systems, PLCs and HMI panels. It talks to wrenlink over
// the bus only ("gpio info", "gpio set" and the gpio.* events) and never
// opens a line itself. One event loop, no threads.
#include <libubus.h>

#include <signal.h>
#include <stdio.h>
#include <time.h>
#include <unistd.h>

#include "gpio_link.h"
#include "gpio_state.h"
#include "modbus_server.h"
#include "modbus_settings.h"
#include "options.h"
#include "register_map.h"

namespace {

const char *settings_path = "/etc/wrenlink/modbus.conf";
int32_t check_only;

const char *const device_id[] = {"wrenlink", "wrenlink-modbus", MODBUS_VERSION};

modbus_settings settings;
gpio_state state;
map_config map;

int64_t monotonic_ms() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

void parse_command_line(int argc, char **argv) {
  const option_spec table[] = {
      {OPT_SWITCH, 'h', "help", nullptr, "show this help message and exit", option_help_cb, 0, OPT_NONEG},
      {OPT_STRING, 'c', "config", &settings_path, "settings file (default /etc/wrenlink/modbus.conf)", nullptr, 0,
       OPT_NONEG},
      {OPT_SWITCH, 0, "check", &check_only, "read the settings file, report, and exit (0 good, 1 bad)", nullptr, 0,
       OPT_NONEG},
      {OPT_END, 0, nullptr, nullptr, nullptr, nullptr, 0, 0},
  };
  const char *const usages[] = {"wrenlink-modbus [options]", nullptr};
  option_parser parser;
  option_parser_init(&parser, table, usages, 0);
  option_parser_describe(&parser, "\nThe gateway's input and output as a Modbus TCP server.", "");
  option_parser_parse(&parser, argc, const_cast<const char **>(argv));
}

}  // namespace

int main(int argc, char **argv) {
  parse_command_line(argc, argv);
  if (modbus_settings_load(&settings, settings_path)) return 1;
  if (check_only) return 0;

  map = map_config{settings.unit_id, settings.writes, device_id};
  gpio_state_init(&state);

  uloop_init();
  signal(SIGPIPE, SIG_IGN);
  if (modbus_server_start(&settings, &map, &state, monotonic_ms)) return 1;
  gpio_link_start(&state, monotonic_ms);
  // uloop ends its loop on SIGINT and SIGTERM itself.
  uloop_run();

  modbus_server_stop();
  gpio_link_stop();
  uloop_done();
  puts("stopped");
  fflush(stdout);
  return 0;
}
