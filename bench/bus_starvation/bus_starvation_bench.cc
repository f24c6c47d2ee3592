// One hostile local user against the bus daemon: it opens many connections
// and registers many objects whose signatures come close to the message size
// limit. Reports the daemon's resident memory idle and under that load, and
// how long root and another user take to connect and make one call, before
// and during the load.
//
// Usage (as root, inside tests/support/in_namespace.sh):
//   bus_starvation_bench UBUSD_BINARY [CONNECTIONS [OBJECTS]]   (default 2000, 300)
// The daemon runs with its default bounds on a private socket; the hostile
// user is "nobody", the other user "daemon" (allowed to call by an ACL file).
#include <fcntl.h>
#include <poll.h>
#include <grp.h>
#include <pwd.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "bench_peer.h"

namespace {

using namespace bench_peer;

// Connect, HELLO, LOOKUP the echo object, call it: the time in microseconds,
// or -1 if any step failed.
long connect_and_call(const std::string &sock) {
  auto t0 = clock_type::now();
  int fd = connect_to(sock);
  if (fd < 0) return -1;
  msg m;
  long result = -1;
  if (read_msg(fd, &m, 30000) && m.type == HELLO &&
      write_all(fd, frame(LOOKUP, 1, 0, wire::attr_str(A_OBJPATH, "bench.echo")))) {
    msg found;
    if (wait_status(fd, 1, &found) == 0) {
      uint32_t obj = found.u32(A_OBJID);
      bytes call = frame(INVOKE, 2, obj, [&] {
        bytes a = wire::attr_u32(A_OBJID, obj);
        bytes b = wire::attr_str(A_METHOD, "echo");
        bytes d = attr(A_DATA, {});
        a.insert(a.end(), b.begin(), b.end());
        a.insert(a.end(), d.begin(), d.end());
        return a;
      }());
      if (write_all(fd, call) && wait_status(fd, 2) == 0)
        result = std::chrono::duration_cast<std::chrono::microseconds>(clock_type::now() - t0).count();
    }
  }
  close(fd);
  return result;
}

struct latency {
  long median = -1, worst = -1;
  int failed = 0;
};

// n rounds of connect_and_call as the given user (in a child for another
// user than root).
latency measure(const std::string &sock, const char *user, int n) {
  int p[2];
  if (pipe(p) < 0) return {};
  pid_t pid = fork();
  if (pid == 0) {
    close(p[0]);
    if (strcmp(user, "root") != 0 && !become(user)) _exit(1);
    for (int i = 0; i < n; i++) {
      long us = connect_and_call(sock);
      if (write(p[1], &us, sizeof us) != sizeof us) _exit(1);
    }
    _exit(0);
  }
  close(p[1]);
  std::vector<long> ok;
  latency l;
  long us;
  while (read(p[0], &us, sizeof us) == sizeof us) {
    if (us < 0)
      l.failed++;
    else
      ok.push_back(us);
  }
  close(p[0]);
  waitpid(pid, nullptr, 0);
  l.failed += n - static_cast<int>(ok.size()) - l.failed;
  if (!ok.empty()) {
    std::sort(ok.begin(), ok.end());
    l.median = ok[ok.size() / 2];
    l.worst = ok.back();
  }
  return l;
}

// The object root serves for the calls: every INVOKE is answered 0.
void serve(int fd, uint32_t obj, std::atomic<bool> *stop) {
  msg m;
  while (!*stop) {
    if (!read_msg(fd, &m, 200)) continue;
    if (m.type != INVOKE) continue;
    bytes a = wire::attr_u32(A_STATUS, 0), b = wire::attr_u32(A_OBJID, obj);
    a.insert(a.end(), b.begin(), b.end());
    write_all(fd, frame(STATUS, m.seq, m.peer, a));
  }
}

struct hostile_result {
  int connected = 0, closed = 0, registered = 0, refused = 0, lost = 0;
};

// As nobody: opens the connections and registers the objects round robin
// over those the bus kept, then reports and holds everything until killed.
[[noreturn]] void hostile(const std::string &sock, int connections, int objects, int report_fd) {
  hostile_result r;
  if (!become("nobody")) _exit(1);
  std::vector<int> fds;
  for (int i = 0; i < connections; i++) {
    int fd = connect_to(sock);
    if (fd < 0) {
      r.closed++;
      continue;
    }
    fds.push_back(fd);
  }
  std::vector<int> live;
  for (int fd : fds) {
    msg m;
    if (read_msg(fd, &m, 10000) && m.type == HELLO) {
      live.push_back(fd);
      r.connected++;
    } else {
      close(fd);
      r.closed++;
    }
  }
  // 16 methods of 65000-byte names: a signature of about 1 MiB.
  for (int i = 0; i < objects && !live.empty(); i++) {
    int fd = live[static_cast<size_t>(i) % live.size()];
    bytes sig;
    for (int k = 0; k < 16; k++) {
      // Distinct names: each object brings a type of its own.
      std::string name = std::to_string(i) + "-" + std::to_string(k);
      name.resize(65000, static_cast<char>('a' + k));
      bytes mth = method(name);
      sig.insert(sig.end(), mth.begin(), mth.end());
    }
    if (!write_all(fd, frame(ADD_OBJECT, static_cast<uint16_t>(i + 1), 0, attr(A_SIGNATURE, sig)))) {
      r.lost++;
      continue;
    }
    int32_t st = wait_status(fd, static_cast<uint16_t>(i + 1));
    if (st == 0)
      r.registered++;
    else if (st < 0)
      r.lost++;
    else
      r.refused++;
  }
  if (write(report_fd, &r, sizeof r) != sizeof r) _exit(1);
  pause();
  _exit(0);
}

}  // namespace

