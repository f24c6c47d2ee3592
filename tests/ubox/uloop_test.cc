// The event loop: fd events, timeouts, signals and child reaping.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <mutex>
#include <poll.h>
#include <set>
#include <string>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

// The libubox headers have no extern "C" of their own.
extern "C" {
#include <libubox/uloop.h>
}

namespace {

using Clock = std::chrono::steady_clock;

void set_disposition(int signo, void (*handler)(int)) {
  struct sigaction sa = {};
  sa.sa_handler = handler;
  sigemptyset(&sa.sa_mask);
  sigaction(signo, &sa, nullptr);
}

struct sigaction disposition(int signo) {
  struct sigaction sa = {};
  sigaction(signo, nullptr, &sa);
  return sa;
}

// Does nothing: its address is what the tests compare, as a value distinct from SIG_DFL, SIG_IGN
// and the loop's own handler.
void custom_handler(int) {}

class Uloop : public ::testing::Test {
 protected:
  void SetUp() override {
    for (int signo : {SIGINT, SIGTERM, SIGCHLD, SIGPIPE, SIGUSR1}) set_disposition(signo, SIG_DFL);
    uloop_handle_sigchld = true;
  }

  void TearDown() override {
    uloop_done();
    for (int signo : {SIGINT, SIGTERM, SIGCHLD, SIGPIPE, SIGUSR1}) set_disposition(signo, SIG_DFL);
    for (int fd : fds) close(fd);
  }

  // A connected socket pair, closed at the end of the test.
  void socket_pair(int sv[2]) {
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
    fds.insert(fds.end(), {sv[0], sv[1]});
  }

  std::vector<int> fds;
};

// Ends the loop if the test's event never comes, so a fault fails the test
// instead of hanging it.
struct Watchdog {
  struct uloop_timeout t = {};
  bool fired = false;

  explicit Watchdog(int ms = 10000) {
    t.cb = [](struct uloop_timeout *t) {
      container_of(t, Watchdog, t)->fired = true;
      uloop_end();
    };
    uloop_timeout_set(&t, ms);
  }
  ~Watchdog() { uloop_timeout_cancel(&t); }
};

std::set<int> open_fds() {
  std::set<int> fds;
  for (int fd = 0; fd < 1024; fd++)
    if (fcntl(fd, F_GETFD) >= 0) fds.insert(fd);
  return fds;
}

TEST_F(Uloop, InitIsIdempotentWithCloexecNonBlockingFds) {
  auto before = open_fds();
  ASSERT_EQ(uloop_init(), 0);
  auto after = open_fds();
  ASSERT_EQ(uloop_init(), 0);
  EXPECT_EQ(open_fds(), after);

  std::vector<int> created;
  for (int fd : after)
    if (!before.count(fd)) created.push_back(fd);
  ASSERT_EQ(created.size(), 3u);  // epoll and both pipe ends
  int nonblocking = 0;
  for (int fd : created) {
    EXPECT_TRUE(fcntl(fd, F_GETFD) & FD_CLOEXEC) << fd;
    if (fcntl(fd, F_GETFL) & O_NONBLOCK) nonblocking++;
  }
  EXPECT_EQ(nonblocking, 2);

  uloop_done();
  EXPECT_EQ(open_fds(), before);
}

TEST_F(Uloop, HandlersOnlyReplaceTheDefaultAction) {
  struct Case {
    int signo;
    void (*before)(int);
    bool taken;
  } cases[] = {
      {SIGINT, SIG_IGN, false},          // e.g. started in the background
      {SIGTERM, custom_handler, false},  // the program's own handler
      {SIGCHLD, SIG_DFL, true},
  };
  for (const auto &c : cases) set_disposition(c.signo, c.before);
  ASSERT_EQ(uloop_init(), 0);

  for (const auto &c : cases) {
    SCOPED_TRACE(strsignal(c.signo));
    struct sigaction sa = disposition(c.signo);
    if (c.taken) {
      EXPECT_NE(sa.sa_handler, SIG_DFL);
      EXPECT_NE(sa.sa_handler, SIG_IGN);
      // No SA_RESTART: blocking calls fail with EINTR.
      EXPECT_FALSE(sa.sa_flags & SA_RESTART);
    } else {
      EXPECT_EQ(sa.sa_handler, c.before);
    }
  }
  EXPECT_EQ(disposition(SIGPIPE).sa_handler, SIG_IGN);

  uloop_done();
  for (const auto &c : cases) {
    SCOPED_TRACE(strsignal(c.signo));
    EXPECT_EQ(disposition(c.signo).sa_handler, c.before);
  }
  EXPECT_EQ(disposition(SIGPIPE).sa_handler, SIG_DFL);
}

TEST_F(Uloop, DefaultHandlersForIntAndTerm) {
  ASSERT_EQ(uloop_init(), 0);
  for (int signo : {SIGINT, SIGTERM, SIGCHLD}) {
    struct sigaction sa = disposition(signo);
    EXPECT_NE(sa.sa_handler, SIG_DFL) << strsignal(signo);
    EXPECT_FALSE(sa.sa_flags & SA_RESTART) << strsignal(signo);
  }
}

TEST_F(Uloop, DoneLeavesAHandlerInstalledLater) {
  ASSERT_EQ(uloop_init(), 0);
  set_disposition(SIGTERM, custom_handler);
  set_disposition(SIGPIPE, custom_handler);
  uloop_done();
  EXPECT_EQ(disposition(SIGTERM).sa_handler, custom_handler);
  EXPECT_EQ(disposition(SIGPIPE).sa_handler, custom_handler);
  EXPECT_EQ(disposition(SIGINT).sa_handler, SIG_DFL);
}

TEST_F(Uloop, SigchldLeftAloneWhenNotWanted) {
  uloop_handle_sigchld = false;
  ASSERT_EQ(uloop_init(), 0);
  EXPECT_EQ(disposition(SIGCHLD).sa_handler, SIG_DFL);
  EXPECT_NE(disposition(SIGTERM).sa_handler, SIG_DFL);
}

struct FdProbe {
  struct uloop_fd u = {};
  int calls = 0;
  unsigned int events = 0;
  bool eof = false, error = false, registered = false;

