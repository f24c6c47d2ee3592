// A watched input, measured: the real daemon on the host bus daemon and the
// simulated chip, alarms on (one recipient, interval 0, debounce 0 so that
// the figures are what comes beyond the debounce time).
//
//   edge -> alarm file   from the level change on the chip to the file's
//                        name appearing in the spool directory (inotify)
//   edge -> bus event    from the level change to the line of `ubus listen
//                        gpio.input`, when the bus daemon carries events
//   idle                 CPU share and wake-ups per second of the daemon,
//                        all threads, over 10 s with nothing happening
//
// Usage (inside the test namespace, as root):
//   tests/support/in_namespace.sh build/release/bench/alarm/alarm_bench [EDGES]
#include <signal.h>
#include <sys/inotify.h>
#include <poll.h>
#include <dirent.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "gpiosim_control.h"
#include "subprocess.h"

namespace {

using namespace std::chrono_literals;
using clock_type = std::chrono::steady_clock;
constexpr const char *SPOOL = "/var/spool/sms/outgoing";
constexpr const char *SOCKET = "/var/run/ubus/ubus.sock";
constexpr unsigned DI = 3;

void report(const char *what, std::vector<double> us) {
  if (us.empty()) {
    printf("%-22s not measured\n", what);
    return;
  }
  std::sort(us.begin(), us.end());
  auto at = [&](double q) { return us[std::min(us.size() - 1, static_cast<size_t>(q * us.size()))]; };
  printf("%-22s n=%zu p50=%.0f us p99=%.0f us max=%.0f us\n", what, us.size(), at(0.50), at(0.99), us.back());
}

// utime + stime of the process in clock ticks, and its context switches
// (voluntary and not, all threads): each is one wake-up.
void sample(pid_t pid, long long *ticks, long long *switches) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  std::istringstream fields(text.substr(text.rfind(')') + 2));
  std::string f;
  long long utime = 0, stime = 0;
  for (int i = 3; i <= 15 && fields >> f; i++) {
    if (i == 14) utime = std::stoll(f);
    if (i == 15) stime = std::stoll(f);
  }
  *ticks = utime + stime;
  *switches = 0;
  std::string task_dir = "/proc/" + std::to_string(pid) + "/task";
  DIR *d = opendir(task_dir.c_str());
  while (dirent *e = d ? readdir(d) : nullptr) {
    if (e->d_name[0] == '.') continue;
    std::ifstream st(task_dir + "/" + e->d_name + "/status");
    for (std::string line; std::getline(st, line);)
      if (line.rfind("voluntary_ctxt_switches:", 0) == 0 || line.rfind("nonvoluntary_ctxt_switches:", 0) == 0)
        *switches += std::stoll(line.substr(line.find(':') + 1));
  }
  if (d) closedir(d);
}

}  // namespace

