#include "gpio_v2_layer.h"

#include <errno.h>
#include <gpiod.h>
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>

// A 1.x-style line object: owned by its chip, holding at most one request of
// that single offset. The lock serialises every use of the request, since 2.x
// allows one thread at a time on an object.
struct wl_gpiod_line {
  wl_gpiod_line *next;
  wl_gpiod_chip *chip;
  unsigned int offset;
  pthread_mutex_t lock;
  gpiod_line_request *request;      // null while not requested
  gpiod_edge_event_buffer *events;  // for an event request, else null
  char name[32];                    // as the chip names it at look-up, "" for none
};

struct wl_gpiod_chip {
  gpiod_chip *chip;
  unsigned int num_lines;
  wl_gpiod_line *lines;  // every handle handed out, freed at close
};

namespace {

// Keeps the errno of a failure across the clean-up calls that follow it.
class errno_keeper {
 public:
  errno_keeper() : saved_(errno) {}
  ~errno_keeper() { errno = saved_; }
  errno_keeper(const errno_keeper &) = delete;
  errno_keeper &operator=(const errno_keeper &) = delete;

 private:
  int saved_;
};

// The request objects a single-line request needs, freed together.
struct request_parts {
  gpiod_line_settings *settings = nullptr;
  gpiod_line_config *line_config = nullptr;
  gpiod_request_config *request_config = nullptr;

  request_parts() = default;
  request_parts(const request_parts &) = delete;
  request_parts &operator=(const request_parts &) = delete;
  ~request_parts() {
    // 2.x treats a null object as a caller's bug, even when freeing.
    errno_keeper keep;
    if (request_config) gpiod_request_config_free(request_config);
    if (line_config) gpiod_line_config_free(line_config);
    if (settings) gpiod_line_settings_free(settings);
  }
};

// As many events as the kernel queues for a one-line request, and as 1.x
// reads at once.
constexpr size_t EVENT_BATCH = 16;

gpiod_line_request *request_line(wl_gpiod_line *line, const char *consumer, int flags, gpiod_line_direction direction,
                                 int default_val, bool edges) {
  request_parts parts;
  parts.settings = gpiod_line_settings_new();
  parts.line_config = gpiod_line_config_new();
  parts.request_config = gpiod_request_config_new();
  if (!parts.settings || !parts.line_config || !parts.request_config) return nullptr;
  if (gpiod_line_settings_set_direction(parts.settings, direction) < 0) return nullptr;
  gpiod_line_settings_set_active_low(parts.settings, (flags & WL_GPIOD_LINE_REQUEST_FLAG_ACTIVE_LOW) != 0);
  if (direction == GPIOD_LINE_DIRECTION_OUTPUT &&
      gpiod_line_settings_set_output_value(parts.settings,
                                           default_val ? GPIOD_LINE_VALUE_ACTIVE : GPIOD_LINE_VALUE_INACTIVE) < 0)
    return nullptr;
  if (edges && gpiod_line_settings_set_edge_detection(parts.settings, GPIOD_LINE_EDGE_BOTH) < 0) return nullptr;
  const unsigned int offset = line->offset;
  if (gpiod_line_config_add_line_settings(parts.line_config, &offset, 1, parts.settings) < 0) return nullptr;
  gpiod_request_config_set_consumer(parts.request_config, consumer);
  return gpiod_chip_request_lines(line->chip->chip, parts.request_config, parts.line_config);
}

int line_request(wl_gpiod_line *line, const char *consumer, int flags, gpiod_line_direction direction, int default_val,
                 bool edges = false) {
  if (!line || (flags & ~WL_GPIOD_LINE_REQUEST_FLAG_ACTIVE_LOW) != 0) {
    errno = EINVAL;
    return -1;
  }
  pthread_mutex_lock(&line->lock);
  int result = -1;
  if (line->request) {
    errno = EBUSY;
  } else {
    gpiod_edge_event_buffer *buffer = nullptr;
    if (edges) buffer = gpiod_edge_event_buffer_new(EVENT_BATCH);
    if (!edges || buffer) line->request = request_line(line, consumer, flags, direction, default_val, edges);
    if (line->request) {
      line->events = buffer;
      result = 0;
    } else if (buffer) {
      errno_keeper keep;
      gpiod_edge_event_buffer_free(buffer);
    }
  }
  errno_keeper keep;
  pthread_mutex_unlock(&line->lock);
  return result;
}

// Ends the request under the line's lock; the caller holds no lock.
void line_end_request(wl_gpiod_line *line) {
  pthread_mutex_lock(&line->lock);
  if (line->request) {
    gpiod_line_request_release(line->request);
    line->request = nullptr;
  }
  if (line->events) {
    gpiod_edge_event_buffer_free(line->events);
    line->events = nullptr;
  }
  pthread_mutex_unlock(&line->lock);
}

}  // namespace

