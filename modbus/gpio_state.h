// What wrenlink-modbus knows of wrenlink's lines: one record, filled whole
// from a "gpio info" answer after every (re)connect of either side, and
// kept current by the events gpio.input, gpio.output and gpio.timer. Reads
// are answered from it, so a read costs no bus call. Times are monotonic
// milliseconds, passed in.
#pragma once

#include <stdint.h>

struct blob_attr;

enum gpio_availability : uint32_t {
  GPIO_AWAY = 0,      // wrenlink is not on the bus (or the bus is not)
  GPIO_LIVE = 1,      // read whole and followed by events
  GPIO_NOT_LIVE = 2,  // read whole, but wrenlink sends no events
};

enum gpio_cause : uint32_t {
  CAUSE_START = 0,
  CAUSE_SMS = 1,
  CAUSE_TIMER = 2,
  CAUSE_BUS = 3,
};

struct gpio_state {
  gpio_availability availability;
  int input;  // last known values, kept while wrenlink is away
  int output;
  gpio_cause cause;  // of the last output change
  uint32_t input_changes;
  uint32_t output_changes;
  int64_t revert_at_ms;  // when the soonest pending toggle fires; 0: none pending
  int64_t started_ms;    // when wrenlink started, on our clock
};

void gpio_state_init(gpio_state *s);

// Wrenlink or the bus went away: last values stay, nothing is pending.
void gpio_state_away(gpio_state *s);

// A "gpio info" answer (the message's table). -1 when it lacks the fields
// every answer has; the record is then left as it was.
int gpio_state_apply_info(gpio_state *s, blob_attr *msg, int64_t now_ms);

// The events; each returns -1 (and changes nothing) for a malformed one.
int gpio_state_apply_input(gpio_state *s, blob_attr *msg);
int gpio_state_apply_output(gpio_state *s, blob_attr *msg);
int gpio_state_apply_timer(gpio_state *s, blob_attr *msg, int64_t now_ms);

// A "gpio set" answer {"DO_value", "DI_value", "revert_in"}.
int gpio_state_apply_set(gpio_state *s, blob_attr *msg, int64_t now_ms);

// Whole seconds, rounded up, until the soonest pending revert (0: none);
// seconds since wrenlink started (0 while it is away).
uint32_t gpio_state_revert_in(const gpio_state *s, int64_t now_ms);
uint32_t gpio_state_uptime(const gpio_state *s, int64_t now_ms);
