#include "daemon_signal.h"

#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

namespace {

// The whole command line of a process (NUL-separated), or 0 bytes.
size_t read_cmdline(const char *pid, char *buf, size_t size) {
  char path[300];
  snprintf(path, sizeof path, "/proc/%s/cmdline", pid);
  int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return 0;
  size_t n = 0;
  ssize_t got;
  while (n < size - 1 && (got = read(fd, buf + n, size - 1 - n)) > 0) n += static_cast<size_t>(got);
  close(fd);
  buf[n] = '\0';
  return n;
}

bool is_wrenlink(const char *arg) {
  const char *base = strrchr(arg, '/');
  return strcmp(base ? base + 1 : arg, "wrenlink") == 0;
}

// The settings file a wrenlink command line names, or null. The program is
// the first word, or a later one under an emulator or a wrapper that runs
// it (qemu-user puts itself first).
const char *settings_argument(const char *argv, size_t len) {
  const char *end = argv + len;
  const char *a = argv;
  while (a < end && !is_wrenlink(a)) a += strlen(a) + 1;
  if (a >= end) return nullptr;
  for (a += strlen(a) + 1; a < end; a += strlen(a) + 1) {
    const char *next = a + strlen(a) + 1;
    if ((strcmp(a, "-p") == 0 || strcmp(a, "--path") == 0) && next < end) return next;
    if (strncmp(a, "--path=", 7) == 0) return a + 7;
    if (strncmp(a, "-p", 2) == 0 && a[2]) return a + 2;
  }
  return nullptr;
}

}  // namespace

int signal_wrenlink_serving(const char *file, int sig) {
  char want[PATH_MAX];
  if (!realpath(file, want)) return -1;
  DIR *proc = opendir("/proc");
  if (!proc) return -1;
  int signalled = 0;
  static char cmdline[8192];
  for (struct dirent *e; (e = readdir(proc));) {
    if (e->d_name[0] < '1' || e->d_name[0] > '9') continue;
    size_t len = read_cmdline(e->d_name, cmdline, sizeof cmdline);
    if (len == 0) continue;
    const char *arg = settings_argument(cmdline, len);
    if (!arg) continue;
    char seen[PATH_MAX + 64];
    if (arg[0] == '/')
      snprintf(seen, sizeof seen, "%s", arg);
    else
      snprintf(seen, sizeof seen, "/proc/%s/cwd/%s", e->d_name, arg);
    char resolved[PATH_MAX];
    if (!realpath(seen, resolved) || strcmp(resolved, want) != 0) continue;
    if (kill(static_cast<pid_t>(atol(e->d_name)), sig) == 0) signalled++;
  }
  closedir(proc);
  return signalled;
}
