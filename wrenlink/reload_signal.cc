/*
 * Turns SIGHUP into a callback on the main loop by way of a pipe. reload_signal_install blocks the
 * signal and makes the pipe and handler; reload_signal_watch hooks the read end into uloop and
 * only then unblocks, so a SIGHUP that arrives in between stays pending and is not lost.
 */
#include "reload_signal.h"

#include <libubus.h>

#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

namespace {

int hup_pipe[2] = {-1, -1};
uloop_fd hup_fd;
void (*reload_cb)(void);

void on_sighup(int) {
  // write may change errno under the code that the signal interrupted.
  int saved = errno;
  char byte = 'h';
  // A full pipe already holds a reload to come.
  ssize_t ignored = write(hup_pipe[1], &byte, 1);
  (void)ignored;
  errno = saved;
}

void hup_readable(uloop_fd *fd, unsigned int) {
  char bytes[64];
  bool any = false;
  while (read(fd->fd, bytes, sizeof bytes) > 0) any = true;
  if (any && reload_cb) reload_cb();
}

}  // namespace

int reload_signal_install(void) {
  sigset_t hup;
  sigemptyset(&hup);
  sigaddset(&hup, SIGHUP);
  if (pthread_sigmask(SIG_BLOCK, &hup, nullptr) != 0) return -1;
  // Non-blocking at both ends: a full pipe must not stall the handler, nor an empty one the
  // draining loop.
  if (pipe2(hup_pipe, O_CLOEXEC | O_NONBLOCK) < 0) return -1;
  struct sigaction sa = {};
  sa.sa_handler = on_sighup;
  sa.sa_flags = SA_RESTART;
  sigemptyset(&sa.sa_mask);
  return sigaction(SIGHUP, &sa, nullptr);
}

int reload_signal_watch(void (*on_reload)(void)) {
  if (hup_pipe[0] < 0) {
    errno = EBADF;
    return -1;
  }
  reload_cb = on_reload;
  hup_fd.fd = hup_pipe[0];
  hup_fd.cb = hup_readable;
  if (uloop_fd_add(&hup_fd, ULOOP_READ) < 0) return -1;
  sigset_t hup;
  sigemptyset(&hup);
  sigaddset(&hup, SIGHUP);
  return pthread_sigmask(SIG_UNBLOCK, &hup, nullptr) == 0 ? 0 : -1;
}

void reload_signal_stop(void) {
  if (hup_pipe[0] >= 0) uloop_fd_delete(&hup_fd);
  reload_cb = nullptr;
}
