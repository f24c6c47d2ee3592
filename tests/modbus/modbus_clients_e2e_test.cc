// wrenlink-modbus through Debian's Modbus masters, mbpoll and pymodbus: every
// function code, the exceptions, writes on and off, the values following the
// lines, and the holding registers' revert timeout.
#include <gtest/gtest.h>

#include <regex>

#include "modbus_fixture.h"

namespace modbus_test {
namespace {

// mbpoll's value of the first reference it read ("[1]: \t1"), -1 without.
long mbpoll_value(const run_result &r, int reference = 1) {
  std::smatch m;
  // The brackets are part of the pattern, so a search for reference 1 cannot match the line of
  // reference 11.
  std::regex line("\\[" + std::to_string(reference) + "\\]:\\s+(-?\\d+)");
  if (!std::regex_search(r.out, m, line)) return -1;
  return std::stol(m[1]);
}

// Joins both streams, so a search for an error text does not depend on which one mbpoll prints it
// to.
std::string all_output(const run_result &r) { return r.out + r.err; }

// The round trip through bytes gives an expected answer the same spelling as pdu_hex, so the
// literals may be spaced freely.
std::string hex(const std::string &h) { return wire::to_hex(wire::from_hex(h)); }

TEST_F(ModbusTest, MbpollReadsEveryTableAndFollowsTheLines) {
  start_both(false);
  // In mbpoll's options, -t 0 means coils, 1 discrete inputs, 3 input registers and 4 holding
  // registers. References count from 1, so -r 1 is address 0 in the protocol.
  run_result r = mbpoll({"-t", "1", "-r", "1", "-c", "1", "127.0.0.1"});
  EXPECT_EQ(mbpoll_value(r), 0) << all_output(r);
  set_input(1);
  // The change travels from the line through wrenlink to the server, so a single read right after
  // set_input could still see the old value.
  EXPECT_TRUE(test_support::eventually([&] {
    return mbpoll_value(mbpoll({"-t", "1", "-r", "1", "-c", "1", "127.0.0.1"})) == 1;
  }));

  EXPECT_EQ(mbpoll_value(mbpoll({"-t", "0", "-r", "1", "-c", "1", "127.0.0.1"})), 0);
  ASSERT_EQ(call("gpio", "set", "{\"value\": 1}").status, 0);
  EXPECT_TRUE(test_support::eventually([&] {
    return mbpoll_value(mbpoll({"-t", "0", "-r", "1", "-c", "1", "127.0.0.1"})) == 1;
  }));

  // Input registers, 32-bit values high word first: revert, cause (3 bus),
  // input changes (1), output changes (1), availability (1 live), uptime.
  r = mbpoll({"-t", "3", "-r", "1", "-c", "12", "127.0.0.1"});
  // Reference 3 is the high word of the cause and reference 4 its low word. The small values sit
  // in the low words, hence the even references below.
  EXPECT_EQ(mbpoll_value(r, 3), 0) << all_output(r);
  EXPECT_EQ(mbpoll_value(r, 4), 3);
  EXPECT_EQ(mbpoll_value(r, 6), 1);
  EXPECT_EQ(mbpoll_value(r, 8), 1);
  EXPECT_EQ(mbpoll_value(r, 10), 1);
  EXPECT_GE(mbpoll_value(r, 12), 0);

  r = mbpoll({"-t", "4", "-r", "1", "-c", "2", "127.0.0.1"});
  EXPECT_EQ(mbpoll_value(r, 1), 0) << all_output(r);
  EXPECT_EQ(mbpoll_value(r, 2), 0);
}

TEST_F(ModbusTest, WritesAreRefusedByDefaultWithIllegalFunction) {
  start_both(false);
  int before = output();
  // The extra value after the host makes mbpoll write instead of read.
  run_result r = mbpoll({"-t", "0", "-r", "1", "127.0.0.1", "1"});
  EXPECT_NE(r.status, 0);
  EXPECT_NE(all_output(r).find("Illegal function"), std::string::npos) << all_output(r);
  r = mbpoll({"-t", "4", "-r", "1", "127.0.0.1", "0", "30"});
  EXPECT_NE(all_output(r).find("Illegal function"), std::string::npos) << all_output(r);
  for (const char *verb : {"write_coil 0 1", "write_coils 0 1", "write_register 1 30", "write_registers 0 0 30"})
    EXPECT_EQ(pymodbus(verb), "exception 1") << verb;
  EXPECT_EQ(output(), before);
  EXPECT_EQ(pymodbus("read_coils 0 1"), "ok 0");
}

TEST_F(ModbusTest, MbpollWritesTheCoilWhenWritesAreOn) {
  start_both(true);
  run_result r = mbpoll({"-t", "0", "-r", "1", "127.0.0.1", "1"});
  EXPECT_EQ(r.status, 0) << all_output(r);
  EXPECT_EQ(output(), 1);
  EXPECT_EQ(gpio_status().second, 1);
  r = mbpoll({"-t", "0", "-r", "1", "127.0.0.1", "0"});
  EXPECT_EQ(r.status, 0) << all_output(r);
  EXPECT_EQ(output(), 0);
}

TEST_F(ModbusTest, PymodbusServesEveryFunctionCode) {
  start_both(true);
  set_input(1);
  // Pair 2 is the input change counter. Once it reads 1 the server has taken in the change, and
  // the reads below are no longer a race.
  ASSERT_TRUE(input_pair_becomes(2, 1));
  EXPECT_EQ(pymodbus("read_discrete_inputs 0 1"), "ok 1");
  EXPECT_EQ(pymodbus("read_coils 0 1"), "ok 0");
  EXPECT_EQ(pymodbus("write_coil 0 1"), "ok");
  EXPECT_EQ(output(), 1);
  EXPECT_EQ(pymodbus("read_coils 0 1"), "ok 1");
  EXPECT_EQ(pymodbus("write_coils 0 0"), "ok");
  EXPECT_EQ(output(), 0);
  EXPECT_EQ(pymodbus("write_register 1 30"), "ok");
  EXPECT_EQ(pymodbus("write_registers 0 0 30"), "ok");
  // The holding registers belong to the connection: a new one reads 0.
  EXPECT_EQ(pymodbus("read_holding_registers 0 2"), "ok 0 0");
  std::string ir = pymodbus("read_input_registers 0 12");
  // In pairs: no revert, cause 3, one input change, two output changes (on by write_coil, off by
  // write_coils), availability 1. The cut at 22 characters leaves out the uptime, which varies.
  EXPECT_EQ(ir.substr(0, 22), "ok 0 0 0 3 0 1 0 2 0 1") << ir;
  EXPECT_EQ(pymodbus("device_id 1 0"), "ok 0=wrenlink 1=wrenlink-modbus 2=" PROJECT_VERSION);
  EXPECT_EQ(pymodbus("device_id 4 1"), "ok 1=wrenlink-modbus");
  // The exceptions as a master sees them.
  EXPECT_EQ(pymodbus("read_coils 1 1"), "exception 2");
  // Registers 10 to 12 are asked for, but the last of the 12 registers has address 11.
  EXPECT_EQ(pymodbus("read_input_registers 10 3"), "exception 2");
  EXPECT_EQ(pymodbus("device_id 4 3"), "exception 2");
  // The protocol allows at most 2000 coils and 125 registers in one read, so these two fail on the
  // quantity, before the address is looked at.
  EXPECT_EQ(pymodbus("read_coils 0 2001"), "exception 3");
  EXPECT_EQ(pymodbus("read_holding_registers 0 126"), "exception 3");
  // Register 0 is the high word of the timeout: 66 * 65536 is 4325376 s. The limit of 4294967 s is
  // the most whole seconds whose milliseconds fit in 32 bits.
  EXPECT_EQ(pymodbus("write_register 0 66"), "exception 3") << "a timeout over 4294967 s";
  run_result r = mbpoll({"-t", "1", "-r", "2", "-c", "1", "127.0.0.1"});
  EXPECT_NE(all_output(r).find("Illegal data address"), std::string::npos) << all_output(r);
}

// Both strings are hex of the PDU alone; request() adds the header. An exception answer is the
// function code with its top bit set, then the exception code: 01 becomes 81.
struct exception_case {
  const char *name;
  const char *pdu;
  const char *answer;
};

TEST_F(ModbusTest, ExceptionsInTheProtocolsOrder) {
  start_both(true);
  // The order is function first (1), then quantity or value (3), then address (2). The "beyond the
  // table too" rows fail twice to prove it: 2001 coils from address 5 must give 3, not 2. The last
  // two rows stand on either side of the timeout limit: 0041 8937 is 65 * 65536 + 35127 = 4294967.
  const exception_case cases[] = {
      {"unknown function", "07", "87 01"},
      {"diagnostics", "08 0000 1234", "88 01"},
      {"other MEI type", "2b 0d 01 00", "ab 01"},
      {"coil quantity 0", "01 0000 0000", "81 03"},
      {"coil quantity 2001 beyond the table too", "01 0005 07d1", "81 03"},
      {"coil value 0x1234 beyond the table too", "05 0009 1234", "85 03"},
      {"register count that does not match", "10 0000 0002 03 0000 00", "90 03"},
      {"device id read code 7", "2b 0e 07 00", "ab 03"},
      {"coil 1", "01 0001 0001", "81 02"},
      {"coils 0-1", "01 0000 0002", "81 02"},
      {"discrete input 1", "02 0001 0001", "82 02"},
      {"holding register 2", "03 0002 0001", "83 02"},
      {"holding registers 1-2", "10 0001 0002 04 0000 0000", "90 02"},
      {"input registers 11-12", "04 000b 0002", "84 02"},
      {"write of coil 1", "05 0001 ff00", "85 02"},
      {"device id object 3", "2b 0e 04 03", "ab 02"},
      {"a timeout over 4294967 s", "10 0000 0002 04 0041 8938", "90 03"},
      {"a timeout of 4294967 s", "10 0000 0002 04 0041 8937", "10 0000 0002"},
  };
  // One connection serves all rows, so an exception must neither close it nor leave bytes behind
  // that would shift the next request. The rising transaction id would expose an answer that
  // belongs to an earlier row.
  raw_client c;
  ASSERT_TRUE(c.connected());
  uint16_t tid = 100;
  for (const auto &k : cases) {
    c.send(request(k.pdu, tid));
    bytes a = c.answer();
    ASSERT_GE(a.size(), 2u) << k.name;
    EXPECT_EQ(a[0] << 8 | a[1], tid) << k.name << ": transaction id echoed";
    EXPECT_EQ(pdu_hex(a), hex(k.answer)) << k.name;
    tid++;
  }
}

TEST_F(ModbusTest, WritesOffComeBeforeEveryOtherCheck) {
  start_both(false);
  raw_client c;
  // Each PDU is also wrong in another way, such as a bad coil value, a quantity of 0 or an address
  // outside the table, yet the answer must be exception 1.
  for (const char *pdu : {"05 0009 1234", "0f 0000 0000 00", "06 0005 0000", "10 0000 007c 00"}) {
    c.send(request(pdu));
    bytes a = c.answer();
    ASSERT_GE(a.size(), 9u) << pdu;
    // The header takes 7 bytes, so byte 7 is the function code and byte 8 the exception code.
    EXPECT_EQ(a[8], 1) << pdu;
    EXPECT_EQ(a[7], wire::from_hex(pdu)[0] | 0x80) << pdu;
  }
}

TEST_F(ModbusTest, HoldingTimeoutArmsARevertAndReturnsToZero) {
  start_both(true);
  // A raw connection kept open throughout, because the timeout is held per connection and would be
  // lost between separate pymodbus calls.
  raw_client c;
  c.send(request("10 0000 0002 04 0000 001e"));  // 30 s
  EXPECT_EQ(pdu_hex(c.answer()), hex("10000000 02"));
  c.send(request("03 0000 0002"));
  EXPECT_EQ(pdu_hex(c.answer()), hex("03040000 001e"));
  c.send(request("05 0000 ff00"));
  EXPECT_EQ(pdu_hex(c.answer()), hex("050000ff 00"));
  EXPECT_EQ(output(), 1);
  c.send(request("03 0000 0002"));
  EXPECT_EQ(pdu_hex(c.answer()), hex("03040000 0000")) << "the timeout served one write";
  // wrenlink has the toggle armed, and the input registers say so.
  run_result info = call("gpio", "info");
  EXPECT_NE(info.out.find("\"revert_in\""), std::string::npos) << info.out;
  auto pairs = input_pairs();
  ASSERT_EQ(pairs.size(), 6u);
  // The revert is already counting down, so only a range can be checked; 0 would mean that nothing
  // is armed.
  EXPECT_GE(pairs[0], 1u);
  EXPECT_LE(pairs[0], 30u);
}

TEST_F(ModbusTest, AWriteOfTheCurrentValueLeavesAnArmedRevert) {
  start_both(true);
  ASSERT_EQ(call("gpio", "set", "{\"value\": 1, \"timeout\": 600}").status, 0);
  // Waits until the server knows both the revert and the new output. Before that it could still
  // hold the coil as 0, take the write of 1 for a change and call set, which would cancel the
  // revert.
  ASSERT_TRUE(test_support::eventually([&] {
    auto p = input_pairs();
    return p.size() == 6 && p[0] > 0 && p[3] == 1;
  }));
  // A master writing the coil it read, poll after poll.
  for (int i = 0; i < 3; i++) EXPECT_EQ(pymodbus("write_coil 0 1"), "ok");
  run_result info = call("gpio", "info");
  EXPECT_NE(info.out.find("\"revert_in\""), std::string::npos) << "the SMS's revert is still armed: " << info.out;
  EXPECT_EQ(input_pairs().at(3), 1u) << "no output change counted";
  // Another value does call, and cancels the revert as any set does.
  EXPECT_EQ(pymodbus("write_coil 0 0"), "ok");
  EXPECT_EQ(output(), 0);
  info = call("gpio", "info");
  EXPECT_EQ(info.out.find("\"revert_in\""), std::string::npos) << info.out;
  EXPECT_TRUE(input_pair_becomes(0, 0));
}

TEST_F(ModbusTest, UnitIds) {
  start_wrenlink();
  start_modbus("unit_id 7\n");
  // Besides its own unit 7 the server answers to 255 and 0.
  EXPECT_EQ(pymodbus("read_coils 0 1", 7), "ok 0");
  EXPECT_EQ(pymodbus("read_coils 0 1", 255), "ok 0");
  EXPECT_EQ(pymodbus("read_coils 0 1", 0), "ok 0");
  // Other units get no answer; the next request on the connection does.
  raw_client c;
  c.send(request("01 0000 0001", 1, 1));
  c.send(request("01 0000 0001", 2, 7));
  // Both requests are sent before anything is read. The first answer to arrive carries transaction
  // id 2, which shows that unit 1 was passed over in silence and the connection stayed usable.
  bytes a = c.answer();
  ASSERT_GE(a.size(), 7u);
  EXPECT_EQ(a[1], 2) << "unit 1 was not answered";
  EXPECT_EQ(a[6], 7);
}

}  // namespace
}  // namespace modbus_test
