// The event loop: epoll for fds, a sorted list for timeouts, and a
// self-pipe that signal handlers write to so that a signal delivered to any
// thread wakes the loop.
extern "C" {
#include <libubox/uloop.h>
}

#include <atomic>
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <signal.h>
#include <string.h>
#include <sys/epoll.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

extern "C" {
// A plain bool visible to C code, so the code here reaches it through __atomic builtins: signal
// handlers write it.
bool uloop_cancelled = false;
// Read only while uloop_init installs the handlers; a later change has no effect on a running
// loop.
bool uloop_handle_sigchld = true;
// Told of each successful add with its flags, and of a removal with 0.
uloop_fd_handler uloop_fd_set_cb = nullptr;
}

namespace {

// Further ready fds stay queued in the kernel for the next epoll_wait.
constexpr int max_events = 10;

// Events fetched by one epoll_wait, still to be dispatched. Runs can nest
// (a callback may run the loop), so the batches form a stack; deleting an
// fd clears its entries in every batch.
struct event_batch {
  struct epoll_event events[max_events];
  int count;
  event_batch *outer;
};

// Negative while the loop is not initialised; uloop_init and run_events both test for that.
int poll_fd = -1;
int waker_pipe[2] = {-1, -1};
struct uloop_fd waker_fd;
event_batch *current_batch = nullptr;
// Nesting level of uloop_run_timeout, 0 outside any run.
int run_depth = 0;

// Sorted by expiry, soonest first: both the next wait and the due check look only at the head.
struct list_head timeouts = LIST_HEAD_INIT(timeouts);
struct list_head processes = LIST_HEAD_INIT(processes);
struct list_head signals = LIST_HEAD_INIT(signals);

// Written by signal handlers, possibly on other threads.
std::atomic<int> waker_write_fd{-1};
// Number of the signal that stopped the loop, handed back by uloop_run_timeout.
std::atomic<int> loop_status{0};
// One flag stands for any number of exits, as reap_children collects until no exited child is
// left.
std::atomic<bool> sigchld_seen{false};

struct saved_action {
  // Meaningful only while installed is set.
  struct sigaction orig;
  bool installed;
};
saved_action saved_int, saved_term, saved_chld, saved_pipe;

// A handler that had to take a lock could deadlock with the very thread it interrupted.
static_assert(std::atomic<int>::is_always_lock_free, "handlers need lock-free atomics");
static_assert(std::atomic<bool>::is_always_lock_free, "handlers need lock-free atomics");

bool cancelled() { return __atomic_load_n(&uloop_cancelled, __ATOMIC_SEQ_CST); }

// Runs inside signal handlers, so it is limited to an atomic load and write(). The byte carries
// the signal number to waker_consume.
void wake(int signo) {
  int fd = waker_write_fd.load();
  // No pipe exists before uloop_init and after uloop_done.
  if (fd < 0) return;
  unsigned char byte = static_cast<unsigned char>(signo);
  // A full pipe already guarantees a wake-up.
  ssize_t ignored = write(fd, &byte, 1);
  (void)ignored;
}

void loop_signal_handler(int signo) {
  // A handler can interrupt code between a failed call and its look at errno.
  int saved_errno = errno;
  if (signo == SIGCHLD) {
    // Only noted here; waitpid and the process callbacks run later, in the loop.
    sigchld_seen.store(true);
  } else {
    // Stored before the flag, so whoever sees the loop cancelled also finds the signal that did
    // it.
    loop_status.store(signo);
    __atomic_store_n(&uloop_cancelled, true, __ATOMIC_SEQ_CST);
  }
  // Comes after the flags, so that a loop woken by the byte finds them set.
  wake(signo);
  errno = saved_errno;
}

// Does nothing but wake the loop; the watch's callback runs from waker_consume, outside signal
// context.
void user_signal_handler(int signo) {
  int saved_errno = errno;
  wake(signo);
  errno = saved_errno;
}

bool is_handler(const struct sigaction *sa, void (*handler)(int)) {
  // With SA_SIGINFO the handler is of the other kind, and sa_handler says nothing about it.
  return !(sa->sa_flags & SA_SIGINFO) && sa->sa_handler == handler;
}

// Takes a signal over only from the default action, without SA_RESTART.
void take_over(int signo, saved_action *saved) {
  struct sigaction current;
  // A signal the program handles or ignores itself is left as it is.
  if (sigaction(signo, nullptr, &current) < 0 || !is_handler(&current, SIG_DFL)) return;
  struct sigaction action;
  memset(&action, 0, sizeof(action));
  action.sa_handler = loop_signal_handler;
  sigemptyset(&action.sa_mask);
  action.sa_flags = 0;
  if (sigaction(signo, &action, nullptr) == 0) {
    saved->orig = current;
    saved->installed = true;
  }
}

// Gives a signal back only if our handler is still the one installed.
void give_back(int signo, saved_action *saved, void (*ours)(int)) {
  if (!saved->installed) return;
  // Cleared before the test below, so a second call has no effect even if the handler was replaced
  // meanwhile.
  saved->installed = false;
  struct sigaction current;
  if (sigaction(signo, nullptr, &current) < 0 || !is_handler(&current, ours)) return;
  sigaction(signo, &saved->orig, nullptr);
}

void install_signals() {
  take_over(SIGINT, &saved_int);
  take_over(SIGTERM, &saved_term);
  if (uloop_handle_sigchld) take_over(SIGCHLD, &saved_chld);

  // A peer that goes away must not kill the process on the next write.
  struct sigaction current;
  // As in take_over, only the default action is replaced. Once ignored, a write to a closed peer
  // fails with EPIPE instead.
  if (sigaction(SIGPIPE, nullptr, &current) == 0 && is_handler(&current, SIG_DFL)) {
    struct sigaction ignore;
    memset(&ignore, 0, sizeof(ignore));
    ignore.sa_handler = SIG_IGN;
    sigemptyset(&ignore.sa_mask);
    if (sigaction(SIGPIPE, &ignore, nullptr) == 0) {
      saved_pipe.orig = current;
      saved_pipe.installed = true;
    }
  }
}

void restore_signals() {
  give_back(SIGINT, &saved_int, loop_signal_handler);
  give_back(SIGTERM, &saved_term, loop_signal_handler);
  give_back(SIGCHLD, &saved_chld, loop_signal_handler);
  // For this signal "ours" is SIG_IGN, the action install_signals put in place.
  give_back(SIGPIPE, &saved_pipe, SIG_IGN);
}

void dispatch_signal(int signo) {
  struct uloop_signal *s, *next;
  // The safe walk allows a callback to delete its own watch.
  list_for_each_entry_safe(s, next, &signals, list) {
    if (s->signo == signo && s->cb) s->cb(s);
  }
}

// Reads until the non-blocking pipe is empty and runs the watches for each byte. Bytes from
// loop_signal_handler pass through as well, but do something only if that signal has a watch.
void waker_consume(struct uloop_fd *fd, unsigned int) {
  unsigned char bytes[32];
  for (;;) {
    ssize_t n = read(fd->fd, bytes, sizeof(bytes));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    for (ssize_t i = 0; i < n; i++) dispatch_signal(bytes[i]);
  }
}

void monotonic_now(struct timeval *tv) {
  struct timespec ts;
  // Unlike wall time, this clock does not jump when the date is set, so timeouts keep their
  // length.
  clock_gettime(CLOCK_MONOTONIC, &ts);
  tv->tv_sec = ts.tv_sec;
  tv->tv_usec = ts.tv_nsec / 1000;
}

// Positive when a is later than b. For 5 s 100 us and 3 s 900000 us it is 2000000 - 899900 =
// 1100100.
int64_t diff_us(const struct timeval *a, const struct timeval *b) {
  return (static_cast<int64_t>(a->tv_sec) - b->tv_sec) * 1000000 + (static_cast<int64_t>(a->tv_usec) - b->tv_usec);
}

// Due timeouts of the running passes (passes nest when a callback runs the
// loop), so that uloop_done can cancel them too.
struct due_list {
  struct list_head list;
  due_list *outer;
};
due_list *current_due = nullptr;

void run_timeouts() {
  struct timeval now;
  monotonic_now(&now);
  // Take the due ones first: a timeout re-armed from a callback, even
  // with no delay, waits for the next iteration and cannot starve the loop.
  due_list due;
  INIT_LIST_HEAD(&due.list);
  while (!list_empty(&timeouts)) {
    auto *t = list_first_entry(&timeouts, struct uloop_timeout, list);
    // The list is sorted, so the first one not yet due ends the search.
    if (diff_us(&t->time, &now) > 0) break;
    // The timeout stays marked pending on the due list, so a callback can still cancel it before
    // its turn.
    list_move_tail(&t->list, &due.list);
  }
  due.outer = current_due;
  current_due = &due;
  // The head is fetched anew each round, because a callback may have cancelled other due timeouts.
  while (!list_empty(&due.list)) {
    auto *t = list_first_entry(&due.list, struct uloop_timeout, list);
    // Unlinked before its callback, which may therefore arm it again or free it; t is not touched
    // afterwards.
    uloop_timeout_cancel(t);
    if (t->cb) t->cb(t);
  }
  current_due = due.outer;
}

void reap_children() {
  // Cleared before collecting: a child that exits meanwhile sets it again and is not missed.
  sigchld_seen.store(false);
  for (;;) {
    int status;
    // Collects any child of the process, so the status of one without a watch is dropped.
    pid_t pid = waitpid(-1, &status, WNOHANG);
    if (pid < 0 && errno == EINTR) continue;
    // 0 means that children remain but none has exited; a negative result, that there are none to
    // wait for.
    if (pid <= 0) break;
    struct uloop_process *p, *next;
    list_for_each_entry_safe(p, next, &processes, list) {
      if (p->pid == pid) {
        // Unlinked first, so the callback may add the watch again or free it.
        uloop_process_delete(p);
        if (p->cb) p->cb(p, status);
        // One exit serves one watch. Leaving here also avoids using next, which the callback may
        // have removed.
        break;
      }
    }
  }
}

void run_events(int timeout) {
  if (poll_fd < 0) {
    // Not initialised: nothing to watch, but timeouts still work.
    poll(nullptr, 0, timeout);
    return;
  }
  event_batch batch;
  batch.outer = current_batch;
  int n = epoll_wait(poll_fd, batch.events, max_events, timeout);
  // A plain timeout or a signal that interrupts the wait goes back to the caller, which checks its
  // flags.
  if (n <= 0) return;
  batch.count = n;
  current_batch = &batch;
  for (int i = 0; i < n; i++) {
    auto *u = static_cast<struct uloop_fd *>(batch.events[i].data.ptr);
    // An earlier callback of this batch, or of a run nested in it, deleted this fd.
    if (!u) continue;
    uint32_t e = batch.events[i].events;
    if (e & (EPOLLERR | EPOLLHUP)) {
      u->error = true;
      // A broken fd would be reported again and again, so it leaves the loop unless its owner
      // asked to handle errors. Its callback still runs below, with error set.
      if (!(u->flags & ULOOP_ERROR_CB)) uloop_fd_delete(u);
    }
    if (!(e & (EPOLLRDHUP | EPOLLIN | EPOLLOUT | EPOLLERR | EPOLLHUP))) continue;
    if (e & EPOLLRDHUP) u->eof = true;
    // Stays 0 on a bare hang-up or error, so callbacks must look at eof and error as well.
    unsigned int events = 0;
    if (e & EPOLLIN) events |= ULOOP_READ;
    if (e & EPOLLOUT) events |= ULOOP_WRITE;
    batch.events[i].data.ptr = nullptr;
    // u is not used after this call, so the callback may delete and free it.
    if (u->cb) u->cb(u, events);
  }
  current_batch = batch.outer;
}

void forget_pending_events(struct uloop_fd *sock) {
  for (event_batch *b = current_batch; b; b = b->outer)
    for (int i = 0; i < b->count; i++)
      if (b->events[i].data.ptr == sock) b->events[i].data.ptr = nullptr;
}

}  // namespace

