// The libgpiod calls the daemon uses (its eight value calls, both-edge
// events and look-up by name for a watched input, a line's offset and name),
// under their 1.x names whichever series the build found: 1.x's own
// gpiod.h, or with 2.x our layer (gpio_v2_layer.h) renamed to them. The
// build defines WL_GPIOD_V2_LAYER for 2.x.
#pragma once

#ifndef WL_GPIOD_V2_LAYER
#include <gpiod.h>
#else
#include "gpio_v2_layer.h"

// Tokens only: a translation unit that includes this must not include 2.x's
// gpiod.h, whose own gpiod_chip and gpiod_chip_open these would rename.
#define gpiod_chip wl_gpiod_chip
#define gpiod_line wl_gpiod_line
#define GPIOD_LINE_REQUEST_FLAG_ACTIVE_LOW WL_GPIOD_LINE_REQUEST_FLAG_ACTIVE_LOW
#define gpiod_chip_open wl_gpiod_chip_open
#define gpiod_chip_get_line wl_gpiod_chip_get_line
#define gpiod_line_request_output_flags wl_gpiod_line_request_output_flags
#define gpiod_line_request_input_flags wl_gpiod_line_request_input_flags
#define gpiod_line_get_value wl_gpiod_line_get_value
#define gpiod_line_set_value wl_gpiod_line_set_value
#define gpiod_line_release wl_gpiod_line_release
#define gpiod_chip_close wl_gpiod_chip_close
#define gpiod_line_event wl_gpiod_line_event
#define GPIOD_LINE_EVENT_RISING_EDGE WL_GPIOD_LINE_EVENT_RISING_EDGE
#define GPIOD_LINE_EVENT_FALLING_EDGE WL_GPIOD_LINE_EVENT_FALLING_EDGE
#define gpiod_line_request_both_edges_events_flags wl_gpiod_line_request_both_edges_events_flags
#define gpiod_line_event_get_fd wl_gpiod_line_event_get_fd
#define gpiod_line_event_read_multiple wl_gpiod_line_event_read_multiple
#define gpiod_chip_find_line wl_gpiod_chip_find_line
#define gpiod_line_offset wl_gpiod_line_offset
#define gpiod_line_name wl_gpiod_line_name
#endif
