// wrenlink-modbus's side of the bus: the one connection to the bus daemon,
// kept up across restarts of either side; the state record read whole with
// "gpio info" whenever the bus or wrenlink's "gpio" object (re)appears, and
// kept current by gpio.input, gpio.output and gpio.timer; and the "gpio set"
// calls of coil writes. Nothing here polls: the bus's own events
// ubus.object.add/remove say when wrenlink comes and goes.
#pragma once

#include <libubus.h>

#include <stdint.h>

#include "gpio_state.h"

constexpr int GPIO_CALL_TIMEOUT_MS = 5000;
constexpr int BUS_RECONNECT_MS = 1000;

// One "gpio set" in flight; lives in its caller's record.
struct gpio_call {
  ubus_request req;
  uloop_timeout deadline;
  list_head link;
  void (*done)(gpio_call *call, bool ok);
  bool active;
};

// Starts the link (connecting now, or later when the bus is not there yet).
// state is the record it keeps; clock gives monotonic milliseconds.
void gpio_link_start(gpio_state *state, int64_t (*clock)(void));
void gpio_link_stop(void);

// Calls "gpio set"; done runs once, later, with whether it was obeyed
// (never from inside this call). -1 when wrenlink is away or the call
// cannot be sent; done is then not run.
int gpio_link_set(gpio_call *call, int value, uint32_t timeout);

// Forgets a call in flight (its client went away); done is not run.
void gpio_link_cancel(gpio_call *call);
