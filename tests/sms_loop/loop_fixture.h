// The whole SMS loop in the test's private namespace: the emulated modem,
// smsd with wrenlink-sms-event as its event handler, the host bus daemon,
// and wrenlink on the simulated GPIO chip writing its replies into smsd's
// outgoing directory.
#pragma once

#include "gpiosim_control.h"
#include "sim_chip.h"
#include "smsd_fixture.h"

namespace sms_loop_test {

constexpr unsigned DO_LINE = 2;
constexpr unsigned DI_LINE = 3;
constexpr const char *SENDER = "+4915112345678";
constexpr const char *SENDER_DIGITS = "4915112345678";

// The smsd settings the event handler is documented with.
smsd_settings loop_settings();

class LoopTest : public SmsdTest {
 protected:
  LoopTest();
  void SetUp() override;
  void TearDown() override;

  // Bus, wrenlink (with extra arguments) on the simulated chip, then smsd.
  void start_loop(const std::vector<std::string> &wrenlink_args = {});
  // The reply the modem sent as the index-th SMS-SUBMIT (from 1).
  modemsim::record reply(size_t index);
  // Waits for text in wrenlink's standard output after offset.
  size_t wait_daemon(const std::string &text, size_t from = 0, std::chrono::milliseconds deadline = 60s);
  int do_logical();
  // Every message wrenlink spooled went out: all of them in smsd's sent
  // directory, none in failed, and smsd never touched a hidden temporary
  // name.
  void expect_replies_settled(size_t count);

  test_support::sim_chip chip_{"wl-gpiosim"};
  const std::string state_file_ = chip_.control().state_file();
  gpiosim::control &sim_ = chip_.control();
  std::unique_ptr<process> bus_;
  std::unique_ptr<process> daemon_;
};

}  // namespace sms_loop_test
