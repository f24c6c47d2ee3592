// The libgpiod 1.x calls the daemon uses, over the simulated chip of the
// state file. Preloaded into the unchanged daemon, these definitions come
// before the real library's. The contract follows libgpiod 1.6 on the kernel's
// character device: -1 or null with errno, line objects owned by their chip,
// logical values through active-low, any non-zero value taken as 1.
//
// Everything here is lazy (no constructors) and needs no libstdc++, so the
// library loads cleanly ahead of the sanitizer runtimes.
#include <gpiod.h>
#include <linux/gpio.h>

#include <atomic>
#include <errno.h>
#include <new>
#include <poll.h>
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "process_owner.h"
#include "sim_events.h"
#include "sim_state.h"
#include "state_store.h"

struct gpiod_line {
  unsigned offset;
  gpiod_chip *chip;
  // Set once our request has succeeded, cleared on release. Value calls on
  // other threads only read it.
  std::atomic<int> requested;
  // The edge-event descriptor of an event request (else -1) and the
  // FIFO's write end that keeps it from reporting a hang-up.
  int event_fd;
  int keep_fd;
  // The line's name as the chip gave it at the last look-up, "" for none.
  char name[SIM_LABEL_SIZE];
};

struct gpiod_chip {
  char *state_file;  // fixed at open: later changes to the environment do not move the chip
  unsigned num_lines;
  unsigned long gen;     // the chip this handle was opened on
  pthread_mutex_t lock;  // guards `lines`
  gpiod_line **lines;
};

namespace {

// Real libgpiod dereferences a null handle; fail as loudly, with a reason.
[[noreturn]] void null_handle(const char *call) {
  fprintf(stderr, "gpiosim: %s called with a null handle\n", call);
  abort();
}

// The chip this handle was opened on is still there: a removed or re-made
// chip answers with ENODEV, as the kernel does once a device is gone.
bool chip_alive(const gpiod_chip *handle, const sim_chip *chip) {
  if (!chip->present || chip->kind != SIM_KIND_CHIP || chip->gen != handle->gen || chip->lines != handle->num_lines) {
    errno = ENODEV;
    return false;
  }
  return true;
}

// Our request of `line` as the chip sees it, or null with ENODEV when the
// chip has dropped it (removed or made anew).
sim_line *our_line(const gpiod_line *line, sim_chip *chip) {
  if (!chip_alive(line->chip, chip)) return nullptr;
  sim_line *l = &chip->line[line->offset];
  if (!l->used || l->owner_pid != getpid()) {
    errno = ENODEV;
    return nullptr;
  }
  return l;
}

// Flag combinations libgpiod refuses before asking the kernel.
bool flags_valid(int dir, int flags) {
  int drive = flags & (GPIOD_LINE_REQUEST_FLAG_OPEN_DRAIN | GPIOD_LINE_REQUEST_FLAG_OPEN_SOURCE);
  if (drive && dir != SIM_DIR_OUT) return false;
  if (drive == (GPIOD_LINE_REQUEST_FLAG_OPEN_DRAIN | GPIOD_LINE_REQUEST_FLAG_OPEN_SOURCE)) return false;
  int bias = 0;
  bias += (flags & GPIOD_LINE_REQUEST_FLAG_BIAS_DISABLE) ? 1 : 0;
  bias += (flags & GPIOD_LINE_REQUEST_FLAG_BIAS_PULL_UP) ? 1 : 0;
  bias += (flags & GPIOD_LINE_REQUEST_FLAG_BIAS_PULL_DOWN) ? 1 : 0;
  return bias <= 1;
}

int request_line(gpiod_line *line, const char *consumer, int flags, int dir, int default_val, int edges = 0) {
  if (!line)
    null_handle(dir == SIM_DIR_OUT ? "gpiod_line_request_output_flags"
                : edges            ? "gpiod_line_request_*_events_flags"
                                   : "gpiod_line_request_input_flags");
  // libgpiod checks its own bookkeeping first: a line we hold is busy.
  if (line->requested.load(std::memory_order_acquire)) {
    errno = EBUSY;
    return -1;
  }
  if (!flags_valid(dir, flags)) {
    errno = EINVAL;
    return -1;
  }
  pid_t pid = getpid();
  unsigned long long start = sim_process_start(pid);
  int rc = sim_with_state(line->chip->state_file, true, [&](sim_chip *chip, bool *changed) {
    if (!chip_alive(line->chip, chip)) return -1;
    if (sim_chip_reap(chip)) *changed = true;
    sim_line *l = &chip->line[line->offset];
    if (l->used) {
      errno = EBUSY;
      return -1;
    }
    if (l->fail_request) {
      errno = l->fail_request;
      return -1;
    }
    if (edges && sim_event_open(line->chip->state_file, line->offset, &line->event_fd, &line->keep_fd) < 0) return -1;
    l->used = 1;
    sim_copy_label(l->consumer, consumer);
    l->owner_pid = pid;
    l->owner_start = start;
    l->dir = dir;
    l->flags = flags;
    l->active_low = (flags & GPIOD_LINE_REQUEST_FLAG_ACTIVE_LOW) ? 1 : 0;
    l->edges = edges;
    if (dir == SIM_DIR_OUT) {
      l->default_val = default_val ? 1 : 0;
      l->phys = l->default_val ^ l->active_low;
    } else {
      l->phys = l->drive;
    }
    l->requests++;
    *changed = true;
    return 0;
  });
  if (rc == 0) {
    line->requested.store(1, std::memory_order_release);
  } else if (line->event_fd >= 0) {
    // The request was not written back: its FIFO goes too.
    sim_event_close(line->chip->state_file, line->offset, line->event_fd, line->keep_fd);
    line->event_fd = -1;
    line->keep_fd = -1;
  }
  return rc;
}

}  // namespace

