// wrenlink-modbus's settings file (/etc/wrenlink/modbus.conf), read whole
// at start into one plain record.
//
// Format, one setting a line; keywords in any case; '#' starts a comment:
//   listen <address>         IPv4 or IPv6 address to listen on (127.0.0.1);
//                            0.0.0.0 or :: for every address
//   port <n>                 TCP port, 1 to 65535 (502)
//   unit_id <n>              the unit id answered besides 255 and 0, 1 to 247 (1)
//   writes on|off            coil and register writes (off: exception 1)
//   allow <address[/bits]>...  clients allowed (one or more a line, lines add
//                            up); none: every address
//   max_connections <n>      clients at once, 1 to 64 (8); one more is closed
//   idle_timeout <s>         a client that sends no whole request for this
//                            long is closed, 1 to 86400 (60)
//
// Every refusal is one line on standard error: "<file>:<n>: <what is wrong>".
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "address_filter.h"

constexpr size_t MODBUS_CONNECTIONS_MAX = 64;

struct modbus_settings {
  char listen[64];
  uint16_t port;
  uint8_t unit_id;
  bool writes;
  address_filter allow;
  unsigned max_connections;
  unsigned idle_timeout_s;
};

void modbus_settings_defaults(modbus_settings *s);

// Reads path over the defaults. 0, or -1 after its line on standard error
// (s is then left with the defaults).
int modbus_settings_load(modbus_settings *s, const char *path);

// The same over text in memory, for the tests and the fuzz target; name is
// the file name the messages give.
int modbus_settings_parse(modbus_settings *s, const char *name, const char *text, size_t len);
