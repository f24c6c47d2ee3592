// Alarm recipients under load, measured on the real daemon with the
// simulated chip:
//
//   chatter   alarm_interval 0, 3 recipients, debounce 0, 2000 input changes
//             in about 2.5 s: files per recipient, the shortest gap between
//             two files, whether each recipient's last file is the newest state
//   rounds    alarm_interval 4, 4 recipients, 5 alarms 4 s apart: files per
//             recipient
//   reload    SIGHUP to the "Settings reloaded" line, 50 times
//
// Usage (inside the test namespace, as root):
//   tests/support/in_namespace.sh build/rel/bench/alarm_fairness/alarm_fairness_bench
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "gpiosim_control.h"
#include "subprocess.h"

namespace {

using namespace std::chrono_literals;
constexpr const char *SPOOL = "/var/spool/sms/outgoing";
constexpr const char *SOCKET = "/var/run/ubus/ubus.sock";
constexpr unsigned DI = 3;

std::string daemon_bin() {
  if (const char *v = getenv("WRENLINK_BIN")) return v;
  return test_support::built(WRENLINK_BIN);
}

struct spool_file {
  unsigned long long ms;
  std::string to, text;
};

std::vector<spool_file> files() {
  std::vector<spool_file> out;
  for (const std::string &f : test_support::list_spool(SPOOL)) {
    std::string c = test_support::read_file(std::string(SPOOL) + "/" + f);
    size_t split = c.find("\n\n");
    std::string to = c.substr(4, c.find('\n') - 4);
    out.push_back({std::stoull(f.substr(4)), to, split == std::string::npos ? "" : c.substr(split + 2)});
  }
  std::sort(out.begin(), out.end(), [](const spool_file &a, const spool_file &b) { return a.ms < b.ms; });
  return out;
}

void clear() {
  for (const std::string &f : test_support::list_dir(SPOOL)) unlink((std::string(SPOOL) + "/" + f).c_str());
}

void summary(const char *what, const std::vector<std::string> &to, const std::string &newest) {
  std::vector<spool_file> got = files();
  std::map<std::string, int> per;
  std::map<std::string, std::string> last;
  for (const spool_file &f : got) {
    per[f.to]++;
    last[f.to] = f.text;
  }
  long long min_gap = -1;
  for (size_t i = 1; i < got.size(); i++) {
    long long gap = static_cast<long long>(got[i].ms - got[i - 1].ms);
    if (min_gap < 0 || gap < min_gap) min_gap = gap;
  }
  printf("%-8s files=%zu", what, got.size());
  for (const std::string &r : to) printf(" %s:%d%s", r.c_str(), per[r], last[r] == newest ? "(newest)" : "");
  printf(" shortest gap=%lld ms\n", min_gap);
}

struct daemon_run {
  std::string state, conf;
  gpiosim::control sim;
  std::unique_ptr<test_support::process> proc;
  daemon_run(const std::string &dir, const std::string &settings)
      : state(dir + "/state"), conf(dir + "/conf"), sim(state) {
    std::ofstream(conf) << settings;
    sim.create_chip();
    sim.set_drive(DI, 1);
    proc = std::make_unique<test_support::process>(
        std::vector<std::string>{daemon_bin(), "-p", conf},
        std::map<std::string, std::string>{{"LD_PRELOAD", test_support::built(GPIOSIM_LIB)}, {"GPIOSIM_STATE", state}});
    if (proc->wait_out("Watching the input") == std::string::npos)
      fprintf(stderr, "daemon did not watch the input:\n%s%s", proc->out().c_str(), proc->err().c_str());
  }
  ~daemon_run() {
    proc->signal(SIGTERM);
    proc->wait_exit(10s);
    unlink(state.c_str());
    unlink(conf.c_str());
  }
};

}  // namespace

int main() {
  if (access(SPOOL, W_OK) != 0) {
    fprintf(stderr, "run me through tests/support/in_namespace.sh\n");
    return 2;
  }
  char tmpl[] = "/tmp/wl-fairness-bench.XXXXXX";
  std::string dir = mkdtemp(tmpl);
  unlink(SOCKET);
  test_support::process bus({test_support::built(UBUSD_BIN)});
  if (!test_support::eventually([] { return access(SOCKET, F_OK) == 0; })) return 1;

  {
    clear();
    daemon_run d(dir, "commands off\nalarm +100\nalarm +200\nalarm +300\nalarm_interval 0\ndebounce 0\n");
    d.sim.bounce(DI, 2001, 1250);  // ends at the level 0: the value 1
    std::this_thread::sleep_for(3s);
    printf("chatter: %zu files while the input chattered (2.5 s)\n", files().size());
    std::this_thread::sleep_for(10s);  // a round of three at 2 s each, twice over
    summary("chatter", {"+100", "+200", "+300"}, "DI changed to 1");
  }
  {
    clear();
    daemon_run d(dir, "commands off\nalarm +1\nalarm +2\nalarm +3\nalarm +4\nalarm_interval 4\ndebounce 0\n");
    int level = 1;
    for (int i = 0; i < 5; i++) {
      level = !level;
      d.sim.set_drive(DI, level);
      std::this_thread::sleep_for(4100ms);
    }
    std::this_thread::sleep_for(10s);
    summary("rounds", {"+1", "+2", "+3", "+4"}, level ? "DI changed to 0" : "DI changed to 1");
  }
  {
    daemon_run d(dir, "+100\nalarm +1\n");
    std::vector<double> ms;
    for (int i = 0; i < 50; i++) {
      size_t from = d.proc->out().size();
      auto t0 = std::chrono::steady_clock::now();
      d.proc->signal(SIGHUP);
      if (d.proc->wait_out("Settings reloaded", from, 10s) == std::string::npos) {
        printf("reload   no reload line (SIGHUP ended the daemon: %s)\n", d.proc->running() ? "no" : "yes");
        break;
      }
      ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
    }
    std::sort(ms.begin(), ms.end());
    if (!ms.empty())
      printf("reload   n=%zu p50=%.1f ms max=%.1f ms (SIGHUP to the log line, through the log pipe)\n", ms.size(),
             ms[ms.size() / 2], ms.back());
  }
  bus.signal(SIGTERM);
  bus.wait_exit(10s);
  rmdir(dir.c_str());
  return 0;
}
