// The register map against a state record: reads, the connection's holding
// registers, coil writes and when they call the bus, and the check order.
#include <gtest/gtest.h>

#include <string>

#include "register_map.h"
#include "wire_bytes.h"

namespace {

using wire::bytes;

const char *const DEVICE[] = {"v", "p", "1"};

// run() wraps a PDU in a frame and passes it with this state to map_request(); answer() reduces
// the result to hex, "silent" or "set". No bus is involved: MAP_SET_OUTPUT comes back as a result
// for the test to inspect, and the tests change cfg, st and session directly between requests.
struct map_fixture : ::testing::Test {
  map_config cfg{1, true, DEVICE};
  gpio_state st{};
  map_session session{};
  mb_request req{};
  bytes out = bytes(MB_FRAME_MAX);

  void SetUp() override {
    gpio_state_init(&st);
    st.availability = GPIO_LIVE;
    st.input = 1;
    st.output = 0;
    st.cause = CAUSE_TIMER;
    st.input_changes = 0x12345;
    st.output_changes = 2;
    st.started_ms = 0;
  }

  map_result run(const std::string &pdu, uint8_t unit = 1, int64_t now_ms = 10000) {
    // The buffer starts at the maximum frame size so that mb_frame_write() has room, then shrinks
    // to the length written, which map_request() receives as the frame's size.
    bytes p = wire::from_hex(pdu), f(MB_FRAME_MAX);
    f.resize(mb_frame_write(f.data(), 0x0102, unit, p.data(), p.size()));
    return map_request(&cfg, &st, &session, f.data(), f.size(), now_ms, &req, out.data());
  }

