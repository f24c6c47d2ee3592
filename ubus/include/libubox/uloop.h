/*
 * uloop: the single-threaded event loop (epoll) of the bus programs.
 *
 * uloop_init creates the epoll fd and a non-blocking self-pipe (both
 * CLOEXEC) and installs handlers for SIGINT and SIGTERM (and SIGCHLD unless
 * uloop_handle_sigchld was cleared), each only where the signal is still
 * SIG_DFL, without SA_RESTART: a blocking call may fail with EINTR. SIGPIPE
 * is set to SIG_IGN when it is SIG_DFL. SIGINT/SIGTERM end the running loop
 * and uloop_run returns the signal number. After SIGCHLD the loop reaps
 * every child (waitpid(-1, WNOHANG)) on its next iteration, registered with
 * uloop_process_add or not. A signal may arrive on any thread.
 *
 * uloop_run clears uloop_cancelled on entry: a uloop_end() or a signal
 * before it is lost. uloop_run_timeout(t >= 0) runs one iteration waiting at
 * most t ms. uloop_done restores each signal whose handler is still uloop's.
 *
 * Use it from one thread only.
 * C API header with plain C declarations, as the router's own: C++ includes
 * it through <libubus.h> or inside extern "C" { }, or fails to link.
 */
#ifndef LIBUBOX_ULOOP_H
#define LIBUBOX_ULOOP_H

#include <sys/time.h>
#include <sys/types.h>
#include <stdbool.h>
#include <stdint.h>
#include <signal.h>

#include "list.h"

#define ULOOP_READ (1 << 0)
#define ULOOP_WRITE (1 << 1)
#define ULOOP_EDGE_TRIGGER (1 << 2)
#define ULOOP_BLOCKING (1 << 3)
#define ULOOP_EVENT_MASK (ULOOP_READ | ULOOP_WRITE)
/* Internal flags. */
#define ULOOP_EVENT_BUFFERED (1 << 4)
#define ULOOP_ERROR_CB (1 << 6)

struct uloop_fd;
struct uloop_timeout;
struct uloop_process;
struct uloop_signal;

typedef void (*uloop_fd_handler)(struct uloop_fd *u, unsigned int events);
typedef void (*uloop_timeout_handler)(struct uloop_timeout *t);
typedef void (*uloop_process_handler)(struct uloop_process *c, int ret);
typedef void (*uloop_signal_handler)(struct uloop_signal *s);

struct uloop_fd {
  uloop_fd_handler cb;
  int fd;
  bool eof;
  bool error;
  bool registered;
  uint8_t flags;
};

struct uloop_timeout {
  struct list_head list;
  bool pending;

  uloop_timeout_handler cb;
  struct timeval time;
};

struct uloop_process {
  struct list_head list;
  bool pending;

  uloop_process_handler cb;
  pid_t pid;
};

struct uloop_signal {
  struct list_head list;
  struct sigaction orig;
  bool pending;

  uloop_signal_handler cb;
  int signo;
};

extern bool uloop_cancelled;
extern bool uloop_handle_sigchld;
/* Called after each fd add (with its flags) and delete (with 0), if set. */
extern uloop_fd_handler uloop_fd_set_cb;

/*
 * Registers (or updates) `sock` for ULOOP_READ (epoll IN plus RDHUP) and/or
 * ULOOP_WRITE. Without ULOOP_BLOCKING the fd is made O_NONBLOCK when first
 * registered. Flags with neither READ nor WRITE delete the fd. On EPOLLERR
 * or EPOLLHUP `error` is set and, unless ULOOP_ERROR_CB, the fd is deleted
 * before its callback runs; RDHUP sets `eof`. Returns 0 or -1.
 */
int uloop_fd_add(struct uloop_fd *sock, unsigned int flags);
int uloop_fd_delete(struct uloop_fd *sock);

/* Milliseconds until the first pending timeout (0 if due), -1 if none. */
int uloop_get_next_timeout(void);
/* Each returns -1 when the timeout is already pending (add) or not pending (cancel). */
int uloop_timeout_add(struct uloop_timeout *timeout);
int uloop_timeout_set(struct uloop_timeout *timeout, int msecs);
int uloop_timeout_cancel(struct uloop_timeout *timeout);
/* Milliseconds left (negative when overdue), -1 when not pending. */
int uloop_timeout_remaining(struct uloop_timeout *timeout) __attribute__((deprecated("use uloop_timeout_remaining64")));
int64_t uloop_timeout_remaining64(struct uloop_timeout *timeout);

int uloop_process_add(struct uloop_process *p);
int uloop_process_delete(struct uloop_process *p);

/* Calls s->cb from the loop after signal s->signo (installed over anything). */
int uloop_signal_add(struct uloop_signal *s);
int uloop_signal_delete(struct uloop_signal *s);

/* True while a loop is running and has been asked to end. */
bool uloop_cancelling(void);

static inline void uloop_end(void) { uloop_cancelled = true; }

int uloop_init(void);
/* Returns the signal number that ended the loop (SIGINT, SIGTERM), else 0. */
int uloop_run_timeout(int timeout);
static inline int uloop_run(void) { return uloop_run_timeout(-1); }
void uloop_done(void);

#endif