wl_gpiod_chip *wl_gpiod_chip_open(const char *path) {
  gpiod_chip *chip = gpiod_chip_open(path);
  if (!chip) return nullptr;
  // Read once, as 1.x does at open: look-ups past the last line fail early.
  gpiod_chip_info *info = gpiod_chip_get_info(chip);
  if (!info) {
    errno_keeper keep;
    gpiod_chip_close(chip);
    return nullptr;
  }
  const size_t num_lines = gpiod_chip_info_get_num_lines(info);
  gpiod_chip_info_free(info);

  auto *handle = static_cast<wl_gpiod_chip *>(calloc(1, sizeof(wl_gpiod_chip)));
  if (!handle) {
    errno_keeper keep;
    gpiod_chip_close(chip);
    return nullptr;
  }
  handle->chip = chip;
  handle->num_lines = static_cast<unsigned int>(num_lines);
  return handle;
}

wl_gpiod_line *wl_gpiod_chip_get_line(wl_gpiod_chip *chip, unsigned int offset) {
  if (!chip || offset >= chip->num_lines) {
    errno = EINVAL;
    return nullptr;
  }
  for (wl_gpiod_line *line = chip->lines; line; line = line->next) {
    if (line->offset == offset) return line;
  }
  // As 1.x, a line that cannot be described cannot be had.
  gpiod_line_info *info = gpiod_chip_get_line_info(chip->chip, offset);
  if (!info) return nullptr;

  auto *line = static_cast<wl_gpiod_line *>(calloc(1, sizeof(wl_gpiod_line)));
  if (!line) {
    gpiod_line_info_free(info);
    return nullptr;
  }
  const char *name = gpiod_line_info_get_name(info);
  if (name) snprintf(line->name, sizeof line->name, "%s", name);
  gpiod_line_info_free(info);
  int rc = pthread_mutex_init(&line->lock, nullptr);
  if (rc != 0) {
    free(line);
    errno = rc;
    return nullptr;
  }
  line->chip = chip;
  line->offset = offset;
  line->next = chip->lines;
  chip->lines = line;
  return line;
}

int wl_gpiod_line_request_output_flags(wl_gpiod_line *line, const char *consumer, int flags, int default_val) {
  return line_request(line, consumer, flags, GPIOD_LINE_DIRECTION_OUTPUT, default_val);
}

int wl_gpiod_line_request_input_flags(wl_gpiod_line *line, const char *consumer, int flags) {
  return line_request(line, consumer, flags, GPIOD_LINE_DIRECTION_INPUT, 0);
}

int wl_gpiod_line_get_value(wl_gpiod_line *line) {
  if (!line) {
    errno = EINVAL;
    return -1;
  }
  pthread_mutex_lock(&line->lock);
  int result = -1;
  if (!line->request) {
    errno = EPERM;
  } else {
    gpiod_line_value value = gpiod_line_request_get_value(line->request, line->offset);
    if (value != GPIOD_LINE_VALUE_ERROR) result = value == GPIOD_LINE_VALUE_ACTIVE ? 1 : 0;
  }
  errno_keeper keep;
  pthread_mutex_unlock(&line->lock);
  return result;
}

