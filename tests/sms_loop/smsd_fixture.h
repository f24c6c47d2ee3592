// The real smsd on the emulated modem, inside the test's private mount
// namespace: its configuration, spool directories, log, pid and info files
// all live on the namespace's fresh /run and /var/spool.
#pragma once

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "line_codec.h"
#include "subprocess.h"

namespace sms_loop_test {

using namespace std::chrono_literals;
using test_support::process;
using test_support::run_result;

constexpr const char *WORK = "/run/sms-loop";
constexpr const char *SPOOL = "/var/spool/sms";
constexpr const char *OUTGOING = "/var/spool/sms/outgoing";  // where wrenlink writes

// A message file as smsd writes it: header lines, an empty line, the text.
struct message_file {
  std::string name;
  std::map<std::string, std::string> headers;
  std::string text;  // raw bytes after the empty line
};
bool parse_message_file(const std::string &content, message_file *out);

// Extra lines for smsd's configuration.
struct smsd_settings {
  std::string global;  // before the modem section
  std::string modem;   // in the modem section
};

std::string env_or(const char *name, const std::string &fallback);

class SmsdTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  void start_smsd(const smsd_settings &settings = {});
  void stop_smsd();

  // modemsim-ctl deliver with these arguments; fails the test on refusal.
  void deliver(const std::vector<std::string> &args);
  // Records of the modem's message log of this kind ("deliver", "submit").
  std::vector<modemsim::record> modem_records(const std::string &kind);
  // Waits until the modem has sent count messages; returns them.
  std::vector<modemsim::record> wait_submits(size_t count, std::chrono::milliseconds deadline = 60s);

  // Waits until the directory (incoming, sent, failed, ...) holds count files.
  std::vector<message_file> wait_files(const std::string &dir, size_t count, std::chrono::milliseconds deadline = 60s);
  std::vector<message_file> files(const std::string &dir);
  // Writes a file into the outgoing directory as wrenlink does: a hidden
  // temporary name first, then a rename.
  void spool_outgoing(const std::string &name, const std::string &content);

  std::string smsd_log();
  // What to show when something fails.
  std::string diagnostics();

  std::string smsd_bin_;
  std::unique_ptr<process> modem_;
  std::unique_ptr<process> smsd_;
};

}  // namespace sms_loop_test
