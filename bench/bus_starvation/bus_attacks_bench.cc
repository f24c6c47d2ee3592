// One local user ("nobody") attacks the bus daemon's work and memory, each
// attack run continuously on a fresh daemon, while a resident client of root
// and one of the user "daemon" look up and call an object of root's every
// 10 ms. Reports for each attack the round trips of both (p99 and worst; a
// round still waiting at the end counts with the time it has waited) and
// the daemon's resident memory idle and at its peak.
//
// Usage (as root, inside tests/support/in_namespace.sh):
//   bus_attacks_bench UBUSD [SECONDS [ATTACK...]]   (default 20 s, every attack)
// Attacks: none notify teardown listing patterns queues replies.
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <thread>
#include <vector>

#include "bench_peer.h"

namespace {

using namespace bench_peer;

constexpr uint8_t SUBSCRIBE = 8, NOTIFY = 10;
constexpr uint8_t A_OBJTYPE = 5, A_TARGET = 8, A_NO_REPLY = 10;
constexpr uint32_t EVENTS = 1;

long now_us() {
  return std::chrono::duration_cast<std::chrono::microseconds>(clock_type::now().time_since_epoch()).count();
}

bytes join(std::initializer_list<bytes> parts) { return wire::cat(parts); }

// blobmsg fields for the events object's calls.
bytes bm(uint8_t type, const std::string &name, const bytes &value) {
  bytes p{static_cast<uint8_t>(name.size() >> 8), static_cast<uint8_t>(name.size())};
  p.insert(p.end(), name.begin(), name.end());
  p.push_back(0);
  p.resize((p.size() + 3) & ~size_t{3}, 0);
  p.insert(p.end(), value.begin(), value.end());
  bytes b;
  put_be32(b, 0x80000000u | static_cast<uint32_t>(type) << 24 | static_cast<uint32_t>(4 + p.size()));
  b.insert(b.end(), p.begin(), p.end());
  b.resize((b.size() + 3) & ~size_t{3}, 0);
  return b;
}
bytes bm_str(const std::string &name, const std::string &v) {
  bytes value(v.begin(), v.end());
  value.push_back(0);
  return bm(3, name, value);
}
bytes bm_i32(const std::string &name, uint32_t v) {
  bytes value;
  put_be32(value, v);
  return bm(5, name, value);
}
bytes events_call(uint16_t seq, const std::string &method_name, const bytes &fields) {
  return frame(INVOKE, seq, EVENTS,
               join({wire::attr_u32(A_OBJID, EVENTS), wire::attr_str(A_METHOD, method_name), attr(A_DATA, fields)}));
}
bytes register_event(uint16_t seq, uint32_t obj, const std::string &pattern) {
  return events_call(seq, "register", join({bm_i32("object", obj), bm_str("pattern", pattern)}));
}
bytes send_event(uint16_t seq, const std::string &name, const bytes &data) {
  return events_call(seq, "send", join({bm_str("id", name), bm(2, "data", data)}));
}

int connect_hello(const std::string &sock) {
  int fd = connect_to(sock);
  msg m;
  if (fd >= 0 && (!read_msg(fd, &m, 30000) || m.type != HELLO)) {
    close(fd);
    return -1;
  }
  return fd;
}

// Sends the requests in batches and reads their replies; returns the object
// ids of the DATA replies and stops at the first request refused.
std::vector<uint32_t> pipelined(int fd, const std::vector<bytes> &requests, size_t *accepted = nullptr) {
  std::vector<uint32_t> ids;
  size_t ok = 0;
  bool refused = false;
  for (size_t at = 0; at < requests.size() && !refused; at += 1000) {
    size_t n = std::min<size_t>(1000, requests.size() - at);
    bytes all;
    for (size_t i = 0; i < n; i++) all.insert(all.end(), requests[at + i].begin(), requests[at + i].end());
    if (!write_all(fd, all)) break;
    for (size_t done = 0; done < n;) {
      msg m;
      if (!read_msg(fd, &m, 60000)) return ids;
      if (m.type == 2 && m.u32(A_OBJID)) ids.push_back(m.u32(A_OBJID));
      if (m.type == STATUS) {
        done++;
        if (m.u32(A_STATUS) == 0)
          ok++;
        else
          refused = true;
      }
    }
  }
  if (accepted) *accepted = ok;
  return ids;
}

std::vector<uint32_t> anonymous(int fd, size_t n) {
  return pipelined(fd, std::vector<bytes>(n, frame(ADD_OBJECT, 1, 0, {})));
}

bytes big_signature(const std::string &tag) {
  bytes sig;
  for (int k = 0; k < 16; k++) {
    std::string name = tag + "-" + std::to_string(k);
    name.resize(65000, static_cast<char>('a' + k));
    bytes m = method(name);
    sig.insert(sig.end(), m.begin(), m.end());
  }
  return attr(A_SIGNATURE, sig);
}

// The attacks, as nobody; each runs until it is killed.
[[noreturn]] void attack_notify(const std::string &sock) {
  int owner = connect_hello(sock), watcher = connect_hello(sock);
  uint32_t target = anonymous(owner, 1).at(0), subscriber = anonymous(watcher, 1).at(0);
  bytes sub = frame(SUBSCRIBE, 2, 0, join({wire::attr_u32(A_OBJID, subscriber), wire::attr_u32(A_TARGET, target)}));
  pipelined(watcher, std::vector<bytes>(170000, sub));
  bytes burst;
  bytes one = frame(
      NOTIFY, 3, target,
      join({wire::attr_u32(A_OBJID, target), wire::attr_str(A_METHOD, "n"), attr(A_DATA, {}), attr(A_NO_REPLY, {1})}));
  for (int i = 0; i < 1000; i++) burst.insert(burst.end(), one.begin(), one.end());
  for (;;) write_all(owner, burst);
}

[[noreturn]] void attack_teardown(const std::string &sock) {
  for (;;) {
    int owner = connect_hello(sock), watcher = connect_hello(sock);
    std::vector<uint32_t> targets = anonymous(owner, 30000), subscribers = anonymous(watcher, targets.size());
    std::vector<bytes> subs;
    for (size_t i = 0; i < targets.size() && i < subscribers.size(); i++)
      subs.push_back(frame(SUBSCRIBE, 2, 0,
                           join({wire::attr_u32(A_OBJID, subscribers[i]), wire::attr_u32(A_TARGET, targets[i])})));
    pipelined(watcher, subs);
    close(watcher);
    close(owner);
  }
}

[[noreturn]] void attack_listing(const std::string &sock) {
  int publisher = connect_hello(sock);
  bytes first = join({wire::attr_str(A_OBJPATH, "evil.0"), big_signature("evil")});
  write_all(publisher, frame(ADD_OBJECT, 1, 0, first));
  msg added;
  wait_status(publisher, 1, &added);
  uint32_t type = 0;
  for (size_t off = 0; off + 8 <= added.body.size();) {
    uint32_t len = be32(&added.body[off]) & 0xffffff;
    if ((added.body[off] & 0x7f) == A_OBJTYPE) type = be32(&added.body[off + 4]);
    off += (len + 3) & ~3u;
  }
  std::vector<bytes> more;
  for (int i = 1; i < 300; i++)
    more.push_back(
        frame(ADD_OBJECT, 2, 0,
              join({wire::attr_str(A_OBJPATH, "evil." + std::to_string(i)), wire::attr_u32(A_OBJTYPE, type)})));
  for (const bytes &m : more) {
    write_all(publisher, m);
    wait_status(publisher, 2);
  }
  // Four listings of its own that it never reads.
  for (int i = 0; i < 4; i++) write_all(connect_hello(sock), frame(LOOKUP, 1, 0, {}));
  for (;;) pause();
}

[[noreturn]] void attack_patterns(const std::string &sock) {
  int listener = connect_hello(sock), sender = connect_hello(sock);
  uint32_t obj = anonymous(listener, 1).at(0);
  std::vector<bytes> regs;
  for (int i = 0; i < 200000; i++) regs.push_back(register_event(2, obj, "evil.a" + std::to_string(i)));
  pipelined(listener, regs);
  bytes burst, one = send_event(3, "evil.zz", {});
  for (int i = 0; i < 1000; i++) burst.insert(burst.end(), one.begin(), one.end());
  for (;;) {
    if (!write_all(sender, burst)) _exit(1);
    for (int done = 0; done < 1000;) {
      msg m;
      if (!read_msg(sender, &m, 600000)) _exit(1);
      if (m.type == STATUS) done++;
    }
  }
}

[[noreturn]] void attack_queues(const std::string &sock) {
  std::vector<int> held;
  for (int i = 0; i < 63; i++) {
    int fd = connect_hello(sock);
    if (fd < 0) continue;
    uint32_t obj = anonymous(fd, 1).at(0);
    write_all(fd, register_event(2, obj, "evil.q"));
    wait_status(fd, 2);
    held.push_back(fd);
  }
  // Each holds a message of 1 MiB begun and never ended.
  bytes head = frame(3, 1, 0, bytes(1048576 - 4 - 8, 0));
  head.resize(head.size() - 1);
  std::vector<std::thread> writers;
  for (int fd : held) writers.emplace_back([fd, &head] { write_all(fd, head); });
  int sender = connect_hello(sock);
  bytes data = bm_str("pad", std::string(60000, 'x'));
  bytes ev = send_event(3, "evil.q", data);
  for (;;) {
    if (!write_all(sender, ev)) _exit(1);
    wait_status(sender, 3);
  }
}

[[noreturn]] void attack_replies(const std::string &sock) {
  bytes ping = frame(3, 9, 0, attr(A_DATA, bytes(60000, 'x'))), burst;
  for (int i = 0; i < 40; i++) burst.insert(burst.end(), ping.begin(), ping.end());
  std::vector<std::thread> writers;
  for (int i = 0; i < 64; i++) {
    int fd = connect_hello(sock);
    if (fd >= 0) writers.emplace_back([fd, &burst] { write_all(fd, burst); });
  }
  for (;;) pause();
}

// A resident client: LOOKUP and INVOKE of bench.echo every 10 ms, each
// round reported as its start and its end on out_fd.
[[noreturn]] void resident(const std::string &sock, const char *user, int out_fd) {
  if (strcmp(user, "root") != 0 && !become(user)) _exit(1);
  int fd = connect_hello(sock);
  if (fd < 0) _exit(1);
  for (uint16_t seq = 1;; seq += 2) {
    long start = now_us();
    if (write(out_fd, &start, sizeof start) != sizeof start) _exit(1);
    msg found;
    bool ok = write_all(fd, frame(LOOKUP, seq, 0, wire::attr_str(A_OBJPATH, "bench.echo"))) &&
              wait_status(fd, seq, &found) == 0;
    uint32_t obj = found.u32(A_OBJID);
    ok = ok &&
         write_all(fd,
                   frame(INVOKE, static_cast<uint16_t>(seq + 1), obj,
                         join({wire::attr_u32(A_OBJID, obj), wire::attr_str(A_METHOD, "echo"), attr(A_DATA, {})}))) &&
         wait_status(fd, static_cast<uint16_t>(seq + 1)) == 0;
    long took = ok ? now_us() - start : -1;
    if (write(out_fd, &took, sizeof took) != sizeof took) _exit(1);
    usleep(10000);
  }
}

struct rounds {
  std::vector<long> us;
  int failed = 0;
  long p99() const {
    if (us.empty()) return -1;
    std::vector<long> s = us;
    std::sort(s.begin(), s.end());
    return s[std::min(s.size() - 1, s.size() * 99 / 100)];
  }
  long worst() const { return us.empty() ? -1 : *std::max_element(us.begin(), us.end()); }
};

// Collects a resident client's rounds until the end; a round still waiting
// counts with what it has waited.
void collect(int fd, long end_us, rounds *r) {
  long started = -1;
  for (;;) {
    pollfd p{fd, POLLIN, 0};
    long left_ms = (end_us - now_us()) / 1000;
    if (left_ms <= 0 || poll(&p, 1, static_cast<int>(left_ms)) <= 0) break;
    long v;
    if (read(fd, &v, sizeof v) != sizeof v) break;
    if (started < 0) {
      started = v;
    } else {
      if (v < 0)
        r->failed++;
      else
        r->us.push_back(v);
      started = -1;
    }
  }
  if (started >= 0) r->us.push_back(now_us() - started);
}

size_t status_kib(pid_t pid, const char *field) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  size_t n = strlen(field);
  while (std::getline(in, line))
    if (line.compare(0, n, field) == 0) return std::stoul(line.substr(n));
  return 0;
}

