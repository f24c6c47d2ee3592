// Events through the bus daemon: one sender, 1, 10 and 100 listeners
// (events sent per second, copies delivered per second, copies lost), and a
// notification fan-out to 100 subscribers, with replies (the notifier waits
// for the answers it tracks) and without.
// Usage: bus_events_bench [EVENTS] (default 20000 per run). Starts its own bus
// daemon on a private socket (BUS_DAEMON=path runs another build of it);
// needs no namespace.
#include <fcntl.h>
#include <libubus.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "subprocess.h"

namespace {

using clock_type = std::chrono::steady_clock;

// Set in main before the first fork, so the bus daemon's child and the receivers all inherit the
// same path.
std::string sock;
long expected;  // copies each receiving child waits for
// Counted up in the receivers alone. The parent's copy stays 0, so each forked child starts from
// 0.
long received;
uloop_timeout give_up;

double since(clock_type::time_point t) { return std::chrono::duration<double>(clock_type::now() - t).count(); }

bool read_full(int fd, void *buf, size_t len) {
  size_t done = 0;
  while (done < len) {
    ssize_t n = read(fd, static_cast<char *>(buf) + done, len - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += n;
  }
  return true;
}

void count_one() {
  // Ends the loop on the last expected copy, so a receiver that misses none reports at once and
  // does not wait for its timeout.
  if (++received == expected) uloop_end();
}

void on_event(ubus_context *, ubus_event_handler *, const char *, blob_attr *) { count_one(); }

int on_notify(ubus_context *, ubus_object *, ubus_request_data *, const char *, blob_attr *) {
  count_one();
  return UBUS_STATUS_OK;
}

// A receiving child: connects, registers (a listener, or a subscriber of
// "bench.owner"), says ready, counts until all copies came or 60 s passed,
// and reports its count.
[[noreturn]] void receiver(bool subscriber, int go_fd, int ready_fd, int result_fd) {
  char c;
  // The parent's loop (from its earlier connections) is not this process's.
  uloop_done();
  if (subscriber && !read_full(go_fd, &c, 1)) _exit(1);
  ubus_context *ctx = ubus_connect(sock.c_str());
  if (!ctx) _exit(1);
  static ubus_event_handler listener = {};
  static ubus_subscriber sub = {};
  int ret;
  if (subscriber) {
    uint32_t id;
    sub.cb = on_notify;
    ret = ubus_register_subscriber(ctx, &sub);
    if (!ret) ret = ubus_lookup_id(ctx, "bench.owner", &id);
    if (!ret) ret = ubus_subscribe(ctx, &sub, id);
  } else {
    listener.cb = on_event;
    ret = ubus_register_event_handler(ctx, &listener, "bench.*");
  }
  if (ret) {
    fprintf(stderr, "bus_events_bench: registration: %s\n", ubus_strerror(ret));
    _exit(1);
  }
  if (write(ready_fd, "r", 1) != 1) _exit(1);
  ctx->connection_lost = [](ubus_context *) { uloop_end(); };
  ubus_add_uloop(ctx);
  give_up.cb = [](uloop_timeout *) { uloop_end(); };
  uloop_timeout_set(&give_up, 60000);
  uloop_run();
  if (write(result_fd, &received, sizeof(received)) != sizeof(received)) _exit(1);
  ubus_free(ctx);
  _exit(0);
}

// A group of receivers and the three pipes they share. The calls go in this order: start, release
// (subscribers only), all_ready, then collect, which reaps the children and closes the parent's
// ends.
struct children {
  std::vector<pid_t> pids;
  int go[2] = {-1, -1}, ready[2] = {-1, -1}, result[2] = {-1, -1};

  bool start(int n, bool subscriber, long copies) {
    if (pipe(go) < 0 || pipe(ready) < 0 || pipe(result) < 0) return false;
    // Must be set before the fork, because the children read their own inherited copy.
    expected = copies;
    for (int i = 0; i < n; i++) {
      pid_t pid = fork();
      if (pid == 0) receiver(subscriber, go[0], ready[1], result[1]);
      pids.push_back(pid);
    }
    // With the parent's write ends closed, reads on ready and result meet end of file once the
    // last child is gone, instead of blocking for good.
    close(go[0]);
    close(ready[1]);
    close(result[1]);
    return true;
  }
  void release() {
    // One byte per child: each subscriber reads exactly one, so 100 subscribers need 100 bytes.
    std::string bytes(pids.size(), 'g');
    if (write(go[1], bytes.data(), bytes.size()) < 0) perror("bus_events_bench");
  }
  bool all_ready() {
    for (size_t i = 0; i < pids.size(); i++) {
      char c;
      if (!read_full(ready[0], &c, 1)) return false;
    }
    return true;
  }
  // Total copies the children counted; -1 if one failed.
  long collect() {
    long total = 0, n;
    size_t got = 0;
    while (got < pids.size() && read_full(result[0], &n, sizeof(n))) {
      total += n;
      got++;
    }
    for (pid_t p : pids) waitpid(p, nullptr, 0);
    for (int fd : {go[1], ready[0], result[0]}) close(fd);
    return got == pids.size() ? total : -1;
  }
};

bool events(int listeners, long count) {
  children kids;
  if (!kids.start(listeners, false, count) || !kids.all_ready()) return false;
  ubus_context *ctx = ubus_connect(sock.c_str());
  if (!ctx) return false;
  blob_buf b = {};
  blob_buf_init(&b, 0);
  blobmsg_add_u32(&b, "n", 0);
  blobmsg_add_string(&b, "text", "a small event, as a router sends them");

  auto start = clock_type::now();
  for (long i = 0; i < count; i++) {
    int ret = ubus_send_event(ctx, "bench.event", b.head);
    if (ret) {
      fprintf(stderr, "bus_events_bench: send: %s\n", ubus_strerror(ret));
      return false;
    }
  }
  double sent_in = since(start);
  long copies = kids.collect();
  double all_in = since(start);
  blob_buf_free(&b);
  ubus_free(ctx);
  if (copies < 0) return false;
  printf("events, %3d listener%s: %7.0f events/s sent, %8.0f copies/s delivered, %ld of %ld copies lost\n", listeners,
         listeners > 1 ? "s" : " ", count / sent_in, copies / all_in, count * listeners - copies, count * listeners);
  fflush(stdout);
  return true;
}

// An array cannot have zero elements in standard C++, so there is one blank entry and n_methods
// says 0.
const ubus_method no_methods[1] = {};
ubus_object_type owner_type = {.name = "bench.owner", .id = 0, .methods = no_methods, .n_methods = 0};
ubus_object owner = {.name = "bench.owner", .type = &owner_type, .methods = no_methods, .n_methods = 0};

bool notifications(int subscribers, long count) {
  children kids;
  if (!kids.start(subscribers, true, 2 * count)) return false;
  ubus_context *ctx = ubus_connect(sock.c_str());
  if (!ctx || ubus_add_object(ctx, &owner) != 0) return false;
  kids.release();
  if (!kids.all_ready()) return false;

  auto start = clock_type::now();
  for (long i = 0; i < count; i++) {
    int ret = ubus_notify(ctx, &owner, "bench.note", nullptr, 5000);
    if (ret) {
      fprintf(stderr, "bus_events_bench: notify: %s\n", ubus_strerror(ret));
      return false;
    }
  }
  double replied_in = since(start);
  start = clock_type::now();
  for (long i = 0; i < count; i++) ubus_notify(ctx, &owner, "bench.note", nullptr, -1);
  double sent_in = since(start);
  long copies = kids.collect();
  double all_in = since(start);
  ubus_free(ctx);
  if (copies < 0) return false;
  printf("notify, %d subscribers, waiting for replies: %7.0f notifications/s (%.0f copies/s)\n", subscribers,
         count / replied_in, count * subscribers / replied_in);
  printf(
      "notify, %d subscribers, no reply:            %7.0f notifications/s sent, %.0f copies/s delivered, "
      "%ld of %ld copies lost\n",
      subscribers, count / sent_in, count * subscribers / all_in, 2 * count * subscribers - copies,
      2 * count * subscribers);
  fflush(stdout);
  return true;
}

}  // namespace

int main(int argc, char **argv) {
  long count = argc > 1 ? atol(argv[1]) : 20000;
  const char *daemon = getenv("BUS_DAEMON") ? getenv("BUS_DAEMON") : test_support::built(UBUSD_BIN);
  sock = "/tmp/bus_events_bench." + std::to_string(getpid()) + ".sock";

  pid_t ubusd = fork();
  if (ubusd == 0) {
    int null_fd = open("/dev/null", O_WRONLY);  // its start-up lines are not figures
    if (null_fd >= 0) dup2(null_fd, 2);
    execl(daemon, daemon, "-s", sock.c_str(), (char *)nullptr);
    _exit(127);
  }
  bool up = false;
  for (auto start = clock_type::now(); !up && since(start) < 10;) {
    up = access(sock.c_str(), F_OK) == 0;
    if (!up) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }

  int rc = 0;
  if (!up) {
    fprintf(stderr, "bus_events_bench: bus daemon did not come up\n");
    rc = 1;
  }
  for (int listeners : {1, 10, 100})
    if (!rc && !events(listeners, count)) rc = 1;
  if (!rc && !notifications(100, count / 10)) rc = 1;
  if (rc) fprintf(stderr, "bus_events_bench: a run failed\n");

  kill(ubusd, SIGTERM);
  waitpid(ubusd, nullptr, 0);
  unlink(sock.c_str());
  return rc;
}
