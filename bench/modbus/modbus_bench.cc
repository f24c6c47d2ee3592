// wrenlink-modbus under load, with the real wrenlink on the simulated chip:
//   requests/s   a discrete input read and a coil write (each changing the
//                output, so each is a "gpio set"; and each of the current
//                value, which calls nothing), one client and 8 at once;
//   edge->poll   an edge of the input on the chip to the value a client
//                polling as fast as it can reads: p50/p99;
//   memory       the server's VmRSS and VmHWM after the load;
//   idle         wake-ups per second with no client, and with one
//                connected client that sends nothing.
// Usage (in network and mount namespaces of its own):
//   tests/modbus/in_network_namespace.sh build/rel/bench/modbus/modbus_bench [REQUESTS] [EDGES]
// It only reports.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "gpiosim_control.h"
#include "modbus_frame.h"
#include "subprocess.h"

namespace {

using clock_type = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr unsigned DI = 3;
constexpr const char *SOCKET = "/var/run/ubus/ubus.sock";

int connect_server() {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(502);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) < 0) {
    perror("connect");
    exit(1);
  }
  int one = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return fd;
}

// One request and its whole answer; the answer's PDU first byte.
int round_trip(int fd, const uint8_t *req, size_t len, uint8_t *ans) {
  if (send(fd, req, len, MSG_NOSIGNAL) != static_cast<ssize_t>(len)) return -1;
  size_t have = 0, whole = 0;
  while (mb_frame_split(ans, have, &whole) != MB_FRAME) {
    ssize_t n = recv(fd, ans + have, MB_FRAME_MAX - have, 0);
    if (n <= 0) return -1;
    have += static_cast<size_t>(n);
  }
  return ans[7];
}

size_t frame(uint8_t *out, uint16_t tid, std::initializer_list<uint8_t> pdu) {
  std::vector<uint8_t> p(pdu);
  return mb_frame_write(out, tid, 1, p.data(), p.size());
}

enum kind { READ_DI, WRITE_CHANGING, WRITE_SAME };

// Requests per second of `clients` clients doing `total` requests in all.
double rate(kind k, int clients, int total) {
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  auto start = clock_type::now();
  for (int c = 0; c < clients; c++) {
    threads.emplace_back([&, c] {
      int fd = connect_server();
      uint8_t req[MB_FRAME_MAX], ans[MB_FRAME_MAX];
      for (int i = 0; i < total / clients; i++) {
        size_t len;
        if (k == READ_DI)
          len = frame(req, static_cast<uint16_t>(i), {0x02, 0, 0, 0, 1});
        else if (k == WRITE_SAME)
          len = frame(req, static_cast<uint16_t>(i), {0x05, 0, 0, 0, 0});
        else
          len = frame(req, static_cast<uint16_t>(i), {0x05, 0, 0, static_cast<uint8_t>(((i + c) & 1) ? 0xFF : 0), 0});
        if (round_trip(fd, req, len, ans) & 0x80) failures++;
      }
      close(fd);
    });
  }
  for (auto &t : threads) t.join();
  double s = std::chrono::duration<double>(clock_type::now() - start).count();
  if (failures) printf("  (%d exception answers)\n", failures.load());
  return (total / clients) * clients / s;
}

void report(const char *what, std::vector<double> us) {
  if (us.empty()) {
    printf("%-34s not measured\n", what);
    return;
  }
  std::sort(us.begin(), us.end());
  auto at = [&](double q) { return us[std::min(us.size() - 1, static_cast<size_t>(q * us.size()))]; };
  printf("%-34s n=%zu p50=%.0f us p99=%.0f us max=%.0f us\n", what, us.size(), at(0.50), at(0.99), us.back());
}

long long switches_of(pid_t pid) {
  std::ifstream st("/proc/" + std::to_string(pid) + "/status");
  long long n = 0;
  for (std::string line; std::getline(st, line);)
    if (line.rfind("voluntary_ctxt_switches:", 0) == 0 || line.rfind("nonvoluntary_ctxt_switches:", 0) == 0)
      n += std::stoll(line.substr(line.find(':') + 1));
  return n;
}

std::string status_field(pid_t pid, const std::string &name) {
  std::ifstream st("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(st, line);)
    if (line.rfind(name + ":", 0) == 0) {
      size_t v = line.find_first_not_of(" \t", name.size() + 1);
      return line.substr(v);
    }
  return "?";
}

double wakeups_per_second(pid_t pid, std::chrono::seconds span) {
  long long before = switches_of(pid);
  std::this_thread::sleep_for(span);
  return (switches_of(pid) - before) / static_cast<double>(span.count());
}

}  // namespace