void serve(int fd, uint32_t obj, std::atomic<bool> *stop) {
  msg m;
  while (!*stop) {
    if (!read_msg(fd, &m, 200)) continue;
    if (m.type != INVOKE) continue;
    write_all(fd, frame(STATUS, m.seq, m.peer, join({wire::attr_u32(A_STATUS, 0), wire::attr_u32(A_OBJID, obj)})));
  }
}

// Root's own `ubus list`, over and over, read to the end each time.
[[noreturn]] void root_lister(const std::string &sock) {
  int fd = connect_hello(sock);
  for (uint16_t seq = 1;; seq++) {
    if (!write_all(fd, frame(LOOKUP, seq, 0, {}))) _exit(1);
    if (wait_status(fd, seq) < 0) _exit(1);
  }
}

struct result {
  rounds root, other;
  size_t idle_kib = 0, peak_kib = 0;
};

result run(const std::string &ubusd, const std::string &attack_name, int seconds) {
  result res;
  char tmpl[] = "/tmp/bus-attacks.XXXXXX";
  if (!mkdtemp(tmpl)) return res;
  chmod(tmpl, 0755);
  std::string dir = tmpl, sock = dir + "/ubus.sock", acl = dir + "/acl.d";
  mkdir(acl.c_str(), 0755);
  auto write_acl = [&](const std::string &name, const std::string &text) {
    std::ofstream(acl + "/" + name) << text;
    chmod((acl + "/" + name).c_str(), 0644);
  };
  write_acl("daemon.json", R"({"user": "daemon", "access": {"bench.echo": {"methods": ["*"]}}})");
  if (attack_name == "listing")
    write_acl("nobody.json", R"({"user": "nobody", "publish": ["evil.*"], "access": {"evil.*": {"methods": ["*"]}}})");
  if (attack_name == "patterns" || attack_name == "queues")
    write_acl("nobody.json", R"({"user": "nobody", "listen": ["evil.*"], "send": ["evil.*"]})");

  rlimit rl{};
  getrlimit(RLIMIT_NOFILE, &rl);
  pid_t bus = fork();
  if (bus == 0) {
    rlimit daemon_limit = rl;
    daemon_limit.rlim_cur = rl.rlim_max < 1024 ? rl.rlim_max : 1024;
    setrlimit(RLIMIT_NOFILE, &daemon_limit);
    int null = open("/dev/null", O_WRONLY);
    dup2(null, 2);
    execl(ubusd.c_str(), ubusd.c_str(), "-s", sock.c_str(), "-A", acl.c_str(), static_cast<char *>(nullptr));
    _exit(127);
  }
  int server = -1;
  for (int i = 0; i < 500 && server < 0; i++) {
    server = connect_hello(sock);
    if (server < 0) usleep(10000);
  }
  if (server < 0) {
    fprintf(stderr, "the bus did not start\n");
    exit(1);
  }
  write_all(server, frame(ADD_OBJECT, 1, 0,
                          join({wire::attr_str(A_OBJPATH, "bench.echo"), attr(A_SIGNATURE, method("echo"))})));
  msg added;
  if (wait_status(server, 1, &added) != 0) exit(1);
  std::atomic<bool> stop{false};
  std::thread served(serve, server, added.u32(A_OBJID), &stop);
  usleep(200000);
  res.idle_kib = status_kib(bus, "VmRSS:");

  std::vector<pid_t> children;
  auto spawn = [&](auto f) {
    pid_t pid = fork();
    if (pid == 0) f();
    children.push_back(pid);
  };
  int root_pipe[2], other_pipe[2];
  if (pipe(root_pipe) < 0 || pipe(other_pipe) < 0) exit(1);
  spawn([&] { resident(sock, "root", root_pipe[1]); });
  spawn([&] { resident(sock, "daemon", other_pipe[1]); });
  close(root_pipe[1]);
  close(other_pipe[1]);
  static const std::map<std::string, void (*)(const std::string &)> attacks = {
      {"notify", attack_notify},     {"teardown", attack_teardown}, {"listing", attack_listing},
      {"patterns", attack_patterns}, {"queues", attack_queues},     {"replies", attack_replies},
  };
  if (auto a = attacks.find(attack_name); a != attacks.end()) {
    spawn([&] {
      if (!become("nobody")) _exit(1);
      a->second(sock);
    });
    if (attack_name == "listing") spawn([&] { root_lister(sock); });
  }
  long end = now_us() + seconds * 1000000L;
  std::thread other([&] { collect(other_pipe[0], end, &res.other); });
  collect(root_pipe[0], end, &res.root);
  other.join();
  res.peak_kib = status_kib(bus, "VmHWM:");

  for (pid_t pid : children) kill(pid, SIGKILL);
  for (pid_t pid : children) waitpid(pid, nullptr, 0);
  stop = true;
  served.join();
  close(server);
  kill(bus, SIGKILL);
  waitpid(bus, nullptr, 0);
  close(root_pipe[0]);
  close(other_pipe[0]);
  std::string rm = "rm -rf " + dir;
  if (system(rm.c_str()) != 0) exit(1);
  return res;
}

}  // namespace

