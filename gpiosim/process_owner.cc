#include "process_owner.h"

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

unsigned long long sim_process_start(pid_t pid) {
  // Opened relative to /proc: a user-mode emulator (qemu-user, which runs
  // the test suite as MIPS programs) answers /proc/self/stat and
  // /proc/<own pid>/stat itself, with the start time of the calling thread,
  // so a process would not know its own lines from another of its threads
  // and others would see a different start. Other paths reach the kernel.
  int proc = open("/proc", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (proc < 0) return 0;
  char path[32];
  snprintf(path, sizeof(path), "%ld/stat", (long)pid);
  int fd = openat(proc, path, O_RDONLY | O_CLOEXEC);
  close(proc);
  if (fd < 0) return 0;
  char buf[1024];
  ssize_t n = read(fd, buf, sizeof(buf) - 1);
  close(fd);
  if (n <= 0) return 0;
  buf[n] = '\0';

  // The command name in parentheses may hold blanks; fields follow the
  // last ')': state is field 3, start time field 22.
  char *p = strrchr(buf, ')');
  if (!p) return 0;
  p++;
  char state = 0;
  for (int field = 3; field <= 22; field++) {
    while (*p == ' ') p++;
    if (!*p) return 0;
    if (field == 3) state = *p;
    if (field == 22) {
      if (state == 'Z' || state == 'X') return 0;
      unsigned long long start = strtoull(p, nullptr, 10);
      // A start of 0 is possible at boot; keep 0 meaning "none".
      return start ? start : 1;
    }
    while (*p && *p != ' ') p++;
  }
  return 0;
}

bool sim_process_alive(pid_t pid, unsigned long long start) {
  if (pid <= 0) return false;
  unsigned long long now = sim_process_start(pid);
  if (now != 0) return start == 0 || now == start;
  // Without /proc there is no telling a zombie or a recycled pid apart.
  if (access("/proc/self/stat", R_OK) != 0) return kill(pid, 0) == 0 || errno == EPERM;
  return false;
}
