// The lines' changes as bus events: "gpio.input" {"value", "previous"},
// "gpio.output" {"value", "previous", "cause": "sms"|"timer"|"bus"} and
// "gpio.timer" {"pending", "revert_in"} whenever the pending toggles change.
// Sent on the main thread only: what happens on the timer thread (an output
// toggled, a toggle gone) is handed over through a pipe that the main loop
// watches.
#pragma once

#include "dio_lines.h"

struct ubus_context;

// Gives the bus connection to send on (null while there is none).
using gpio_events_ctx_fn = ubus_context *(*)(void);

// Watches the hand-over pipe in the loop and installs the output and toggle
// hooks.
// Call after uloop_init. -1 with errno when the pipe cannot be made.
int gpio_events_start(gpio_events_ctx_fn ctx);
void gpio_events_stop(void);

// A debounced change of the input; main thread.
void gpio_events_input(int value, int previous);

// The output hook (any thread): queues "gpio.output" for the main loop.
void gpio_events_output_changed(int value, int previous, dio_cause cause);

// The pending toggles changed on the main thread (armed, cancelled): queues
// "gpio.timer" behind the output event of the same change. Does nothing
// while the events are not started.
void gpio_events_timers(void);

// The toggle hook (timer thread): queues "gpio.timer" for the main loop.
void gpio_events_toggle_done(void);