extern "C" {

// Adds an fd or changes the flags of one already added. The kernel keeps the pointer to sock, so
// it must stay at its address until uloop_fd_delete.
int uloop_fd_add(struct uloop_fd *sock, unsigned int flags) {
  // Flags with neither read nor write amount to a removal.
  if (!(flags & (ULOOP_READ | ULOOP_WRITE))) return uloop_fd_delete(sock);

  // Non-blocking mode is set on first registration only, and not at all if the caller passes
  // ULOOP_BLOCKING.
  if (!sock->registered && !(flags & ULOOP_BLOCKING)) {
    int fl = fcntl(sock->fd, F_GETFL);
    if (fl >= 0 && !(fl & O_NONBLOCK)) fcntl(sock->fd, F_SETFL, fl | O_NONBLOCK);
  }

  struct epoll_event ev;
  memset(&ev, 0, sizeof(ev));
  // EPOLLRDHUP reports a peer that has stopped sending; run_events turns it into eof.
  if (flags & ULOOP_READ) ev.events |= EPOLLIN | EPOLLRDHUP;
  if (flags & ULOOP_WRITE) ev.events |= EPOLLOUT;
  if (flags & ULOOP_EDGE_TRIGGER) ev.events |= EPOLLET;
  ev.data.ptr = sock;

  int ret = epoll_ctl(poll_fd, sock->registered ? EPOLL_CTL_MOD : EPOLL_CTL_ADD, sock->fd, &ev);
  // Still marked registered from a loop that uloop_done closed.
  if (ret < 0 && sock->registered && errno == ENOENT) ret = epoll_ctl(poll_fd, EPOLL_CTL_ADD, sock->fd, &ev);
  // Nothing in sock has been changed yet, so a failed change leaves the old flags standing.
  if (ret < 0) return -1;

  sock->flags = static_cast<uint8_t>(flags);
  sock->registered = true;
  sock->eof = false;
  sock->error = false;
  if (uloop_fd_set_cb) uloop_fd_set_cb(sock, flags);
  return 0;
}

// Call this before closing the fd: epoll cannot remove a descriptor that is no longer open.
int uloop_fd_delete(struct uloop_fd *sock) {
  // Done before the registered test, so that no batch in progress still points at sock when the
  // caller frees it.
  forget_pending_events(sock);
  if (!sock->registered) return 0;
  if (uloop_fd_set_cb) uloop_fd_set_cb(sock, 0);
  sock->registered = false;
  sock->flags = 0;
  return epoll_ctl(poll_fd, EPOLL_CTL_DEL, sock->fd, nullptr);
}

int uloop_get_next_timeout(void) {
  // -1 makes epoll_wait and poll wait without limit.
  if (list_empty(&timeouts)) return -1;
  auto *t = list_first_entry(&timeouts, struct uloop_timeout, list);
  struct timeval now;
  monotonic_now(&now);
  // 1500 us left become 2 ms, and anything overdue becomes 0.
  int64_t us = diff_us(&t->time, &now);
  if (us <= 0) return 0;
  // Round up: waking early would only spin until the timeout is due.
  int64_t ms = (us + 999) / 1000;
  return ms > INT_MAX ? INT_MAX : static_cast<int>(ms);
}

int uloop_timeout_add(struct uloop_timeout *timeout) {
  // Linking an entry that is already in the list would corrupt it.
  if (timeout->pending) return -1;
  // Sorted by expiry; equal times keep the order they were added in.
  struct list_head *h = &timeouts;
  struct uloop_timeout *t;
  list_for_each_entry(t, &timeouts, list) {
    if (diff_us(&t->time, &timeout->time) > 0) {
      h = &t->list;
      break;
    }
  }
  list_add_tail(&timeout->list, h);
  timeout->pending = true;
  return 0;
}

int uloop_timeout_set(struct uloop_timeout *timeout, int msecs) {
  if (timeout->pending) uloop_timeout_cancel(timeout);
  struct timeval *time = &timeout->time;
  monotonic_now(time);
  // With tv_usec 900000 and msecs 1250 this gives 1150000: the seconds rise by 1 + 1 and 150000 us
  // remain.
  int64_t usec = static_cast<int64_t>(time->tv_usec) + static_cast<int64_t>(msecs % 1000) * 1000;
  time->tv_sec += msecs / 1000 + usec / 1000000;
  usec %= 1000000;
  // Reached with a negative msecs: 100000 us and -300 ms give -200000, which becomes 800000 with
  // one second borrowed.
  if (usec < 0) {
    usec += 1000000;
    time->tv_sec--;
  }
  time->tv_usec = usec;
  return uloop_timeout_add(timeout);
}

int uloop_timeout_cancel(struct uloop_timeout *timeout) {
  if (!timeout->pending) return -1;
  list_del(&timeout->list);
  timeout->pending = false;
  return 0;
}

int64_t uloop_timeout_remaining64(struct uloop_timeout *timeout) {
  // -1 is also the answer for a timeout 1 ms overdue; the pending field tells the two apart.
  if (!timeout->pending) return -1;
  struct timeval now;
  monotonic_now(&now);
  return diff_us(&timeout->time, &now) / 1000;
}

int uloop_timeout_remaining(struct uloop_timeout *timeout) {
  int64_t ms = uloop_timeout_remaining64(timeout);
  if (ms > INT_MAX) return INT_MAX;
  if (ms < INT_MIN) return INT_MIN;
  return static_cast<int>(ms);
}

// Set pid first, as the list is sorted by it. Add the watch before the loop runs again, or the
// child's status may already have been collected and dropped.
int uloop_process_add(struct uloop_process *p) {
  if (p->pending) return -1;
  struct list_head *h = &processes;
  struct uloop_process *cur;
  list_for_each_entry(cur, &processes, list) {
    if (cur->pid > p->pid) {
      h = &cur->list;
      break;
    }
  }
  list_add_tail(&p->list, h);
  p->pending = true;
  return 0;
}

int uloop_process_delete(struct uloop_process *p) {
  if (!p->pending) return -1;
  list_del(&p->list);
  p->pending = false;
  return 0;
}

// Replaces whatever handler is in place, the loop's own included: a watched SIGINT runs its
// callback and no longer stops the loop.
int uloop_signal_add(struct uloop_signal *s) {
  if (s->pending) return -1;
  struct sigaction action;
  memset(&action, 0, sizeof(action));
  action.sa_handler = user_signal_handler;
  sigemptyset(&action.sa_mask);
  action.sa_flags = 0;
  if (sigaction(s->signo, &action, &s->orig) < 0) return -1;
  list_add_tail(&s->list, &signals);
  s->pending = true;
  return 0;
}

int uloop_signal_delete(struct uloop_signal *s) {
  if (!s->pending) return -1;
  list_del(&s->list);
  s->pending = false;
  // Another watch of the same signal keeps our handler in place.
  struct uloop_signal *other;
  list_for_each_entry(other, &signals, list) {
    if (other->signo == s->signo) return 0;
  }
  return sigaction(s->signo, &s->orig, nullptr);
}

// The flag stays set after a run has ended, so it counts only while one is active.
bool uloop_cancelling(void) { return run_depth > 0 && cancelled(); }

int uloop_init(void) {
  // Repeated calls are harmless, which lets several users of the loop each initialise it.
  if (poll_fd >= 0) return 0;
  poll_fd = epoll_create1(EPOLL_CLOEXEC);
  if (poll_fd < 0) return -1;
  // Non-blocking at both ends: a handler must not hang on a full pipe, nor waker_consume on an
  // empty one.
  if (pipe2(waker_pipe, O_NONBLOCK | O_CLOEXEC) < 0) {
    close(poll_fd);
    poll_fd = -1;
    return -1;
  }
  waker_fd.fd = waker_pipe[0];
  waker_fd.cb = waker_consume;
  waker_fd.registered = false;
  if (uloop_fd_add(&waker_fd, ULOOP_READ) < 0) {
    close(waker_pipe[0]);
    close(waker_pipe[1]);
    waker_pipe[0] = waker_pipe[1] = -1;
    close(poll_fd);
    poll_fd = -1;
    return -1;
  }
  // Published before the handlers are installed, so their first signal already finds the pipe.
  waker_write_fd.store(waker_pipe[1]);
  install_signals();
  return 0;
}

// A negative timeout loops until cancelled. Otherwise a single pass is made: due timeouts, exited
// children, then one wait of at most timeout ms and its events.
int uloop_run_timeout(int timeout) {
  run_depth++;
  loop_status.store(0);
  // A stop requested before this call is forgotten.
  __atomic_store_n(&uloop_cancelled, false, __ATOMIC_SEQ_CST);
  do {
    run_timeouts();
    if (sigchld_seen.load()) reap_children();
    // A timeout or process callback may have asked to stop; without this test the loop would still
    // go into a wait.
    if (cancelled()) break;
    int next = uloop_get_next_timeout();
    // The shorter limit wins: with timeout 100, a next of 250 or of -1 both become 100.
    if (timeout >= 0 && (next < 0 || timeout < next)) next = timeout;
    run_events(next);
  } while (!cancelled() && timeout < 0);
  run_depth--;
  return loop_status.load();
}

void uloop_done(void) {
  // Handlers go first, so that they stop writing before the pipe is closed.
  restore_signals();

  waker_write_fd.store(-1);
  // Needs poll_fd still open, hence before the close below.
  if (waker_fd.registered) uloop_fd_delete(&waker_fd);
  if (poll_fd >= 0) {
    close(poll_fd);
    poll_fd = -1;
  }
  for (int &fd : waker_pipe) {
    if (fd >= 0) close(fd);
    fd = -1;
  }

  while (!list_empty(&timeouts)) uloop_timeout_cancel(list_first_entry(&timeouts, struct uloop_timeout, list));
  for (due_list *due = current_due; due; due = due->outer)
    while (!list_empty(&due->list)) uloop_timeout_cancel(list_first_entry(&due->list, struct uloop_timeout, list));
  while (!list_empty(&processes)) uloop_process_delete(list_first_entry(&processes, struct uloop_process, list));
}

}  // extern "C"