int main(int argc, char **argv) {
  int requests = argc > 1 ? atoi(argv[1]) : 20000;
  int edges = argc > 2 ? atoi(argv[2]) : 500;
  if (access("/var/run/ubus", W_OK) != 0) {
    fprintf(stderr, "run me through tests/modbus/in_network_namespace.sh\n");
    return 2;
  }
  char tmpl[] = "/tmp/wl-modbus-bench.XXXXXX";
  std::string dir = mkdtemp(tmpl);
  std::string state = dir + "/state", conf = dir + "/wrenlink.conf", mconf = dir + "/modbus.conf";
  std::ofstream(conf) << "open\ndebounce 0\n";
  std::ofstream(mconf) << "writes on\nmax_connections 16\nidle_timeout 3600\n";
  gpiosim::control sim(state);
  sim.create_chip();
  sim.set_drive(DI, 1);

  unlink(SOCKET);
  test_support::process bus({test_support::built(UBUSD_BIN)});
  if (!test_support::eventually([] { return access(SOCKET, F_OK) == 0; })) return 1;
  test_support::process daemon({test_support::built(WRENLINK_BIN), "-p", conf},
                               {{"LD_PRELOAD", test_support::built(GPIOSIM_LIB)}, {"GPIOSIM_STATE", state}});
  if (daemon.wait_out("Add 'gpio' to ubus @") == std::string::npos) return 1;
  test_support::process server({test_support::built(MODBUS_BIN), "-c", mconf});
  if (server.wait_out("wrenlink is live") == std::string::npos) {
    fprintf(stderr, "server not live:\n%s%s", server.out().c_str(), server.err().c_str());
    return 1;
  }

  printf("wrenlink-modbus, %d requests per run (release build, loopback)\n", requests);
  for (int clients : {1, 8}) {
    printf("discrete input read, %d client%s:        %8.0f requests/s\n", clients, clients > 1 ? "s" : " ",
           rate(READ_DI, clients, requests));
  }
  for (int clients : {1, 8}) {
    printf("coil write, current value, %d client%s:  %8.0f requests/s\n", clients, clients > 1 ? "s" : " ",
           rate(WRITE_SAME, clients, requests));
  }
  // Each changes the output: one gpio set through the bus per write.
  for (int clients : {1, 8}) {
    printf("coil write, changing, %d client%s:       %8.0f requests/s\n", clients, clients > 1 ? "s" : " ",
           rate(WRITE_CHANGING, clients, requests / 4));
  }

  // Edge on the chip to the value a polling client reads.
  std::atomic<int> want{-1};
  std::atomic<bool> stop{false};
  std::atomic<long long> seen_ns{0};
  std::thread poller([&] {
    int fd = connect_server();
    uint8_t req[MB_FRAME_MAX], ans[MB_FRAME_MAX];
    size_t len = frame(req, 1, {0x02, 0, 0, 0, 1});
    while (!stop) {
      if (round_trip(fd, req, len, ans) != 0x02) break;
      int v = ans[9] & 1;
      if (v == want.load() && !seen_ns)
        seen_ns = std::chrono::duration_cast<std::chrono::nanoseconds>(clock_type::now().time_since_epoch()).count();
    }
    close(fd);
  });
  std::vector<double> latency;
  for (int i = 0; i < edges; i++) {
    int value = (i & 1) ? 0 : 1;  // logical value; the pin is active-low
    seen_ns = 0;
    auto t0 = clock_type::now();
    want = value;
    sim.set_drive(DI, value ? 0 : 1);
    auto deadline = t0 + 5s;
    while (!seen_ns && clock_type::now() < deadline) std::this_thread::sleep_for(50us);
    if (!seen_ns) {
      printf("edge %d not seen within 5 s\n", i);
      break;
    }
    latency.push_back((seen_ns - std::chrono::duration_cast<std::chrono::nanoseconds>(t0.time_since_epoch()).count()) /
                      1000.0);
    std::this_thread::sleep_for(2ms);
  }
  stop = true;
  poller.join();
  report("input edge -> polled value", latency);

  printf("server memory after the load: VmRSS %s, VmHWM %s\n", status_field(server.pid(), "VmRSS").c_str(),
         status_field(server.pid(), "VmHWM").c_str());
  std::this_thread::sleep_for(1s);
  printf("idle, no client:              %.2f wake-ups/s (10 s)\n", wakeups_per_second(server.pid(), 10s));
  int idle_fd = connect_server();
  std::this_thread::sleep_for(200ms);
  printf("idle, one silent client:      %.2f wake-ups/s (10 s)\n", wakeups_per_second(server.pid(), 10s));
  close(idle_fd);
  server.signal(SIGTERM);
  server.wait_exit();
  daemon.signal(SIGTERM);
  daemon.wait_exit();
  bus.signal(SIGTERM);
  bus.wait_exit();
  unlink(state.c_str());
  unlink(conf.c_str());
  unlink(mconf.c_str());
  rmdir(dir.c_str());
  return 0;
}