int main(int argc, char **argv) {
  if (argc < 2) {
    fprintf(stderr, "usage: %s UBUSD [SECONDS [ATTACK...]]\n", argv[0]);
    return 2;
  }
  signal(SIGPIPE, SIG_IGN);
  rlimit rl{};
  getrlimit(RLIMIT_NOFILE, &rl);
  rl.rlim_cur = rl.rlim_max;
  setrlimit(RLIMIT_NOFILE, &rl);
  int seconds = argc > 2 ? atoi(argv[2]) : 20;
  std::vector<std::string> names;
  for (int i = 3; i < argc; i++) names.push_back(argv[i]);
  if (names.empty()) names = {"none", "notify", "teardown", "listing", "patterns", "queues", "replies"};
  printf("%-9s | %-28s | %-28s | %s\n", "attack", "root: p99 / worst (ms)", "daemon: p99 / worst (ms)",
         "ubusd RSS idle -> peak (MiB)");
  for (const std::string &name : names) {
    result r = run(argv[1], name, seconds);
    printf("%-9s | %9.1f / %9.1f (%5zu) | %9.1f / %9.1f (%5zu) | %.1f -> %.1f (+%.1f)\n", name.c_str(),
           r.root.p99() / 1000.0, r.root.worst() / 1000.0, r.root.us.size(), r.other.p99() / 1000.0,
           r.other.worst() / 1000.0, r.other.us.size(), r.idle_kib / 1024.0, r.peak_kib / 1024.0,
           (r.peak_kib > r.idle_kib ? r.peak_kib - r.idle_kib : 0) / 1024.0);
    fflush(stdout);
  }
  return 0;
}
