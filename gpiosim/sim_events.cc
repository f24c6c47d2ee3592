#include "sim_events.h"

#include <errno.h>
#include <fcntl.h>
#include <linux/gpio.h>
#include <stdio.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

int sim_event_path(const char *state_file, unsigned offset, char *out, size_t size) {
  int n = snprintf(out, size, "%s.line%u.events", state_file, offset);
  if (n < 0 || (size_t)n >= size) {
    errno = ENAMETOOLONG;
    return -1;
  }
  return 0;
}

int sim_event_open(const char *state_file, unsigned offset, int *read_fd, int *keep_fd) {
  char path[SIM_PATH_SIZE + 32];
  if (sim_event_path(state_file, offset, path, sizeof path) < 0) return -1;
  // A FIFO left by a requester that died holds nothing for us.
  unlink(path);
  if (mkfifo(path, 0600) < 0) return -1;
  int rd = open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (rd < 0) {
    int err = errno;
    unlink(path);
    errno = err;
    return -1;
  }
  int keep = open(path, O_WRONLY | O_NONBLOCK | O_CLOEXEC);
  // Blocking reads, as on the kernel's line-event descriptor.
  if (keep < 0 || fcntl(rd, F_SETFL, 0) < 0) {
    int err = errno;
    if (keep >= 0) close(keep);
    close(rd);
    unlink(path);
    errno = err;
    return -1;
  }
  *read_fd = rd;
  *keep_fd = keep;
  return 0;
}

void sim_event_close(const char *state_file, unsigned offset, int read_fd, int keep_fd) {
  int err = errno;
  if (read_fd >= 0) close(read_fd);
  if (keep_fd >= 0) close(keep_fd);
  char path[SIM_PATH_SIZE + 32];
  if (sim_event_path(state_file, offset, path, sizeof path) == 0) unlink(path);
  errno = err;
}

void sim_event_emit(const char *state_file, unsigned offset, sim_line *line) {
  if (!line->used || line->owner_pid == 0 || line->dir != SIM_DIR_IN) return;
  int logical = sim_line_logical(line);
  int wanted = logical ? SIM_EDGE_RISING : SIM_EDGE_FALLING;
  if (!(line->edges & wanted)) return;
  int err = errno;
  char path[SIM_PATH_SIZE + 32];
  int fd = -1;
  if (sim_event_path(state_file, offset, path, sizeof path) == 0) fd = open(path, O_WRONLY | O_NONBLOCK | O_CLOEXEC);
  int queued = 0;
  if (fd < 0 || ioctl(fd, FIONREAD, &queued) < 0 || (size_t)queued >= SIM_EVENT_QUEUE * sizeof(gpioevent_data)) {
    line->dropped++;
  } else {
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    gpioevent_data ev = {};
    ev.timestamp = (unsigned long long)now.tv_sec * 1000000000ull + (unsigned long long)now.tv_nsec;
    ev.id = logical ? GPIOEVENT_EVENT_RISING_EDGE : GPIOEVENT_EVENT_FALLING_EDGE;
    // One record is far below PIPE_BUF: written whole or not at all.
    if (write(fd, &ev, sizeof ev) == (ssize_t)sizeof ev)
      line->events++;
    else
      line->dropped++;
  }
  if (fd >= 0) close(fd);
  errno = err;
}
