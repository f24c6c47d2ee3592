// wrenlink and the bus going away and coming back: the availability
// register, exception 4 for writes with nothing queued, the last values for
// reads, and the state read whole again after each reconnect.
#include <gtest/gtest.h>

#include "modbus_fixture.h"

namespace modbus_test {
namespace {

constexpr size_t AVAILABILITY = 4;
constexpr size_t OUTPUT_CHANGES = 3;
constexpr size_t UPTIME = 5;

TEST_F(ModbusTest, WrenlinkAwayGivesExceptionFourAndTheLastValues) {
  start_both(true);
  set_input(1);
  EXPECT_EQ(pymodbus("write_coil 0 1"), "ok");
  ASSERT_TRUE(input_pair_becomes(2, 1));
  ASSERT_EQ(stop_daemon(), 0);
  ASSERT_TRUE(input_pair_becomes(AVAILABILITY, 0));
  EXPECT_EQ(pymodbus("write_coil 0 0"), "exception 4");
  run_result r = mbpoll({"-t", "0", "-r", "1", "127.0.0.1", "0"});
  EXPECT_NE((r.out + r.err).find("Slave device or server failure"), std::string::npos) << r.out << r.err;
  // Reads answer the last values; the availability register tells.
  EXPECT_EQ(pymodbus("read_discrete_inputs 0 1"), "ok 1");
  EXPECT_EQ(pymodbus("read_coils 0 1"), "ok 1");
  EXPECT_EQ(input_pairs().at(UPTIME), 0u);

  // Back: read whole again; nothing was queued while it was away.
  start_wrenlink();
  ASSERT_TRUE(input_pair_becomes(AVAILABILITY, 1));
  EXPECT_EQ(pymodbus("read_discrete_inputs 0 1"), "ok 0");
  EXPECT_EQ(pymodbus("write_coil 0 1"), "ok");
  EXPECT_EQ(output(), 1);
}

TEST_F(ModbusTest, TheBusGoingAwayAndBack) {
  start_both(true);
  ASSERT_EQ(stop_daemon(), 0);
  stop_bus();
  ASSERT_TRUE(input_pair_becomes(AVAILABILITY, 0));
  EXPECT_EQ(pymodbus("write_coil 0 1"), "exception 4");
  size_t lost = modbus_->wait_out("lost the bus");
  ASSERT_NE(lost, std::string::npos);
  start_bus();
  start_wrenlink();
  ASSERT_NE(modbus_->wait_out("connected to the bus", lost), std::string::npos);
  ASSERT_TRUE(input_pair_becomes(AVAILABILITY, 1));
  EXPECT_EQ(pymodbus("write_coil 0 1"), "ok");
  EXPECT_EQ(output(), 1);
}

TEST_F(ModbusTest, WrenlinkRejoiningTheBusIsReadWhole) {
  // wrenlink outlives a restart of the bus daemon and registers again; the
  // server reads its state again when its object reappears.
  start_both(true);
  stop_bus();
  ASSERT_TRUE(input_pair_becomes(AVAILABILITY, 0));
  set_input(1);
  start_bus();
  ASSERT_TRUE(input_pair_becomes(AVAILABILITY, 1));
  EXPECT_EQ(pymodbus("read_discrete_inputs 0 1"), "ok 1");
}

TEST_F(ModbusTest, StartedBeforeWrenlinkAndTheBus) {
  stop_bus();
  start_modbus("writes on\n", "cannot reach the bus");
  EXPECT_EQ(input_pairs().at(AVAILABILITY), 0u);
  start_bus();
  ASSERT_NE(modbus_->wait_out("not on the bus yet"), std::string::npos);
  start_wrenlink();
  ASSERT_TRUE(input_pair_becomes(AVAILABILITY, 1));
  EXPECT_EQ(pymodbus("write_coil 0 1"), "ok");
}

TEST_F(ModbusTest, WithoutEventsAvailabilityIsTwo) {
  start_wrenlink("open\nevents off\n");
  start_modbus("writes on\n", "not live");
  EXPECT_EQ(input_pairs().at(AVAILABILITY), 2u);
  // Without events the state may be old: every coil write calls.
  EXPECT_EQ(pymodbus("write_coil 0 0"), "ok");
  EXPECT_EQ(pymodbus("write_coil 0 1"), "ok");
  EXPECT_EQ(output(), 1);
  EXPECT_EQ(pymodbus("read_coils 0 1"), "ok 1");
  EXPECT_EQ(input_pairs().at(OUTPUT_CHANGES), 1u);
}

}  // namespace
}  // namespace modbus_test