  static void cb(struct uloop_fd *u, unsigned int events) {
    auto *p = container_of(u, FdProbe, u);
    p->calls++;
    p->events = events;
    p->eof = u->eof;
    p->error = u->error;
    p->registered = u->registered;
    char buf[64];
    while (read(u->fd, buf, sizeof(buf)) > 0) {}
    uloop_end();
  }

  explicit FdProbe(int fd) {
    u.fd = fd;
    u.cb = cb;
  }
};

TEST_F(Uloop, ReadableFdCallsBackNonBlocking) {
  ASSERT_EQ(uloop_init(), 0);
  int sv[2];
  socket_pair(sv);
  FdProbe probe(sv[0]);
  ASSERT_EQ(uloop_fd_add(&probe.u, ULOOP_READ), 0);
  EXPECT_TRUE(probe.u.registered);
  EXPECT_TRUE(fcntl(sv[0], F_GETFL) & O_NONBLOCK);
  ASSERT_EQ(write(sv[1], "x", 1), 1);

  Watchdog dog;
  EXPECT_EQ(uloop_run(), 0);
  EXPECT_FALSE(dog.fired);
  EXPECT_EQ(probe.calls, 1);
  EXPECT_EQ(probe.events, unsigned{ULOOP_READ});
  EXPECT_FALSE(probe.eof);
  EXPECT_FALSE(probe.error);
  EXPECT_TRUE(probe.registered);
}

TEST_F(Uloop, BlockingFlagKeepsTheFdBlocking) {
  ASSERT_EQ(uloop_init(), 0);
  int sv[2];
  socket_pair(sv);
  FdProbe probe(sv[0]);
  ASSERT_EQ(uloop_fd_add(&probe.u, ULOOP_READ | ULOOP_BLOCKING), 0);
  EXPECT_FALSE(fcntl(sv[0], F_GETFL) & O_NONBLOCK);
  EXPECT_EQ(probe.u.flags, ULOOP_READ | ULOOP_BLOCKING);
}

TEST_F(Uloop, WritableFd) {
  ASSERT_EQ(uloop_init(), 0);
  int sv[2];
  socket_pair(sv);
  FdProbe probe(sv[0]);
  ASSERT_EQ(uloop_fd_add(&probe.u, ULOOP_WRITE), 0);
  Watchdog dog;
  uloop_run();
  EXPECT_EQ(probe.events, unsigned{ULOOP_WRITE});
}

TEST_F(Uloop, PeerShutdownSetsEofAndStaysRegistered) {
  ASSERT_EQ(uloop_init(), 0);
  int sv[2];
  socket_pair(sv);
  FdProbe probe(sv[0]);
  ASSERT_EQ(uloop_fd_add(&probe.u, ULOOP_READ), 0);
  shutdown(sv[1], SHUT_WR);
  Watchdog dog;
  uloop_run();
  EXPECT_TRUE(probe.eof);
  EXPECT_FALSE(probe.error);
  EXPECT_TRUE(probe.registered);
}

TEST_F(Uloop, HangupUnregistersBeforeTheCallbackUnlessErrorCb) {
  struct Case {
    unsigned int flags;
    bool registered_in_cb;
  } cases[] = {
      {ULOOP_READ, false},
      {ULOOP_READ | ULOOP_ERROR_CB, true},
  };
  ASSERT_EQ(uloop_init(), 0);
  for (const auto &c : cases) {
    SCOPED_TRACE(c.flags);
    int sv[2];
    socket_pair(sv);
    FdProbe probe(sv[0]);
    ASSERT_EQ(uloop_fd_add(&probe.u, c.flags), 0);
    shutdown(sv[0], SHUT_RDWR);  // EPOLLHUP on our end
    Watchdog dog;
    uloop_run();
    EXPECT_EQ(probe.calls, 1);
    EXPECT_TRUE(probe.error);
    EXPECT_TRUE(probe.eof);
    EXPECT_EQ(probe.registered, c.registered_in_cb);
    uloop_fd_delete(&probe.u);
  }
}

TEST_F(Uloop, FlagsWithoutReadOrWriteDelete) {
  ASSERT_EQ(uloop_init(), 0);
  int sv[2];
  socket_pair(sv);
  FdProbe probe(sv[0]);
  ASSERT_EQ(uloop_fd_add(&probe.u, ULOOP_READ), 0);
  ASSERT_EQ(uloop_fd_add(&probe.u, ULOOP_EDGE_TRIGGER), 0);
  EXPECT_FALSE(probe.u.registered);
  ASSERT_EQ(write(sv[1], "x", 1), 1);
  EXPECT_EQ(uloop_run_timeout(50), 0);
  EXPECT_EQ(probe.calls, 0);
  EXPECT_EQ(uloop_fd_delete(&probe.u), 0);
}

TEST_F(Uloop, DeletedFdLosesItsPendingEvent) {
  // Both fds are ready in the same wait; whichever runs first deletes the
  // other, which must then not be called.
  ASSERT_EQ(uloop_init(), 0);
  struct Pair {
    struct uloop_fd a = {}, b = {};
    int calls = 0;
  };
  static Pair pair;
  pair = Pair();
  int s1[2], s2[2];
  socket_pair(s1);
  socket_pair(s2);
  pair.a.fd = s1[0];
  pair.b.fd = s2[0];
  pair.a.cb = pair.b.cb = [](struct uloop_fd *u, unsigned int) {
    pair.calls++;
    uloop_fd_delete(u == &pair.a ? &pair.b : &pair.a);
    uloop_fd_delete(u);
  };
  uloop_fd_add(&pair.a, ULOOP_READ);
  uloop_fd_add(&pair.b, ULOOP_READ);
  ASSERT_EQ(write(s1[1], "x", 1), 1);
  ASSERT_EQ(write(s2[1], "x", 1), 1);
  // Wait until both are readable, so one epoll_wait returns both.
  struct pollfd pfd[2] = {{s1[0], POLLIN, 0}, {s2[0], POLLIN, 0}};
  while (poll(pfd, 2, 10000) < 2 || !(pfd[0].revents && pfd[1].revents)) {}
  uloop_run_timeout(0);
  EXPECT_EQ(pair.calls, 1);
}

struct Tick {
  struct uloop_timeout t = {};
  int id = 0;
  std::vector<int> *log = nullptr;
  bool end = false;