extern "C" {

struct gpiod_chip *gpiod_chip_open(const char *path) {
  if (!path) {
    errno = EFAULT;
    return nullptr;
  }
  const char *file = sim_state_file();
  if (!file) {
    errno = ENOENT;
    return nullptr;
  }
  unsigned lines = 0;
  unsigned long gen = 0;
  int rc = sim_with_state(file, false, [&](sim_chip *chip, bool *) {
    if (!chip->present || strcmp(chip->path, path) != 0) {
      errno = ENOENT;
      return -1;
    }
    if (chip->fail_open) {
      errno = chip->fail_open;
      return -1;
    }
    // libgpiod's answer for a path that is no GPIO character device.
    if (chip->kind != SIM_KIND_CHIP) {
      errno = ENOTTY;
      return -1;
    }
    lines = chip->lines;
    gen = chip->gen;
    return 0;
  });
  if (rc < 0) return nullptr;

  gpiod_chip *chip = static_cast<gpiod_chip *>(calloc(1, sizeof(*chip)));
  if (!chip) {
    errno = ENOMEM;
    return nullptr;
  }
  chip->state_file = strdup(file);
  if (!chip->state_file) {
    free(chip);
    errno = ENOMEM;
    return nullptr;
  }
  chip->num_lines = lines;
  chip->gen = gen;
  pthread_mutex_init(&chip->lock, nullptr);
  return chip;
}

void gpiod_chip_close(struct gpiod_chip *chip) {
  if (!chip) null_handle("gpiod_chip_close");
  if (chip->lines) {
    for (unsigned i = 0; i < chip->num_lines; i++) {
      gpiod_line *line = chip->lines[i];
      if (line) {
        gpiod_line_release(line);
        line->~gpiod_line();
        free(line);
      }
    }
    free(chip->lines);
  }
  pthread_mutex_destroy(&chip->lock);
  free(chip->state_file);
  free(chip);
}

struct gpiod_line *gpiod_chip_get_line(struct gpiod_chip *chip, unsigned int offset) {
  if (!chip) null_handle("gpiod_chip_get_line");
  if (offset >= chip->num_lines) {
    errno = EINVAL;
    return nullptr;
  }

  pthread_mutex_lock(&chip->lock);
  gpiod_line *line = nullptr;
  if (!chip->lines) chip->lines = static_cast<gpiod_line **>(calloc(chip->num_lines, sizeof(gpiod_line *)));
  if (chip->lines) {
    line = chip->lines[offset];
    if (!line) {
      void *mem = malloc(sizeof(gpiod_line));
      if (mem) {
        line = new (mem) gpiod_line;
        line->offset = offset;
        line->chip = chip;
        line->event_fd = -1;
        line->keep_fd = -1;
        line->name[0] = '\0';
        line->requested.store(0, std::memory_order_relaxed);
        chip->lines[offset] = line;
      }
    }
  }
  pthread_mutex_unlock(&chip->lock);
  if (!line) {
    errno = ENOMEM;
    return nullptr;
  }

  // libgpiod reads the line's information from the kernel on every look-up.
  int rc = sim_with_state(chip->state_file, false, [&](sim_chip *state, bool *) {
    if (!chip_alive(chip, state)) return -1;
    if (state->line[offset].fail_info) {
      errno = state->line[offset].fail_info;
      return -1;
    }
    memcpy(line->name, state->line[offset].name, sizeof line->name);
    return 0;
  });
  return rc < 0 ? nullptr : line;
}

int gpiod_line_request_output_flags(struct gpiod_line *line, const char *consumer, int flags, int default_val) {
  return request_line(line, consumer, flags, SIM_DIR_OUT, default_val);
}

int gpiod_line_request_input_flags(struct gpiod_line *line, const char *consumer, int flags) {
  return request_line(line, consumer, flags, SIM_DIR_IN, 0);
}

int gpiod_line_get_value(struct gpiod_line *line) {
  if (!line) null_handle("gpiod_line_get_value");
  if (!line->requested.load(std::memory_order_acquire)) {
    errno = EPERM;
    return -1;
  }
  return sim_with_state(line->chip->state_file, true, [&](sim_chip *chip, bool *changed) {
    sim_line *l = our_line(line, chip);
    if (!l) return -1;
    l->gets++;
    *changed = true;
    if (l->fail_get) {
      errno = l->fail_get;
      return -1;
    }
    return sim_line_logical(l);
  });
}

int gpiod_line_set_value(struct gpiod_line *line, int value) {
  if (!line) null_handle("gpiod_line_set_value");
  if (!line->requested.load(std::memory_order_acquire)) {
    errno = EPERM;
    return -1;
  }
  return sim_with_state(line->chip->state_file, true, [&](sim_chip *chip, bool *changed) {
    sim_line *l = our_line(line, chip);
    if (!l) return -1;
    l->sets++;
    *changed = true;
    // The kernel refuses to drive a line requested as input; libgpiod
    // 1.6 refuses one requested for events itself, with EINVAL.
    if (l->dir != SIM_DIR_OUT) {
      errno = l->edges ? EINVAL : EPERM;
      return -1;
    }
    if (l->fail_set) {
      errno = l->fail_set;
      return -1;
    }
    l->phys = (value ? 1 : 0) ^ l->active_low;
    return 0;
  });
}

void gpiod_line_release(struct gpiod_line *line) {
  if (!line) null_handle("gpiod_line_release");
  if (!line->requested.load(std::memory_order_acquire)) return;
  int err = errno;
  // Like closing the request descriptor: cannot fail for the caller. A
  // vanished chip or state file leaves nothing to free.
  sim_with_state(line->chip->state_file, true, [&](sim_chip *chip, bool *changed) {
    sim_line *l = our_line(line, chip);
    if (l) {
      sim_line_free(l);
      *changed = true;
    }
    // Under the lock: nobody writes an event into a FIFO going away.
    if (line->event_fd >= 0) sim_event_close(line->chip->state_file, line->offset, line->event_fd, line->keep_fd);
    return 0;
  });
  if (line->event_fd >= 0)  // the state file was gone: close all the same
    sim_event_close(line->chip->state_file, line->offset, line->event_fd, line->keep_fd);
  line->event_fd = -1;
  line->keep_fd = -1;
  line->requested.store(0, std::memory_order_release);
  errno = err;
}

// Edge events, as libgpiod 1.6 gives them over the kernel's line-event
// descriptor.

int gpiod_line_request_rising_edge_events_flags(struct gpiod_line *line, const char *consumer, int flags) {
  return request_line(line, consumer, flags, SIM_DIR_IN, 0, SIM_EDGE_RISING);
}

int gpiod_line_request_falling_edge_events_flags(struct gpiod_line *line, const char *consumer, int flags) {
  return request_line(line, consumer, flags, SIM_DIR_IN, 0, SIM_EDGE_FALLING);
}

int gpiod_line_request_both_edges_events_flags(struct gpiod_line *line, const char *consumer, int flags) {
  return request_line(line, consumer, flags, SIM_DIR_IN, 0, SIM_EDGE_RISING | SIM_EDGE_FALLING);
}

int gpiod_line_request_rising_edge_events(struct gpiod_line *line, const char *consumer) {
  return gpiod_line_request_rising_edge_events_flags(line, consumer, 0);
}

int gpiod_line_request_falling_edge_events(struct gpiod_line *line, const char *consumer) {
  return gpiod_line_request_falling_edge_events_flags(line, consumer, 0);
}

int gpiod_line_request_both_edges_events(struct gpiod_line *line, const char *consumer) {
  return gpiod_line_request_both_edges_events_flags(line, consumer, 0);
}

int gpiod_line_event_get_fd(struct gpiod_line *line) {
  if (!line) null_handle("gpiod_line_event_get_fd");
  if (!line->requested.load(std::memory_order_acquire) || line->event_fd < 0) {
    errno = EPERM;
    return -1;
  }
  return line->event_fd;
}

int gpiod_line_event_wait(struct gpiod_line *line, const struct timespec *timeout) {
  int fd = gpiod_line_event_get_fd(line);
  if (fd < 0) return -1;
  struct pollfd p = {fd, POLLIN | POLLPRI, 0};
  int rc = ppoll(&p, 1, timeout, nullptr);
  if (rc < 0) return -1;
  return rc > 0 ? 1 : 0;
}

int gpiod_line_event_read_fd_multiple(int fd, struct gpiod_line_event *events, unsigned int num_events) {
  // libgpiod reads at most 16 records in one go.
  gpioevent_data data[SIM_EVENT_QUEUE];
  if (num_events > SIM_EVENT_QUEUE) num_events = SIM_EVENT_QUEUE;
  ssize_t rd = read(fd, data, num_events * sizeof(data[0]));
  if (rd < 0) return -1;
  if ((size_t)rd < sizeof(data[0])) {
    errno = EIO;
    return -1;
  }
  unsigned n = (unsigned)((size_t)rd / sizeof(data[0]));
  for (unsigned i = 0; i < n; i++) {
    events[i].event_type =
        data[i].id == GPIOEVENT_EVENT_RISING_EDGE ? GPIOD_LINE_EVENT_RISING_EDGE : GPIOD_LINE_EVENT_FALLING_EDGE;
    events[i].ts.tv_sec = (time_t)(data[i].timestamp / 1000000000ull);
    events[i].ts.tv_nsec = (long)(data[i].timestamp % 1000000000ull);
  }
  return (int)n;
}

int gpiod_line_event_read_fd(int fd, struct gpiod_line_event *event) {
  return gpiod_line_event_read_fd_multiple(fd, event, 1) < 0 ? -1 : 0;
}

int gpiod_line_event_read_multiple(struct gpiod_line *line, struct gpiod_line_event *events, unsigned int num_events) {
  int fd = gpiod_line_event_get_fd(line);
  if (fd < 0) return -1;
  return gpiod_line_event_read_fd_multiple(fd, events, num_events);
}

int gpiod_line_event_read(struct gpiod_line *line, struct gpiod_line_event *event) {
  return gpiod_line_event_read_multiple(line, event, 1) < 0 ? -1 : 0;
}

// Names given when the chip was made, as the kernel's gpio-sim takes them
// from its line-name property.

struct gpiod_line *gpiod_chip_find_line(struct gpiod_chip *chip, const char *name) {
  if (!chip) null_handle("gpiod_chip_find_line");
  int found = -1;
  int rc = sim_with_state(chip->state_file, false, [&](sim_chip *state, bool *) {
    if (!chip_alive(chip, state)) return -1;
    for (unsigned i = 0; i < state->lines; i++) {
      if (name && *name && strcmp(state->line[i].name, name) == 0) {
        found = (int)i;
        break;
      }
    }
    return 0;
  });
  if (rc < 0) return nullptr;
  if (found < 0) {
    errno = ENOENT;
    return nullptr;
  }
  return gpiod_chip_get_line(chip, (unsigned)found);
}

unsigned int gpiod_line_offset(struct gpiod_line *line) {
  if (!line) null_handle("gpiod_line_offset");
  return line->offset;
}

const char *gpiod_line_name(struct gpiod_line *line) {
  if (!line) null_handle("gpiod_line_name");
  return line->name[0] ? line->name : nullptr;
}

}  // extern "C"
