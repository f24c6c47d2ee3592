// The real wrenlink-modbus against real Modbus clients (mbpoll, pymodbus)
// and hand-written frames, with the real wrenlink on the host bus daemon
// and the simulated chip; each test in network and mount namespaces of its
// own (in_network_namespace.sh), so it has port 502 to itself.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "wire_bytes.h"
#include "wrenlink_fixture.h"

namespace modbus_test {

using namespace std::chrono_literals;
using test_support::process;
using test_support::run_result;
using wire::bytes;

constexpr int PORT = 502;

// A Modbus TCP client speaking raw frames.
class raw_client {
 public:
  raw_client();
  ~raw_client();
  raw_client(const raw_client &) = delete;
  raw_client &operator=(const raw_client &) = delete;

  bool connected() const { return fd_ >= 0; }
  void send(const bytes &b);
  // The next whole answer frame, or empty at the deadline or when the
  // server closed the connection.
  bytes answer(std::chrono::milliseconds deadline = 10s);
  // Whether the server closes the connection before the deadline.
  bool closed_by_server(std::chrono::milliseconds deadline = 20s);
  int fd() const { return fd_; }

 private:
  int fd_ = -1;
  bytes pending_;
};

// A request frame: the PDU given in hex behind an MBAP header.
bytes request(const std::string &pdu_hex, uint16_t transaction = 1, uint8_t unit = 1);
// The PDU of an answer (empty when there is none).
std::string pdu_hex(const bytes &answer);

class ModbusTest : public wrenlink_test::WrenlinkTest {
 protected:
  void TearDown() override;

  // wrenlink with its settings file (events on unless it says otherwise),
  // its input at the value 0.
  void start_wrenlink(const std::string &settings = "open\n");
  // wrenlink-modbus with this settings file; waits until it serves and,
  // when wait_for is given, until its log says that too.
  void start_modbus(const std::string &settings = "", const std::string &wait_for = "wrenlink is live");
  void stop_modbus();
  // Both up, with writes on or off.
  void start_both(bool writes);

  // mbpoll against the server: -m tcp -p 502 -1 and the arguments given.
  run_result mbpoll(const std::vector<std::string> &args);
  // pymodbus_client.py PORT UNIT VERB ARGS: its one output line.
  std::string pymodbus(const std::string &verb_and_args, int unit = 1);

  // The input registers as 32-bit values (pair by pair), read with a raw
  // client; empty on failure.
  std::vector<uint32_t> input_pairs();
  bool input_pair_becomes(size_t pair, uint32_t value);

  // The simulated input at this logical value (active-low pin).
  void set_input(int value) { sim_.set_drive(wrenlink_test::DI_LINE, value ? 0 : 1); }
  int output() { return sim_.line(wrenlink_test::DO_LINE).phys ? 0 : 1; }

  std::string modbus_conf_;
  std::unique_ptr<process> modbus_;
};

}  // namespace modbus_test