  static void cb(struct uloop_timeout *t) {
    auto *tick = container_of(t, Tick, t);
    tick->log->push_back(tick->id);
    if (tick->end) uloop_end();
  }
};

TEST_F(Uloop, TimeoutsFireInExpiryOrderFifoOnTies) {
  ASSERT_EQ(uloop_init(), 0);
  std::vector<int> log;
  Tick ticks[5];
  const int delays[5] = {60, 20, 40, 20, 0};
  for (int i = 0; i < 5; i++) {
    ticks[i].id = i;
    ticks[i].log = &log;
    ticks[i].t.cb = Tick::cb;
  }
  ticks[0].end = true;
  for (int i = 0; i < 5; i++) ASSERT_EQ(uloop_timeout_set(&ticks[i].t, delays[i]), 0);
  Tick cancelled;
  cancelled.log = &log;
  cancelled.id = 99;
  cancelled.t.cb = Tick::cb;
  uloop_timeout_set(&cancelled.t, 10);
  EXPECT_EQ(uloop_timeout_cancel(&cancelled.t), 0);
  EXPECT_EQ(uloop_timeout_cancel(&cancelled.t), -1);

  Watchdog dog;
  uloop_run();
  EXPECT_FALSE(dog.fired);
  EXPECT_EQ(log, (std::vector<int>{4, 1, 3, 2, 0}));
  for (auto &tick : ticks) EXPECT_FALSE(tick.t.pending);
}

TEST_F(Uloop, TimeoutBookkeeping) {
  ASSERT_EQ(uloop_init(), 0);
  struct uloop_timeout t = {};
  EXPECT_EQ(uloop_timeout_remaining64(&t), -1);
  EXPECT_EQ(uloop_get_next_timeout(), -1);
  ASSERT_EQ(uloop_timeout_set(&t, 5000), 0);
  EXPECT_TRUE(t.pending);
  int64_t left = uloop_timeout_remaining64(&t);
  EXPECT_GT(left, 4000);
  EXPECT_LE(left, 5000);
  int next = uloop_get_next_timeout();
  EXPECT_GT(next, 4000);
  EXPECT_LE(next, 5000);
  EXPECT_EQ(uloop_timeout_add(&t), -1);        // already pending
  ASSERT_EQ(uloop_timeout_set(&t, 10000), 0);  // re-arming moves it
  EXPECT_GT(uloop_timeout_remaining64(&t), 9000);
  uloop_done();
  EXPECT_FALSE(t.pending);
  EXPECT_EQ(uloop_get_next_timeout(), -1);
}

TEST_F(Uloop, ZeroDelayRearmWaitsForTheNextIteration) {
  ASSERT_EQ(uloop_init(), 0);
  static int count;
  count = 0;
  struct uloop_timeout t = {};
  t.cb = [](struct uloop_timeout *t) {
    if (++count < 3) uloop_timeout_set(t, 0);
  };
  uloop_timeout_set(&t, 0);
  uloop_run_timeout(0);
  EXPECT_EQ(count, 1);
  uloop_run_timeout(0);
  uloop_run_timeout(0);
  EXPECT_EQ(count, 3);
}

TEST_F(Uloop, RunTimeoutIsOneBoundedIteration) {
  ASSERT_EQ(uloop_init(), 0);
  auto start = Clock::now();
  EXPECT_EQ(uloop_run_timeout(200), 0);
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
  EXPECT_GE(ms, 195);
  EXPECT_LT(ms, 5000);
}

TEST_F(Uloop, TerminationSignalsEndTheRunWithTheirNumber) {
  ASSERT_EQ(uloop_init(), 0);
  for (int signo : {SIGTERM, SIGINT}) {
    SCOPED_TRACE(strsignal(signo));
    static int to_send;
    to_send = signo;
    struct uloop_timeout t = {};
    t.cb = [](struct uloop_timeout *) { kill(getpid(), to_send); };
    uloop_timeout_set(&t, 10);
    Watchdog dog;
    EXPECT_EQ(uloop_run(), signo);
    EXPECT_FALSE(dog.fired);
    EXPECT_FALSE(uloop_cancelling());
  }
  // The loop can be entered again afterwards.
  EXPECT_EQ(uloop_run_timeout(0), 0);
}

TEST_F(Uloop, SignalOnAnotherThreadWakesTheLoop) {
  ASSERT_EQ(uloop_init(), 0);
  static std::thread sender;
  struct uloop_timeout start = {};
  // Started from inside the run, so the signal cannot precede it.
  start.cb = [](struct uloop_timeout *) { sender = std::thread([] { pthread_kill(pthread_self(), SIGTERM); }); };
  uloop_timeout_set(&start, 0);
  Watchdog dog;
  auto begin = Clock::now();
  int ret = uloop_run();
  sender.join();
  EXPECT_EQ(ret, SIGTERM);
  EXPECT_FALSE(dog.fired);
  EXPECT_LT(Clock::now() - begin, std::chrono::seconds(5));
}

TEST_F(Uloop, EndOrSignalBeforeRunIsLost) {
  ASSERT_EQ(uloop_init(), 0);
  static int fired;
  fired = 0;
  struct uloop_timeout t = {};
  t.cb = [](struct uloop_timeout *) {
    fired++;
    EXPECT_FALSE(uloop_cancelling());
    uloop_end();
    EXPECT_TRUE(uloop_cancelling());
  };

  raise(SIGTERM);
  uloop_timeout_set(&t, 20);
  EXPECT_EQ(uloop_run(), 0);
  EXPECT_EQ(fired, 1);

  uloop_end();
  uloop_timeout_set(&t, 20);
  EXPECT_EQ(uloop_run(), 0);
  EXPECT_EQ(fired, 2);
  EXPECT_FALSE(uloop_cancelling());
}

void wait_until_zombie(pid_t pid) {
  siginfo_t info;
  while (waitid(P_PID, pid, &info, WEXITED | WNOWAIT) < 0 && errno == EINTR) {}
}

TEST_F(Uloop, SigchldReapsEveryChild) {
  ASSERT_EQ(uloop_init(), 0);
  pid_t unwatched = fork();
  ASSERT_GE(unwatched, 0);
  if (unwatched == 0) _exit(3);
  wait_until_zombie(unwatched);

  pid_t watched = fork();
  ASSERT_GE(watched, 0);
  if (watched == 0) _exit(5);
  struct Watch {
    struct uloop_process p = {};
    int status = -1;
  };
  static Watch watch;
  watch = Watch();
  watch.p.pid = watched;
  watch.p.cb = [](struct uloop_process *p, int ret) {
    container_of(p, Watch, p)->status = ret;
    uloop_end();
  };
  ASSERT_EQ(uloop_process_add(&watch.p), 0);

  Watchdog dog;
  uloop_run();
  EXPECT_FALSE(dog.fired);
  ASSERT_TRUE(WIFEXITED(watch.status));
  EXPECT_EQ(WEXITSTATUS(watch.status), 5);
  EXPECT_FALSE(watch.p.pending);
  // The child nobody registered was reaped as well.
  errno = 0;
  EXPECT_EQ(waitpid(unwatched, nullptr, WNOHANG), -1);
  EXPECT_EQ(errno, ECHILD);
}

// The system call number of thread `tid` of `pid` from /proc: the number
// while it sleeps in a call, -1 while it runs or when unknown.
long syscall_of(pid_t pid, pid_t tid) {
  char path[64], text[256] = {};
  snprintf(path, sizeof(path), "/proc/%d/task/%d/syscall", pid, tid);
  int fd = open(path, O_RDONLY);
  if (fd < 0) return -1;
  ssize_t n = read(fd, text, sizeof(text) - 1);
  close(fd);
  return n > 0 && text[0] >= '0' && text[0] <= '9' ? strtol(text, nullptr, 10) : -1;
}

// The number /proc shows for a thread blocked in read(): SYS_read, or under a
// user-mode emulator (qemu-user runs the MIPS build) the host kernel's own
// number for read, which the emulator calls on the program's behalf. Learnt
// from a helper thread blocked in read(); -1 when /proc does not tell.
long read_syscall_as_shown() {
  int q[2];
  if (pipe(q) != 0) return -1;
  std::atomic<pid_t> tid{0};
  sigset_t all, old;
  sigfillset(&all);
  pthread_sigmask(SIG_BLOCK, &all, &old);
  std::thread blocked([&] {
    tid = static_cast<pid_t>(syscall(SYS_gettid));
    char c;
    (void)!read(q[0], &c, 1);
  });
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  long number = -1;
  struct timespec pause = {0, 1000000};
  for (int i = 0; i < 10000 && number < 0; i++, nanosleep(&pause, nullptr))
    if (tid != 0) number = syscall_of(getpid(), tid);
  (void)!write(q[1], "x", 1);
  blocked.join();
  close(q[0]);
  close(q[1]);
  return number;
}

// Waits (in a forked child) until thread `tid` of `pid` sleeps in read(),
// shown in /proc as `read_number` (-1: unknown).
void wait_until_blocked_in_read(pid_t pid, pid_t tid, long read_number) {
  char stat_path[64];
  snprintf(stat_path, sizeof(stat_path), "/proc/%d/task/%d/stat", pid, tid);
  struct timespec pause = {0, 1000000};
  for (int i = 0; i < 10000; i++, nanosleep(&pause, nullptr)) {
    if (read_number >= 0) {
      if (syscall_of(pid, tid) == read_number) return;
      continue;
    }
    // No access to the syscall file: a sleeping state will do.
    char text[256] = {};
    int fd = open(stat_path, O_RDONLY);
    if (fd < 0) continue;
    ssize_t n = read(fd, text, sizeof(text) - 1);
    close(fd);
    const char *state = n > 0 ? strrchr(text, ')') : nullptr;
    if (state && state[1] == ' ' && state[2] == 'S') return;
  }
}

TEST_F(Uloop, ChildExitInterruptsABlockingRead) {
  ASSERT_EQ(uloop_init(), 0);
  const long read_number = read_syscall_as_shown();
  int p[2];
  ASSERT_EQ(pipe(p), 0);
  fds.insert(fds.end(), {p[0], p[1]});

  // If the read is never interrupted, this thread unblocks it after a
  // while and the test fails. It blocks all signals so that SIGCHLD goes
  // to the reading thread.
  std::mutex m;
  std::condition_variable cv;
  bool done = false;
  sigset_t all, old;
  sigfillset(&all);
  pthread_sigmask(SIG_BLOCK, &all, &old);
  std::thread rescue([&] {
    std::unique_lock<std::mutex> lock(m);
    if (!cv.wait_for(lock, std::chrono::seconds(10), [&] { return done; })) (void)!write(p[1], "x", 1);
  });
  pthread_sigmask(SIG_SETMASK, &old, nullptr);

  pid_t parent = getpid();
  pid_t reader = static_cast<pid_t>(syscall(SYS_gettid));
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    wait_until_blocked_in_read(parent, reader, read_number);
    _exit(0);
  }
  char c;
  ssize_t n = read(p[0], &c, 1);
  int err = errno;
  {
    std::lock_guard<std::mutex> lock(m);
    done = true;
  }
  cv.notify_one();
  rescue.join();
  EXPECT_EQ(n, -1);
  EXPECT_EQ(err, EINTR);

  // The loop reaps it on its next iteration.
  uloop_run_timeout(0);
  errno = 0;
  EXPECT_EQ(waitpid(child, nullptr, WNOHANG), -1);
  EXPECT_EQ(errno, ECHILD);
}

TEST_F(Uloop, SignalWatchRunsFromTheLoop) {
  ASSERT_EQ(uloop_init(), 0);
  struct Watch {
    struct uloop_signal s = {};
    int calls = 0;
  };
  static Watch watch;
  watch = Watch();
  watch.s.signo = SIGUSR1;
  watch.s.cb = [](struct uloop_signal *s) {
    container_of(s, Watch, s)->calls++;
    uloop_end();
  };
  ASSERT_EQ(uloop_signal_add(&watch.s), 0);
  raise(SIGUSR1);
  Watchdog dog;
  EXPECT_EQ(uloop_run(), 0);
  EXPECT_FALSE(dog.fired);
  EXPECT_EQ(watch.calls, 1);
  ASSERT_EQ(uloop_signal_delete(&watch.s), 0);
  EXPECT_EQ(disposition(SIGUSR1).sa_handler, SIG_DFL);
}

}  // namespace
