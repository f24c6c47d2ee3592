// The payloads `<base>/output/set` takes: "ON", "OFF", or a JSON object
// {"value": 0|1, "timeout": N} (value also as false/true; timeout optional,
// whole seconds 0 to 4294967 as `gpio set` takes them, 0 = no revert).
// Anything else, and anything over COMMAND_PAYLOAD_MAX bytes, is refused:
// no other key, no key twice, no trailing bytes but blanks.
#pragma once

#include <cstddef>
#include <cstdint>

constexpr size_t COMMAND_PAYLOAD_MAX = 256;
constexpr uint32_t COMMAND_TIMEOUT_MAX = 4294967;

struct output_command {
  int value;           // 0 or 1
  uint32_t timeout_s;  // 0: none
  bool has_timeout;
};

// Returns 0 with *OUT filled, or -1 with a short reason (a constant string)
// in *WHY. DATA need not be NUL-terminated.
int command_payload_parse(const char *data, size_t len, output_command *out, const char **why);
