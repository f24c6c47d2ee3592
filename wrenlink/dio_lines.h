// The daemon's two GPIO lines (output 2 and input 3 of the first chip, both
// active-low, unless the settings file names others) and the cache of their
// logical values that the monitor thread refreshes once a second. A watched
// input is requested for both edges instead: the main loop then keeps its
// value (input_watch.h), and the output's value is kept where it is set.
#pragma once

#include "gpio_compat.h"
#include <pthread.h>
#include <stdint.h>
#include <unistd.h>

#include <atomic>

// Filled once by the monitor thread while the other threads may already look:
// each handle is published whole (store release, load acquire). A null handle
// means not available; a non-null line is always a requested one. Line objects
// belong to the chip and are freed when it is closed.
struct dio_line_handles {
  std::atomic<gpiod_chip *> chip;
  std::atomic<gpiod_line *> do_line;  // offset 2, output
  std::atomic<gpiod_line *> di_line;  // offset 3, input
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

// Where the lines are; set before dio_lines_open. Defaults: /dev/gpiochip0,
// offsets 2 and 3, not watched, not strict.
struct dio_line_setup {
  const char *chip_path;
  const char *output_name;  // null or "": by offset
  unsigned output_offset;
  const char *input_name;
  unsigned input_offset;
  int watch_input;  // request the input for both edges; cleared when the line cannot
  int strict;       // the chip or a line was chosen: a missing line stops the start
  int opened;       // the daemon opened the lines before the monitor started
  // The settings file and the lines of output_line and input_line in it
  // (0: not there), for the messages about a chosen line; null: none.
  const char *origin;
  int output_where;
  int input_where;
  // Why the input could not be watched at the last open (an errno; 0 when
  // it is watched or was never asked for): the daemon refuses to run its
  // alarms blind.
  int input_error;
};
extern dio_line_setup dio_setup;

// "the input line 3 of /dev/gpiochip1" (or "the input line named in the
// settings file"), for the messages of a daemon whose file chose the chip or
// a line; the names are not shown, as no value of the file is.
void dio_describe_line(bool output, char *out, size_t size);

// Why an output changed: an SMS command, the revert timer, a bus "set"; the
// start's value before any change.
enum dio_cause { DIO_CAUSE_SMS, DIO_CAUSE_TIMER, DIO_CAUSE_BUS, DIO_CAUSE_START };

// "sms", "timer", "bus" or "start".
const char *dio_cause_name(int cause);

// Called after a set that changed the output's value, on the thread that set
// it; null (the default) sends nothing.
using dio_output_hook = void (*)(int value, int previous, dio_cause cause);
extern std::atomic<dio_output_hook> dio_output_changed;

// Held around every change of the output that must not interleave with
// another: a bus "set" (cancel the toggles, then set) and a toggle's "read,
// invert, set" exclude each other. Taken before timer_list_lock, never while
// holding it.
extern pthread_mutex_t dio_output_lock;

// Held by the monitor while it reads an unwatched input, and by a request of
// the input line again; main and monitor threads.
extern pthread_mutex_t dio_input_lock;

// Opens the chip and requests both lines; prints each failure and leaves the
// handle concerned null. Returns -1 only when strict and the chip is there
// but a chosen line is not (the start must fail), else 0. Called once: by
// dio_monitor_thread, unless the daemon has opened them first (setup.opened).
int dio_lines_open(void);

// Sets the output line and reads it back: the cache is updated at once, and
// a change is recorded (line_history.h) and given to the hook. Returns the
// set's result.
int dio_output_set(gpiod_line *line, int value, dio_cause cause);

// Thread body: dio_lines_open, then refreshes dio_cache every pause while
// monitor_running is set. The argument is unused; returns null.
void *dio_monitor_thread(void *arg);

// Requests the input line again, for edges (watch) or to be read; a reload
// that starts or stops watching it. The output is not touched. 0, or -1
// when the line was never found or the request failed (printed).
int dio_input_request_again(int watch);

// Releases the lines and closes the chip, once no other thread uses them.
void dio_lines_release(void);
