// The daemon's two GPIO lines (output 2 and input 3 of the first chip, both
// active-low) and the cache of their logical values that the monitor thread
// refreshes once a second.
#pragma once

#include "gpio_compat.h"
#include <stdint.h>
#include <unistd.h>

#include <atomic>

// Filled once by the monitor thread while the other threads may already look:
// each handle is published whole (store release, load acquire). A null handle
// means not available; a non-null line is always a requested one. Line objects
// belong to the chip and are freed when it is closed.
struct dio_line_handles {
    std::atomic<gpiod_chip *> chip;
    std::atomic<gpiod_line *> do_line; // offset 2, output
    std::atomic<gpiod_line *> di_line; // offset 3, input
};

// Logical values (0 or 1) of the last successful reads; 0 until the first
// pass. Written only by the monitor thread; each member is loaded whole.
struct dio_value_cache {
    std::atomic<uint16_t> di_value;
    std::atomic<uint16_t> do_value;
};

extern dio_line_handles dio_lines;
extern dio_value_cache dio_cache;

// The monitor loops while this is non-zero; cleared once at shutdown.
extern std::atomic<uint8_t> monitor_running;

// Pause between monitor passes: one second. Tests may shorten it before the
// thread starts; nothing in the daemon changes it.
extern useconds_t dio_monitor_pause_us;

// Opens the chip and requests both lines; prints each failure and leaves the
// handle concerned null. Called once, by dio_monitor_thread.
void dio_lines_open(void);

// Thread body: dio_lines_open, then refreshes dio_cache every pause while
// monitor_running is set. The argument is unused; returns null.
void *dio_monitor_thread(void *arg);

// Releases the lines and closes the chip, once no other thread uses them.
void dio_lines_release(void);
