// The libgpiod 1.x calls the daemon makes, provided over libgpiod 2.x's
// request API under names of our own (2.x's gpiod.h declares gpiod_chip and
// gpiod_chip_open itself, with other meanings). gpio_compat.h maps the 1.x
// names onto these in a 2.x build; nothing else should include this header.
//
// Same contract as 1.x: failures give -1 or null with errno set; values are
// logical (active-low applied) and any non-zero value set counts as 1. Line
// handles belong to their chip: a second look-up of an offset gives the same
// handle, and closing the chip releases and frees them all. Value calls on one
// line may come from several threads at once: 2.x objects are not
// thread-safe, so each line serialises its calls with a lock of its own.
#pragma once

#include <time.h>

#ifdef __cplusplus
extern "C" {
#endif

struct wl_gpiod_chip;
struct wl_gpiod_line;

// The one request flag the layer supports, with its 1.x value; any other bit
// makes a request fail with EINVAL.
enum { WL_GPIOD_LINE_REQUEST_FLAG_ACTIVE_LOW = 1 << 2 };

// Opens the chip at path (null, errno as libgpiod gives: ENOENT when missing).
struct wl_gpiod_chip *wl_gpiod_chip_open(const char *path);

// The line at offset: null with EINVAL when offset is past the chip's lines,
// or errno of the failed line-info read.
struct wl_gpiod_line *wl_gpiod_chip_get_line(struct wl_gpiod_chip *chip, unsigned int offset);

// Requests the line as an output driven at default_val from the start.
// -1 with EBUSY when this handle already holds a request.
int wl_gpiod_line_request_output_flags(struct wl_gpiod_line *line, const char *consumer, int flags, int default_val);

// Requests the line as an input.
int wl_gpiod_line_request_input_flags(struct wl_gpiod_line *line, const char *consumer, int flags);

// 0 or 1, or -1 with errno (EPERM on a line not requested).
int wl_gpiod_line_get_value(struct wl_gpiod_line *line);

// 0, or -1 with errno (EPERM on a line not requested).
int wl_gpiod_line_set_value(struct wl_gpiod_line *line, int value);

// Ends the line's request, if any; the handle stays the chip's.
void wl_gpiod_line_release(struct wl_gpiod_line *line);

// Releases every line of the chip, frees their handles and closes it.
void wl_gpiod_chip_close(struct wl_gpiod_chip *chip);

// Edge events, as 1.x reports them: the kind and the monotonic time.
enum {
  WL_GPIOD_LINE_EVENT_RISING_EDGE = 1,
  WL_GPIOD_LINE_EVENT_FALLING_EDGE = 2,
};
struct wl_gpiod_line_event {
  struct timespec ts;
  int event_type;
};

// Requests the line as an input watched for both edges.
int wl_gpiod_line_request_both_edges_events_flags(struct wl_gpiod_line *line, const char *consumer, int flags);

// The descriptor to poll for events; -1 with EPERM unless the line is
// requested for events. Valid until the request ends.
int wl_gpiod_line_event_get_fd(struct wl_gpiod_line *line);

// Reads up to num_events (at most 16) queued events, blocking while none is;
// the number read, or -1 with errno.
int wl_gpiod_line_event_read_multiple(struct wl_gpiod_line *line, struct wl_gpiod_line_event *events,
                                      unsigned int num_events);

// The first line of that name (null with ENOENT when the chip has none).
struct wl_gpiod_line *wl_gpiod_chip_find_line(struct wl_gpiod_chip *chip, const char *name);

unsigned int wl_gpiod_line_offset(struct wl_gpiod_line *line);

// The line's name as the chip gave it at look-up; null when it has none.
const char *wl_gpiod_line_name(struct wl_gpiod_line *line);

#ifdef __cplusplus
}
#endif
