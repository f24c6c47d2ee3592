/*
 * Gives each test its own bus daemon, simulated chip and empty spool, and lets it drive the daemon
 * under test through the command-line client. SetUp clears the spool and creates the chip before
 * the bus starts; the test then starts the daemon itself, usually after write_config. Calls go out
 * as client subprocesses, and their effects are read back from the client's output, the chip state
 * or the spool directory. TearDown ends the daemon before the bus and then removes the state and
 * settings files.
 */
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <regex>

#include "wrenlink_fixture.h"

namespace wrenlink_test {

// Paths of the binaries under test: the build's own, unless the environment
// names others.
std::string env_or_die(const char *name) {
  if (const char *v = getenv(name)) return v;
  // Built once, on the first name the environment does not set. A variable that is set wins even
  // when its value is empty, since only a null getenv result falls through.
  static const std::map<std::string, std::string> built{{"WRENLINK_BIN", test_support::built(WRENLINK_BIN)},
                                                        {"UBUSD_BIN", test_support::built(UBUSD_BIN)},
                                                        {"UBUS_BIN", test_support::built(UBUS_BIN)},
                                                        {"GPIOSIM_LIB", test_support::built(GPIOSIM_LIB)}};
  auto it = built.find(name);
  if (it == built.end()) {
    fprintf(stderr, "%s is not set\n", name);
    abort();
  }
  return it->second;
}

WrenlinkTest::WrenlinkTest() {}

void WrenlinkTest::SetUp() {
  ASSERT_EQ(access(SPOOL, W_OK), 0) << "run me through tests/support/in_namespace.sh";
  clear_spool();
  sim_.create_chip();
  start_bus();
}

void WrenlinkTest::TearDown() {
  // A test may have stopped the daemon itself or never started one, so both cases are checked.
  // SIGKILL is enough here because no exit status is examined.
  if (daemon_ && daemon_->running()) stop_daemon(SIGKILL);
  stop_bus();
  unlink(state_file_.c_str());
  unlink((state_file_ + ".conf").c_str());
}

std::string WrenlinkTest::write_config(const std::string &content, mode_t mode) {
  std::string path = state_file_ + ".conf";
  // Removing the old file first means a mode left by an earlier call cannot block the write.
  unlink(path.c_str());
  // The temporary stream closes at the end of this statement, so the content is on file before the
  // mode changes. The explicit chmod is needed because creation applies the umask.
  std::ofstream(path) << content;
  EXPECT_EQ(chmod(path.c_str(), mode), 0) << path;
  return path;
}

void WrenlinkTest::start_bus() {
  // A socket file left by an earlier bus would satisfy the stat below before the new daemon is
  // listening.
  unlink(SOCKET);
  bus_ = std::make_unique<process>(std::vector<std::string>{env_or_die("UBUSD_BIN")});
  struct stat st;
  ASSERT_TRUE(test_support::eventually([&] { return stat(SOCKET, &st) == 0; })) << "bus daemon did not start";
}

void WrenlinkTest::stop_bus() {
  if (!bus_) return;
  bus_->signal(SIGTERM);
  // A result of -1 is taken as still running after ten seconds, and SIGKILL follows.
  if (bus_->wait_exit(10s) == -1) {
    bus_->signal(SIGKILL);
    bus_->wait_exit(10s);
  }
  bus_.reset();
}

void WrenlinkTest::start_daemon(const std::vector<std::string> &args, bool expect_registered) {
  std::vector<std::string> argv{env_or_die("WRENLINK_BIN")};
  argv.insert(argv.end(), args.begin(), args.end());
  // The preload is handed to the daemon's process alone; the bus and the client are started
  // without it.
  daemon_ = std::make_unique<process>(
      argv,
      std::map<std::string, std::string>{{"LD_PRELOAD", env_or_die("GPIOSIM_LIB")}, {"GPIOSIM_STATE", state_file_}});
  if (expect_registered) {
    ASSERT_NE(daemon_->wait_out("Add 'gpio' to ubus @"), std::string::npos)
        << "out: " << daemon_->out() << "\nerr: " << daemon_->err();
  }
}

void WrenlinkTest::wait_lines_requested() {
  ASSERT_TRUE(sim_.wait_until(
      [](const gpiosim::chip_status &c) {
        // DI_LINE (3) is the higher index, so a size of at least 4 covers both lookups.
        return c.line.size() > DI_LINE && c.line[DO_LINE].consumer == "sms_gpio" &&
               c.line[DI_LINE].consumer == "sms_gpio";
      },
      20s));
}

// Needs a daemon started earlier, as daemon_ is dereferenced unchecked. The object stays in place
// afterwards, so its output can still be read.
int WrenlinkTest::stop_daemon(int sig) {
  daemon_->signal(sig);
  return daemon_->wait_exit(20s);
}

run_result WrenlinkTest::call(const std::string &object, const std::string &method, const std::string &json) {
  std::vector<std::string> argv{env_or_die("UBUS_BIN"), "call", object, method};
  if (!json.empty()) argv.push_back(json);
  return test_support::run(argv);
}

static std::string json_string(const std::string &s) {
  std::string out = "\"";
  for (char c : s) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) {
      char esc[8];
      snprintf(esc, sizeof esc, "\\u%04x", static_cast<unsigned char>(c));
      out += esc;
      continue;
    }
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

run_result WrenlinkTest::sms(const std::string &msg, const std::string &number) {
  return call("ubus_dio_obj", "ubus_dio_method",
              "{\"msg\":" + json_string(msg) + ",\"number\":" + json_string(number) + "}");
}

std::pair<int, int> WrenlinkTest::gpio_status() {
  run_result r = call("gpio", "status");
  std::smatch m;
  // Matches the client's indented reply in full, so an extra field or changed order fails.
  // DI_value 1 with DO_value 0 yields {1, 0}.
  static const std::regex shape("^\\{\n\t\"DI_value\": (-?\\d+),\n\t\"DO_value\": (-?\\d+)\n\\}\n$");
  if (r.status != 0 || !std::regex_match(r.out, m, shape)) {
    ADD_FAILURE() << "gpio status: rc " << r.status << " out '" << r.out << "' err '" << r.err << "'";
    return {-1, -1};
  }
  return {std::stoi(m[1]), std::stoi(m[2])};
}

bool WrenlinkTest::status_becomes(int di, int do_value) {
  std::pair<int, int> want{di, do_value};
  // Each poll goes through gpio_status, so a malformed reply fails the test even if a later poll
  // matches.
  return test_support::eventually([&] { return gpio_status() == want; }, 20s);
}

std::vector<std::string> WrenlinkTest::spool_files() { return test_support::list_spool(SPOOL); }

std::string WrenlinkTest::only_spool_content() {
  auto files = spool_files();
  if (files.size() != 1) {
    ADD_FAILURE() << "expected one spool file, found " << files.size();
    return "";
  }
  return test_support::read_file(std::string(SPOOL) + "/" + files[0]);
}

void WrenlinkTest::clear_spool() {
  for (auto &f : spool_files()) unlink((std::string(SPOOL) + "/" + f).c_str());
}

std::unique_ptr<process> start_event_listener(const std::vector<std::string> &patterns,
                                              const std::string &probe_event) {
  std::vector<std::string> argv{env_or_die("UBUS_BIN"), "listen"};
  argv.insert(argv.end(), patterns.begin(), patterns.end());
  auto listener = std::make_unique<process>(argv);
  bool heard = test_support::eventually(
      [&] {
        // Sent anew on each poll, because an event sent before the listener has registered is
        // lost.
        test_support::run({env_or_die("UBUS_BIN"), "send", probe_event, "{\"probe\":1}"});
        return listener->out().find("probe") != std::string::npos;
      },
      20s);
  EXPECT_TRUE(heard) << listener->err();
  return listener;
}

std::vector<std::string> events_after(process &listener, size_t from) {
  std::vector<std::string> out;
  std::string text = listener.out().substr(from);
  size_t at = 0;
  // Only complete lines are taken; text after the last newline is left out. The offset must not
  // exceed the output's length, or substr throws.
  while ((at = text.find('\n')) != std::string::npos) {
    std::string line = text.substr(0, at);
    text.erase(0, at + 1);
    // Blanks inside values go too, so { "a": {"x":"b c"} } is returned as {"a":{"x":"bc"}}.
    line.erase(std::remove(line.begin(), line.end(), ' '), line.end());
    if (line.find("probe") == std::string::npos) out.push_back(line);
  }
  return out;
}

}  // namespace wrenlink_test
