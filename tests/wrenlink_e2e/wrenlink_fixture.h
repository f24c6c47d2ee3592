// Runs the real wrenlink binary on the host bus daemon with the simulated
// GPIO chip preloaded, inside the test's private mount namespace.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "gpiosim_control.h"
#include "sim_chip.h"
#include "subprocess.h"

namespace wrenlink_test {

using namespace std::chrono_literals;
using test_support::process;
using test_support::run_result;

constexpr const char *SPOOL = "/var/spool/sms/outgoing";
constexpr const char *SOCKET = "/var/run/ubus/ubus.sock";
constexpr unsigned DO_LINE = 2;
constexpr unsigned DI_LINE = 3;

std::string env_or_die(const char *name);

// `ubus listen PATTERN...` once it hears events: a probe event (named
// probe_event, one of the patterns) is sent until it shows.
std::unique_ptr<process> start_event_listener(const std::vector<std::string> &patterns, const std::string &probe_event);
// The listener's event lines after offset `from`, blanks dropped, probes
// left out.
std::vector<std::string> events_after(process &listener, size_t from);

class WrenlinkTest : public ::testing::Test {
 protected:
  WrenlinkTest();
  void SetUp() override;
  void TearDown() override;

  void start_bus();
  void stop_bus();
  // Starts the daemon with extra arguments; waits for both registrations
  // when expect_registered.
  void start_daemon(const std::vector<std::string> &args = {}, bool expect_registered = true);
  // Waits until the monitor holds both lines (or whatever it could get).
  void wait_lines_requested();
  int stop_daemon(int sig = SIGTERM);

  run_result call(const std::string &object, const std::string &method, const std::string &json = "");
  run_result sms(const std::string &msg, const std::string &number = "+100");
  // The cached values as "gpio" "status" reports them.
  std::pair<int, int> gpio_status();
  bool status_becomes(int di, int do_value);

  // Writes the daemon's settings file (for -p) with the given mode, beside
  // the chip's state; removed at the end of the test.
  std::string write_config(const std::string &content, mode_t mode = 0600);

  std::vector<std::string> spool_files();
  // Content of the single spool file produced since the last clear; fails
  // the test when there is not exactly one.
  std::string only_spool_content();
  void clear_spool();

  test_support::sim_chip chip_{"wl-gpiosim"};
  const std::string state_file_ = chip_.control().state_file();
  gpiosim::control &sim_ = chip_.control();
  std::unique_ptr<process> bus_;
  std::unique_ptr<process> daemon_;
};

}  // namespace wrenlink_test
