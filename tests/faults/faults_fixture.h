// The real daemons, bus daemon and client, as the wrenlink end-to-end tests
// run them, plus sablewatch with a stand-in ipsec tool that can hang or
// flood. Each test case runs in a private mount namespace of its own.
#pragma once

#include <memory>
#include <string>

#include "wrenlink_fixture.h"

namespace faults {

using namespace wrenlink_test;

constexpr const char *ACK = "{\n\t\"status\": \"Request is being processed!\"\n}\n";

class FaultsTest : public WrenlinkTest {
 protected:
  void SetUp() override;
  void TearDown() override;

  // SIGKILL, as a crash would end it; the socket file stays behind.
  void kill_bus();

  // sablewatch with the stand-in tool first on PATH; waits until its object
  // is on the bus.
  void start_sablewatch();
  bool object_listed(const std::string &path);
  // A file of the stand-in tool's directory (hang, flood, calls, hang.pid).
  std::string tool_file(const std::string &name) const { return tool_dir_ + "/" + name; }
  // Pid of the hanging tool once it has recorded it, else 0.
  pid_t hanging_tool();
  // Kills the hanging tool and forgets its pid.
  void kill_hanging_tool();

  std::string tool_dir_;
  std::unique_ptr<process> sablewatch_;
};

}  // namespace faults
