// Round trips per second of a no-argument method call through the bus
// daemon, for 1 and for 4 concurrent client processes, and the CPU time the
// server process spends per call (user + system, from /proc).
// Usage: bus_bench [SECONDS_PER_RUN] (default 3). Starts its own bus daemon
// on a private socket; needs no namespace.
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

int ping(ubus_context *, ubus_object *, ubus_request_data *, const char *, blob_attr *) { return UBUS_STATUS_OK; }

const ubus_method methods[] = {UBUS_METHOD_NOARG("ping", ping)};
ubus_object_type type = UBUS_OBJECT_TYPE("bench", methods);
ubus_object object = {.name = "bench", .type = &type, .methods = methods, .n_methods = 1};

[[noreturn]] void serve(const std::string &sock) {
  ubus_context *ctx = ubus_connect(sock.c_str());
  if (!ctx || ubus_add_object(ctx, &object) != 0) _exit(1);
  ctx->connection_lost = [](ubus_context *) { uloop_end(); };
  ubus_add_uloop(ctx);
  uloop_run();
  ubus_free(ctx);
  _exit(0);
}

// Calls ping until `seconds` have passed after the start signal; writes the count.
[[noreturn]] void client(const std::string &sock, int start_fd, int result_fd, double seconds) {
  ubus_context *ctx = ubus_connect(sock.c_str());
  uint32_t id;
  if (!ctx) {
    fprintf(stderr, "bus_bench: client cannot connect\n");
    _exit(1);
  }
  int ret = ubus_lookup_id(ctx, "bench", &id);
  if (ret) {
    fprintf(stderr, "bus_bench: lookup: %s\n", ubus_strerror(ret));
    _exit(1);
  }
  char c;
  if (read(start_fd, &c, 1) < 0) _exit(1);  // returns 0 once the parent closes the pipe

  long calls = 0;
  auto end = clock_type::now() + std::chrono::duration<double>(seconds);
  while (clock_type::now() < end) {
    ret = ubus_invoke(ctx, id, "ping", nullptr, nullptr, nullptr, 5000);
    if (ret) {
      fprintf(stderr, "bus_bench: call %ld: %s\n", calls, ubus_strerror(ret));
      _exit(1);
    }
    calls++;
  }
  if (write(result_fd, &calls, sizeof(calls)) != sizeof(calls)) _exit(1);
  ubus_free(ctx);
  _exit(0);
}

// User + system CPU seconds of a process so far; negative if unknown.
double cpu_seconds(pid_t pid) {
  FILE *f = fopen(("/proc/" + std::to_string(pid) + "/stat").c_str(), "r");
  if (!f) return -1;
  char buf[1024];
  size_t n = fread(buf, 1, sizeof(buf) - 1, f);
  fclose(f);
  buf[n] = '\0';
  // Fields 14 and 15, counted after the command name's closing parenthesis.
  const char *p = strrchr(buf, ')');
  unsigned long utime, stime;
  if (!p || sscanf(p + 2, "%*c %*d %*d %*d %*d %*d %*u %*u %*u %*u %*u %lu %lu", &utime, &stime) != 2) return -1;
  return double(utime + stime) / double(sysconf(_SC_CLK_TCK));
}

// Calls per second; *calls gets the number of calls made.
double run(const std::string &sock, int clients, double seconds, long *calls_made) {
  int start[2], result[2];
  if (pipe(start) < 0 || pipe(result) < 0) return -1;
  std::vector<pid_t> pids;
  for (int i = 0; i < clients; i++) {
    pid_t pid = fork();
    if (pid == 0) {
      close(start[1]);
      client(sock, start[0], result[1], seconds);
    }
    pids.push_back(pid);
  }
  close(start[0]);
  close(result[1]);
  std::this_thread::sleep_for(std::chrono::milliseconds(200));  // let all connect first
  close(start[1]);

  // ubus_connect's loop set-up catches SIGCHLD without SA_RESTART: a client
  // exiting interrupts this read.
  long total = 0, calls;
  int reported = 0;
  for (;;) {
    ssize_t n = read(result[0], &calls, sizeof(calls));
    if (n < 0 && errno == EINTR) continue;
    if (n != sizeof(calls)) break;
    total += calls;
    reported++;
  }
  close(result[0]);
  for (pid_t p : pids) waitpid(p, nullptr, 0);
  *calls_made = total;
  return reported == clients ? total / seconds : -1;
}

}  // namespace

int main(int argc, char **argv) {
  double seconds = argc > 1 ? atof(argv[1]) : 3.0;
  std::string sock = "/tmp/bus_bench." + std::to_string(getpid()) + ".sock";

  pid_t ubusd = fork();
  if (ubusd == 0) {
    execl(test_support::built(UBUSD_BIN), test_support::built(UBUSD_BIN), "-s", sock.c_str(), (char *)nullptr);
    _exit(127);
  }

  // Wait (at most 10 s) until the server object is on the bus.
  pid_t server = -1;
  ubus_context *probe = nullptr;
  uint32_t id;
  for (auto deadline = clock_type::now() + std::chrono::seconds(10); clock_type::now() < deadline;) {
    if (!probe && (probe = ubus_connect(sock.c_str())) && server < 0) {
      server = fork();
      if (server == 0) serve(sock);
    }
    if (probe && ubus_lookup_id(probe, "bench", &id) == 0) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  int rc = 0;
  if (!probe || ubus_lookup_id(probe, "bench", &id) != 0) {
    fprintf(stderr, "bus_bench: bus daemon or server did not come up\n");
    rc = 1;
  } else {
    for (int clients : {1, 4}) {
      long calls = 0;
      double cpu_before = cpu_seconds(server);
      double rate = run(sock, clients, seconds, &calls);
      double cpu_after = cpu_seconds(server);
      if (rate < 0) {
        fprintf(stderr, "bus_bench: a client failed\n");
        rc = 1;
        break;
      }
      printf("%d client%s: %.0f calls/s", clients, clients > 1 ? "s" : "", rate);
      if (cpu_before >= 0 && cpu_after >= 0 && calls > 0)
        printf(", server CPU %.1f us/call", (cpu_after - cpu_before) * 1e6 / double(calls));
      printf("\n");
      fflush(stdout);
    }
  }
  ubus_free(probe);
  if (server > 0) {
    kill(server, SIGTERM);
    waitpid(server, nullptr, 0);
  }
  kill(ubusd, SIGTERM);
  waitpid(ubusd, nullptr, 0);
  unlink(sock.c_str());
  return rc;
}
