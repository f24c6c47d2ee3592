// The register map: what each Modbus request reads or writes in the state
// record and the connection's own registers, with the protocol's checks in
// its order (function, then values, then addresses, then execution).
//
//   discrete input 0   the input line
//   coil 0             the output line; a write calls "gpio set"
//   holding 0-1        revert timeout in seconds for this connection's next
//                      coil write, 32 bits, high word first (0: none)
//   input 0-1          seconds until the soonest pending revert
//   input 2-3          cause of the last output change: 0 start, 1 sms, 2 timer, 3 bus
//   input 4-5          changes of the input since wrenlink started
//   input 6-7          changes of the output since wrenlink started
//   input 8-9          availability: 0 wrenlink away, 1 live, 2 not live (no events)
//   input 10-11        seconds since wrenlink started
// Input registers are 32-bit values, high word first.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "gpio_state.h"
#include "modbus_frame.h"

constexpr uint16_t MAP_COILS = 1;
constexpr uint16_t MAP_DISCRETE_INPUTS = 1;
constexpr uint16_t MAP_HOLDING_REGISTERS = 2;
constexpr uint16_t MAP_INPUT_REGISTERS = 12;
constexpr uint32_t MAP_TIMEOUT_MAX = 4294967;  // what "gpio set" takes

struct map_config {
  uint8_t unit_id;               // answered besides 255 and 0
  bool writes;                   // coil and register writes allowed
  const char *const *device_id;  // vendor, product code, revision
};

// One connection's own registers.
struct map_session {
  uint32_t timeout;  // holding registers 0-1
};

enum map_action {
  MAP_ANSWER,      // out holds the answer
  MAP_SILENT,      // not for this unit: no answer
  MAP_SET_OUTPUT,  // call "gpio set" with value and timeout, then map_answer_set
};

struct map_result {
  map_action action;
  size_t len;  // of the answer in out, for MAP_ANSWER
  int value;
  uint32_t timeout;
};

// Handles one whole frame. req is filled for a later map_answer_set; out
// has room for MB_FRAME_MAX bytes.
map_result map_request(const map_config *cfg, const gpio_state *st, map_session *session, const uint8_t *frame,
                       size_t frame_len, int64_t now_ms, mb_request *req, uint8_t *out);

// The answer to a coil write once "gpio set" has answered (ok) or failed.
size_t map_answer_set(uint8_t *out, const mb_request *req, bool ok);