int main(int argc, char **argv) {
  if (argc < 2) {
    fprintf(stderr, "usage: %s UBUSD [CONNECTIONS [OBJECTS]]\n", argv[0]);
    return 2;
  }
  int connections = argc > 2 ? atoi(argv[2]) : 2000;
  int objects = argc > 3 ? atoi(argv[3]) : 300;
  char tmpl[] = "/tmp/bus-starvation.XXXXXX";
  if (!mkdtemp(tmpl)) return 1;
  chmod(tmpl, 0755);
  std::string dir = tmpl, sock = dir + "/ubus.sock", acl = dir + "/acl.d";
  mkdir(acl.c_str(), 0755);
  {
    std::ofstream f(acl + "/daemon.json");
    f << R"({"user": "daemon", "access": {"bench.echo": {"methods": ["*"]}}})";
  }
  chmod((acl + "/daemon.json").c_str(), 0644);

  // The bench and the hostile user need many descriptors; the daemon starts
  // as a service manager starts it: a soft limit of 1024 below a higher hard
  // one.
  rlimit rl{};
  getrlimit(RLIMIT_NOFILE, &rl);
  rlimit mine = rl;
  mine.rlim_cur = rl.rlim_max;
  setrlimit(RLIMIT_NOFILE, &mine);
  pid_t bus = fork();
  if (bus == 0) {
    rlimit daemon_limit = rl;
    daemon_limit.rlim_cur = rl.rlim_max < 1024 ? rl.rlim_max : 1024;
    setrlimit(RLIMIT_NOFILE, &daemon_limit);
    int null = open("/dev/null", O_WRONLY);
    dup2(null, 2);
    execl(argv[1], argv[1], "-s", sock.c_str(), "-A", acl.c_str(), static_cast<char *>(nullptr));
    _exit(127);
  }
  int server = -1;
  for (int i = 0; i < 500 && server < 0; i++) {
    server = connect_to(sock);
    if (server < 0) usleep(10000);
  }
  msg m;
  if (server < 0 || !read_msg(server, &m) || m.type != HELLO) {
    fprintf(stderr, "the bus did not start\n");
    return 1;
  }
  bytes reg = wire::attr_str(A_OBJPATH, "bench.echo"), sig = attr(A_SIGNATURE, method("echo"));
  reg.insert(reg.end(), sig.begin(), sig.end());
  write_all(server, frame(ADD_OBJECT, 1, 0, reg));
  msg added;
  if (wait_status(server, 1, &added) != 0) return 1;
  std::atomic<bool> stop{false};
  std::thread served(serve, server, added.u32(A_OBJID), &stop);

  constexpr int ROUNDS = 20;
  latency root_idle = measure(sock, "root", ROUNDS), other_idle = measure(sock, "daemon", ROUNDS);
  size_t idle = rss_kib(bus);

  int p[2];
  if (pipe(p) < 0) return 1;
  auto t0 = clock_type::now();
  pid_t evil = fork();
  if (evil == 0) {
    close(p[0]);
    hostile(sock, connections, objects, p[1]);
  }
  close(p[1]);
  hostile_result r;
  bool reported = read(p[0], &r, sizeof r) == sizeof r;
  double load_s = std::chrono::duration<double>(clock_type::now() - t0).count();
  size_t loaded = rss_kib(bus);
  latency root_load = measure(sock, "root", ROUNDS), other_load = measure(sock, "daemon", ROUNDS);
  size_t peak = 0;
  {
    std::ifstream in("/proc/" + std::to_string(bus) + "/status");
    std::string line;
    while (std::getline(in, line))
      if (line.rfind("VmHWM:", 0) == 0) peak = std::stoul(line.substr(6));
  }

  kill(evil, SIGKILL);
  waitpid(evil, nullptr, 0);
  stop = true;
  served.join();
  kill(bus, SIGTERM);
  waitpid(bus, nullptr, 0);
  std::string rm = "rm -rf " + dir;
  if (system(rm.c_str()) != 0) return 1;

  if (!reported) fprintf(stderr, "the hostile user did not report\n");
  printf(
      "hostile user: %d connections asked, %d kept, %d closed; %d objects asked, %d registered, %d refused, "
      "%d lost with their connection (%.1f s)\n",
      connections, r.connected, r.closed, objects, r.registered, r.refused, r.lost, load_s);
  printf("ubusd resident memory: idle %zu KiB, under load %zu KiB (+%zu KiB), peak %zu KiB\n", idle, loaded,
         loaded > idle ? loaded - idle : 0, peak);
  auto show = [](const char *who, const latency &l) {
    printf("  %-22s median %7ld us  worst %7ld us  failed %d of %d\n", who, l.median, l.worst, l.failed, ROUNDS);
  };
  printf("connect + lookup + call:\n");
  show("root, idle", root_idle);
  show("other user, idle", other_idle);
  show("root, under load", root_load);
  show("other user, under load", other_load);
  return 0;
}