  // The answer's PDU in hex.
  std::string answer(const std::string &pdu, uint8_t unit = 1) {
    map_result r = run(pdu, unit);
    if (r.action != MAP_ANSWER) return r.action == MAP_SILENT ? "silent" : "set";
    // r.len counts the whole frame, so the PDU runs from the end of the header up to r.len.
    return wire::to_hex(bytes(out.begin() + MB_HEADER_SIZE, out.begin() + static_cast<long>(r.len)));
  }
};

// Passing the expected text through bytes drops the spaces that group its fields and gives the
// same spelling as answer().
std::string hex(const std::string &h) { return wire::to_hex(wire::from_hex(h)); }

TEST_F(map_fixture, Reads) {
  EXPECT_EQ(answer("02 0000 0001"), hex("0201 01"));
  EXPECT_EQ(answer("01 0000 0001"), hex("0101 00"));
  EXPECT_EQ(answer("03 0000 0002"), hex("0304 0000 0000"));
  st.revert_at_ms = 10000 + 2500;
  // Twelve registers make 24 data bytes, 0x18. The change count 0x12345 reads as 0001 2345, high
  // word first, and the 10000 ms since started_ms as 10 seconds, 000a.
  EXPECT_EQ(answer("04 0000 000c"), hex("0418 0000 0003 0000 0002 0001 2345 0000 0002 0000 0001 0000 000a"));
  EXPECT_EQ(answer("04 0005 0001"), hex("0402 2345")) << "one word of a pair";
  st.availability = GPIO_AWAY;
  EXPECT_EQ(answer("04 0008 0004"), hex("0408 0000 0000 0000 0000")) << "away: availability 0, uptime 0";
  EXPECT_EQ(answer("02 0000 0001"), hex("0201 01")) << "the last value";
}

// Units 0 and 255 are answered beside the configured one, while another unit gets no reply, not
// even an exception. Once unit_id is 9, unit 1 falls silent too.
TEST_F(map_fixture, UnitIds) {
  EXPECT_EQ(answer("02 0000 0001", 255), hex("0201 01"));
  EXPECT_EQ(answer("02 0000 0001", 0), hex("0201 01"));
  EXPECT_EQ(answer("02 0000 0001", 2), "silent");
  cfg.unit_id = 9;
  EXPECT_EQ(answer("02 0000 0001", 1), "silent");
  EXPECT_EQ(answer("02 0000 0001", 9), hex("0201 01"));
}

// Register 0 is the high word and register 1 the low word of one number of seconds: 0x0001 and
// 0x001e give 65566. Writing 0x0042 would make 4325406, above the limit of 4294967, the most whole
// seconds whose milliseconds fit 32 bits.
TEST_F(map_fixture, HoldingRegistersAreTheNextWritesTimeout) {
  EXPECT_EQ(answer("06 0001 001e"), hex("06 0001 001e"));
  EXPECT_EQ(session.timeout, 30u);
  EXPECT_EQ(answer("06 0000 0001"), hex("06 0000 0001"));
  EXPECT_EQ(session.timeout, 65566u);
  EXPECT_EQ(answer("06 0000 0042"), hex("86 03")) << "over 4294967 s";
  EXPECT_EQ(session.timeout, 65566u) << "kept";
  map_result r = run("05 0000 ff00");
  ASSERT_EQ(r.action, MAP_SET_OUTPUT);
  EXPECT_EQ(r.value, 1);
  EXPECT_EQ(r.timeout, 65566u);
  EXPECT_EQ(session.timeout, 0u) << "it served one write";
}

TEST_F(map_fixture, CoilWrites) {
  EXPECT_EQ(answer("05 0000 0000"), hex("05 0000 0000")) << "same value, no timeout: no call";
  map_result r = run("0f 0000 0001 01 01");
  EXPECT_EQ(r.action, MAP_SET_OUTPUT);
  EXPECT_EQ(r.value, 1);
  EXPECT_EQ(r.timeout, 0u);
  session.timeout = 5;
  r = run("05 0000 0000");
  EXPECT_EQ(r.action, MAP_SET_OUTPUT) << "same value with a timeout arms it";
  EXPECT_EQ(r.timeout, 5u);
  st.availability = GPIO_NOT_LIVE;
  EXPECT_EQ(run("05 0000 0000").action, MAP_SET_OUTPUT) << "without events the value may be old";
  st.availability = GPIO_AWAY;
  // The coil writes above used up the earlier timeout. It is set again to show that a write
  // refused with code 04 consumes it as well.
  session.timeout = 5;
  EXPECT_EQ(answer("05 0000 ff00"), hex("85 04"));
  EXPECT_EQ(session.timeout, 0u);
  EXPECT_EQ(answer("06 0001 0005"), hex("06 0001 0005")) << "the registers are the connection's own";
}

// map_answer_set() builds the reply from the request that run() left in req, so run() must come
// first. The header's length field counts the unit byte too: 6 for the echoed write, 3 for the
// exception.
TEST_F(map_fixture, SetAnswers) {
  ASSERT_EQ(run("05 0000 ff00").action, MAP_SET_OUTPUT);
  size_t len = map_answer_set(out.data(), &req, true);
  EXPECT_EQ(wire::to_hex(bytes(out.begin(), out.begin() + static_cast<long>(len))),
            hex("0102 0000 0006 01 05 0000 ff00"));
  len = map_answer_set(out.data(), &req, false);
  EXPECT_EQ(wire::to_hex(bytes(out.begin(), out.begin() + static_cast<long>(len))), hex("0102 0000 0003 01 85 04"));
}

struct order_case {
  const char *name;
  bool writes;
  const char *pdu;
  const char *answer;
};

TEST_F(map_fixture, ChecksInTheProtocolsOrder) {
  // The expected code shows which check came first. PDU 05 0009 1234 has a bad value and a bad
  // address: with writes off it gets 01, with writes on 03, and the address would give 02 only
  // after those. For ffff plus 2 the sum is 0x10001, which 16 bits would wrap to 1.
  const order_case cases[] = {
      {"writes off before a bad value and address", false, "05 0009 1234", "85 01"},
      {"writes off before a bad count", false, "10 0000 007c 00", "90 01"},
      {"reads with writes off", false, "01 0000 0001", "0101 00"},
      {"value before address", true, "05 0009 1234", "85 03"},
      {"quantity before address", true, "03 0009 0000", "83 03"},
      {"byte count before address", true, "0f 0005 0003 02 0000", "8f 03"},
      {"address", true, "0f 0005 0003 01 00", "8f 02"},
      {"start plus quantity beyond the table", true, "03 0001 0002", "83 02"},
      {"address beyond 65535 with the quantity", true, "04 ffff 0002", "84 02"},
      {"unknown function first", true, "2b 0d", "ab 01"},
  };
  for (const auto &c : cases) {
    cfg.writes = c.writes;
    EXPECT_EQ(answer(c.pdu), hex(c.answer)) << c.name;
  }
}

}  // namespace