int wl_gpiod_line_set_value(wl_gpiod_line *line, int value) {
  if (!line) {
    errno = EINVAL;
    return -1;
  }
  pthread_mutex_lock(&line->lock);
  int result = -1;
  if (!line->request)
    errno = EPERM;
  else
    result = gpiod_line_request_set_value(line->request, line->offset,
                                          value ? GPIOD_LINE_VALUE_ACTIVE : GPIOD_LINE_VALUE_INACTIVE) < 0
                 ? -1
                 : 0;
  errno_keeper keep;
  pthread_mutex_unlock(&line->lock);
  return result;
}

void wl_gpiod_line_release(wl_gpiod_line *line) {
  if (line) line_end_request(line);
}

void wl_gpiod_chip_close(wl_gpiod_chip *chip) {
  if (!chip) return;
  wl_gpiod_line *line = chip->lines;
  while (line) {
    wl_gpiod_line *next = line->next;
    line_end_request(line);
    pthread_mutex_destroy(&line->lock);
    free(line);
    line = next;
  }
  gpiod_chip_close(chip->chip);
  free(chip);
}

int wl_gpiod_line_request_both_edges_events_flags(wl_gpiod_line *line, const char *consumer, int flags) {
  return line_request(line, consumer, flags, GPIOD_LINE_DIRECTION_INPUT, 0, true);
}

int wl_gpiod_line_event_get_fd(wl_gpiod_line *line) {
  if (!line) {
    errno = EINVAL;
    return -1;
  }
  pthread_mutex_lock(&line->lock);
  int fd = -1;
  if (!line->request || !line->events)
    errno = EPERM;
  else
    fd = gpiod_line_request_get_fd(line->request);
  errno_keeper keep;
  pthread_mutex_unlock(&line->lock);
  return fd;
}

int wl_gpiod_line_event_read_multiple(wl_gpiod_line *line, wl_gpiod_line_event *events, unsigned int num_events) {
  if (!line || !events) {
    errno = EINVAL;
    return -1;
  }
  if (num_events > EVENT_BATCH) num_events = EVENT_BATCH;
  pthread_mutex_lock(&line->lock);
  int n = -1;
  if (!line->request || !line->events) {
    errno = EPERM;
  } else {
    n = gpiod_line_request_read_edge_events(line->request, line->events, num_events);
    for (int i = 0; i < n; i++) {
      gpiod_edge_event *e = gpiod_edge_event_buffer_get_event(line->events, static_cast<unsigned long>(i));
      uint64_t ns = gpiod_edge_event_get_timestamp_ns(e);
      events[i].ts.tv_sec = static_cast<time_t>(ns / 1000000000u);
      events[i].ts.tv_nsec = static_cast<long>(ns % 1000000000u);
      events[i].event_type = gpiod_edge_event_get_event_type(e) == GPIOD_EDGE_EVENT_RISING_EDGE
                                 ? WL_GPIOD_LINE_EVENT_RISING_EDGE
                                 : WL_GPIOD_LINE_EVENT_FALLING_EDGE;
    }
  }
  errno_keeper keep;
  pthread_mutex_unlock(&line->lock);
  return n;
}

wl_gpiod_line *wl_gpiod_chip_find_line(wl_gpiod_chip *chip, const char *name) {
  if (!chip || !name) {
    errno = EINVAL;
    return nullptr;
  }
  int offset = gpiod_chip_get_line_offset_from_name(chip->chip, name);
  if (offset < 0) return nullptr;
  return wl_gpiod_chip_get_line(chip, static_cast<unsigned int>(offset));
}

unsigned int wl_gpiod_line_offset(wl_gpiod_line *line) { return line ? line->offset : 0; }

const char *wl_gpiod_line_name(wl_gpiod_line *line) { return line && line->name[0] ? line->name : nullptr; }
