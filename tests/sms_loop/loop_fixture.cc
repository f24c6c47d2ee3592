/*
 * Runs the programs of the SMS loop around the modem and smsd handling of the base fixture. SetUp
 * creates the simulated chip; start_loop then brings up the bus daemon, wrenlink and smsd, waiting
 * for each to be ready before the next one starts. TearDown goes the other way, so wrenlink still
 * has its bus while it stops.
 */
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <set>
#include <sstream>

#include "loop_fixture.h"

namespace sms_loop_test {

namespace {

constexpr const char *BUS_SOCKET = "/var/run/ubus/ubus.sock";

// Does nothing for a process that was never started. One that outlasts 20 seconds after SIGTERM is
// killed, so teardown does not hang on it.
void stop(std::unique_ptr<process> &p) {
  if (!p) return;
  p->signal(SIGTERM);
  if (p->wait_exit(20s) == -1) {
    p->signal(SIGKILL);
    p->wait_exit();
  }
  p.reset();
}

}  // namespace

smsd_settings loop_settings() {
  // The settings the handler is documented with, from its example
  // configuration, less the paths the fixture sets itself.
  static const std::set<std::string> own{"devices", "outgoing", "checked",      "incoming", "sent",   "failed",
                                         "logfile", "loglevel", "eventhandler", "infofile", "pidfile"};
  smsd_settings s;
  std::istringstream example(test_support::read_file(test_support::built(SMSD_EXAMPLE_CONF)));
  std::string line;
  // Ends at the first section header, so the example's modem sections are not copied.
  while (std::getline(example, line) && (line.empty() || line[0] != '[')) {
    size_t eq = line.find('=');
    if (line.empty() || line[0] == '#' || eq == std::string::npos) continue;
    // Cuts the blanks before the equals sign: in "umask = 077" the sign is at 6, the last other
    // character at 4, and the key is the first 5 characters.
    std::string key = line.substr(0, line.find_last_not_of(' ', eq - 1) + 1);
    if (!own.count(key)) s.global += line + "\n";
  }
  s.global += "eventhandler = " + env_or("SMS_EVENT_BIN", test_support::built(SMS_EVENT_BIN)) + "\n";
  return s;
}

LoopTest::LoopTest() {}

void LoopTest::SetUp() {
  SmsdTest::SetUp();
  if (HasFatalFailure()) return;
  sim_.create_chip();
  mkdir("/run/ubus", 0755);
}

void LoopTest::TearDown() {
  if (HasFailure() && daemon_)
    fprintf(stderr, "--- wrenlink output\n%s\n%s\n", daemon_->out().c_str(), daemon_->err().c_str());
  SmsdTest::TearDown();
  stop(daemon_);
  stop(bus_);
  unlink(state_file_.c_str());
}

void LoopTest::start_loop(const std::vector<std::string> &wrenlink_args) {
  // A socket left by an earlier bus daemon would end the wait below before the new one listens.
  unlink(BUS_SOCKET);
  bus_ = std::make_unique<process>(std::vector<std::string>{env_or("UBUSD_BIN", test_support::built(UBUSD_BIN))});
  struct stat st;
  ASSERT_TRUE(test_support::eventually([&] { return stat(BUS_SOCKET, &st) == 0; })) << "no bus daemon";

  std::vector<std::string> argv{env_or("WRENLINK_BIN", test_support::built(WRENLINK_BIN))};
  argv.insert(argv.end(), wrenlink_args.begin(), wrenlink_args.end());
  daemon_ = std::make_unique<process>(
      argv, std::map<std::string, std::string>{{"LD_PRELOAD", env_or("GPIOSIM_LIB", test_support::built(GPIOSIM_LIB))},
                                               {"GPIOSIM_STATE", state_file_}});
  ASSERT_NE(daemon_->wait_out("Add 'gpio' to ubus @"), std::string::npos) << daemon_->err();
  ASSERT_TRUE(sim_.wait_until(
      [](const gpiosim::chip_status &c) {
        return c.line.size() > DI_LINE && c.line[DO_LINE].consumer == "sms_gpio" &&
               c.line[DI_LINE].consumer == "sms_gpio";
      },
      20s));
  start_smsd(loop_settings());
}

modemsim::record LoopTest::reply(size_t index) {
  auto sent = wait_submits(index);
  // index counts from 1. After a timeout the record is empty, so the caller's comparisons fail
  // instead of reading past the end.
  if (sent.size() < index) return {};
  return sent[index - 1];
}

size_t LoopTest::wait_daemon(const std::string &text, size_t from, std::chrono::milliseconds deadline) {
  return daemon_->wait_out(text, from, deadline);
}

int LoopTest::do_logical() { return sim_.line(DO_LINE).logical; }

void LoopTest::expect_replies_settled(size_t count) {
  wait_files("sent", count);
  EXPECT_EQ(files("sent").size(), count);
  EXPECT_TRUE(files("failed").empty());
  EXPECT_EQ(smsd_log().find("outgoing/."), std::string::npos);
  EXPECT_EQ(smsd_log().find("checked/."), std::string::npos);
}

}  // namespace sms_loop_test