int main(int argc, char **argv) {
  int edges = argc > 1 ? atoi(argv[1]) : 1000;
  if (access(SPOOL, W_OK) != 0) {
    fprintf(stderr, "run me through tests/support/in_namespace.sh\n");
    return 2;
  }
  char state_tmpl[] = "/tmp/wl-alarm-bench.XXXXXX";
  const char *dir = mkdtemp(state_tmpl);
  std::string state = std::string(dir) + "/state", conf = std::string(dir) + "/conf";
  std::ofstream(conf) << "commands off\nalarm +100\nalarm_interval 0\ndebounce 0\n";
  gpiosim::control sim(state);
  sim.create_chip();
  sim.set_drive(DI, 1);

  unlink(SOCKET);
  test_support::process bus({test_support::built(UBUSD_BIN)});
  if (!test_support::eventually([] { return access(SOCKET, F_OK) == 0; })) {
    fprintf(stderr, "no bus daemon\n");
    return 1;
  }
  test_support::process daemon({test_support::built(WRENLINK_BIN), "-p", conf},
                               {{"LD_PRELOAD", test_support::built(GPIOSIM_LIB)}, {"GPIOSIM_STATE", state}});
  if (daemon.wait_out("Watching the input") == std::string::npos) {
    fprintf(stderr, "daemon did not watch the input:\n%s%s", daemon.out().c_str(), daemon.err().c_str());
    return 1;
  }
  test_support::process listen({test_support::built(UBUS_BIN), "listen", "gpio.input"});
  std::this_thread::sleep_for(300ms);  // the listener registers; only the event figures depend on it
  bool events = listen.running();

  int in = inotify_init1(IN_CLOEXEC);
  inotify_add_watch(in, SPOOL, IN_MOVED_TO);
  std::vector<double> to_file, to_event;
  size_t listened = 0;
  int level = 1;
  for (int i = 0; i < edges; i++) {
    level = !level;
    auto t0 = clock_type::now();
    sim.set_drive(DI, level);
    pollfd p = {in, POLLIN, 0};
    if (poll(&p, 1, 5000) != 1) {
      fprintf(stderr, "edge %d: no alarm file\n", i);
      break;
    }
    auto t1 = clock_type::now();
    to_file.push_back(std::chrono::duration<double, std::micro>(t1 - t0).count());
    char buf[4096];
    ssize_t n = read(in, buf, sizeof buf);
    for (char *q = buf; n > 0 && q < buf + n;) {
      auto *e = reinterpret_cast<inotify_event *>(q);
      if (e->len) unlink((std::string(SPOOL) + "/" + e->name).c_str());
      q += sizeof(inotify_event) + e->len;
    }
    if (events) {
      size_t at = listen.wait_out("\"gpio.input\"", listened, 5s);
      if (at == std::string::npos) {
        events = false;
      } else {
        to_event.push_back(std::chrono::duration<double, std::micro>(clock_type::now() - t0).count());
        listened = at;
      }
    }
  }
  report("edge -> alarm file", to_file);
  report("edge -> bus event", events ? to_event : std::vector<double>{});
  printf("(the event figure includes the alarm file's write, which comes first on the same pass)\n");

  std::this_thread::sleep_for(1s);
  long long t0, s0, t1, s1;
  sample(daemon.pid(), &t0, &s0);
  std::this_thread::sleep_for(10s);
  sample(daemon.pid(), &t1, &s1);
  double hz = static_cast<double>(sysconf(_SC_CLK_TCK));
  printf("idle with alarms on: cpu %.3f %% of a core, %.1f wake-ups/s (all threads)\n",
         100.0 * static_cast<double>(t1 - t0) / hz / 10.0, static_cast<double>(s1 - s0) / 10.0);
  listen.signal(SIGTERM);
  daemon.signal(SIGTERM);
  daemon.wait_exit(10s);

  // Today's daemon for comparison: nothing watched, the 1 Hz refresh.
  std::ofstream(conf) << "+100\n";
  test_support::process plain({test_support::built(WRENLINK_BIN), "-p", conf},
                              {{"LD_PRELOAD", test_support::built(GPIOSIM_LIB)}, {"GPIOSIM_STATE", state}});
  if (plain.wait_out("Add 'gpio' to ubus") != std::string::npos) {
    std::this_thread::sleep_for(1s);
    sample(plain.pid(), &t0, &s0);
    std::this_thread::sleep_for(10s);
    sample(plain.pid(), &t1, &s1);
    printf("idle without alarms:  cpu %.3f %% of a core, %.1f wake-ups/s (all threads)\n",
           100.0 * static_cast<double>(t1 - t0) / hz / 10.0, static_cast<double>(s1 - s0) / 10.0);
  }
  plain.signal(SIGTERM);
  plain.wait_exit(10s);
  bus.signal(SIGTERM);
  bus.wait_exit(10s);
  unlink(state.c_str());
  unlink(conf.c_str());
  rmdir(dir);
  return 0;
}
