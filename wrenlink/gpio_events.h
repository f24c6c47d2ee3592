// The lines' changes as bus events: "gpio.input" {"value", "previous"} and
// "gpio.output" {"value", "previous", "cause": "sms"|"timer"}. Sent on the
// main thread only: an output changed on the timer thread is handed over
// through a pipe that the main loop watches.
#pragma once

#include "dio_lines.h"

struct ubus_context;

// Gives the bus connection to send on (null while there is none).
using gpio_events_ctx_fn = ubus_context *(*)(void);

// Watches the hand-over pipe in the loop and installs the output hook.
// Call after uloop_init. -1 with errno when the pipe cannot be made.
int gpio_events_start(gpio_events_ctx_fn ctx);
void gpio_events_stop(void);

// A debounced change of the input; main thread.
void gpio_events_input(int value, int previous);

// The output hook (any thread): queues "gpio.output" for the main loop.
void gpio_events_output_changed(int value, int previous, dio_cause cause);
