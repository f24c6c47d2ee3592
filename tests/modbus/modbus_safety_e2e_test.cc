// What keeps wrenlink-modbus safe without a login, and its framing: the
// allow-list, the connection bound, the idle timeout, clients that stall
// beside a healthy one, pipelined and split requests, and non-Modbus peers.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/socket.h>

#include <fstream>

#include "modbus_fixture.h"

namespace modbus_test {
namespace {

// Brings a spaced literal into the same form as pdu_hex(), so the two compare as strings.
std::string hex(const std::string &h) { return wire::to_hex(wire::from_hex(h)); }

TEST_F(ModbusTest, PipelinedRequestsAreAnsweredInOrder) {
  start_both(true);
  raw_client c;
  // Reads around a coil write, whose answer waits for the bus call.
  bytes all = wire::cat(
      {request("02 0000 0001", 1), request("05 0000 ff00", 2), request("01 0000 0001", 3), request("04 0008 0002", 4)});
  c.send(all);
  const char *want[] = {"0201 00", "050000ff 00", "0101 01", "0404 0000 0001"};
  for (uint16_t tid = 1; tid <= 4; tid++) {
    bytes a = c.answer();
    // Guards the index below, as answer() returns an empty frame on a timeout.
    ASSERT_GE(a.size(), 8u) << tid;
    EXPECT_EQ(a[0] << 8 | a[1], tid);
    EXPECT_EQ(pdu_hex(a), hex(want[tid - 1])) << tid;
  }
}

TEST_F(ModbusTest, ARequestSplitOverManyWritesIsPutTogether) {
  start_both(false);
  raw_client c;
  bytes r = wire::cat({request("04 0008 0002", 0xabcd), request("02 0000 0001", 0xabce)});
  // One send per byte, with the second request following the first directly, so the server has to
  // join pieces and also stop at the right frame end.
  for (uint8_t b : r) c.send(bytes{b});
  bytes a = c.answer();
  EXPECT_EQ(a[0] << 8 | a[1], 0xabcd);
  EXPECT_EQ(pdu_hex(a), hex("0404 0000 0001"));
  a = c.answer();
  EXPECT_EQ(a[0] << 8 | a[1], 0xabce);
  EXPECT_EQ(pdu_hex(a), hex("0201 00"));
}

TEST_F(ModbusTest, AFrameThatIsNotModbusClosesOnlyItsConnection) {
  start_both(false);
  raw_client healthy, web, other_protocol, too_long;
  healthy.send(request("02 0000 0001"));
  ASSERT_FALSE(healthy.answer().empty());
  std::string get = "GET / HTTP/1.1\r\nHost: gateway\r\n\r\n";
  // Read as a header, "GET " has the protocol id 0x5420 in its third and fourth bytes. The next
  // two peers fail on protocol id 1 and on length 255.
  web.send(bytes(get.begin(), get.end()));
  other_protocol.send(wire::from_hex("0001 0001 0006 0102 0000 0001"));
  too_long.send(wire::from_hex("0001 0000 00ff 01"));
  EXPECT_TRUE(web.closed_by_server());
  EXPECT_TRUE(other_protocol.closed_by_server());
  EXPECT_TRUE(too_long.closed_by_server());
  // The same connection as before the three closes, so this shows that it survived them.
  healthy.send(request("02 0000 0001", 2));
  EXPECT_EQ(pdu_hex(healthy.answer()), hex("0201 00"));
  EXPECT_NE(modbus_->wait_out("is not Modbus TCP; closed"), std::string::npos);
}

TEST_F(ModbusTest, AClientOffTheAllowListIsClosedAtAcceptAndLoggedOnce) {
  start_wrenlink();
  start_modbus("allow 10.9.9.0/24 fd00::/8\n");
  for (int i = 0; i < 3; i++) {
    raw_client c;
    ASSERT_TRUE(c.connected());
    c.send(request("02 0000 0001"));
    // The request may reach a socket that is already closed, so the end can show up as a reset,
    // which closed_by_server() accepts.
    EXPECT_TRUE(c.closed_by_server()) << i;
  }
  EXPECT_EQ(pymodbus("read_discrete_inputs 0 1"), "no answer");
  ASSERT_NE(modbus_->wait_out("client 127.0.0.1: not on the allow-list"), std::string::npos);
  // One line a minute per address, however often it comes back.
  EXPECT_EQ(test_support::count_occurrences(modbus_->out(), "not on the allow-list"), 1) << modbus_->out();

  stop_modbus();
  // The matching network is on the second allow line, so this fails if a later line is ignored.
  // The restart also begins with a new log.
  start_modbus("allow 10.9.9.0/24\nallow 127.0.0.0/8\n");
  EXPECT_EQ(pymodbus("read_discrete_inputs 0 1"), "ok 0");
}

TEST_F(ModbusTest, TheConnectionBoundClosesTheNewest) {
  start_wrenlink();
  start_modbus("max_connections 2\n");
  raw_client first, second;
  first.send(request("02 0000 0001", 1));
  second.send(request("02 0000 0001", 1));
  // Both answers are awaited before the third client connects, which makes sure the first two have
  // been accepted and fill the bound of 2.
  ASSERT_FALSE(first.answer().empty());
  ASSERT_FALSE(second.answer().empty());
  raw_client third;
  // The kernel completes the handshake before the server accepts, so the refusal shows as a close
  // and not as a failed connect.
  ASSERT_TRUE(third.connected());
  EXPECT_TRUE(third.closed_by_server());
  EXPECT_NE(modbus_->wait_out("2 clients already connected"), std::string::npos);
  first.send(request("02 0000 0001", 2));
  second.send(request("02 0000 0001", 2));
  EXPECT_FALSE(first.answer().empty()) << "the older clients are kept";
  EXPECT_FALSE(second.answer().empty());
}

// A client that sends as many requests as the kernel takes and never reads
// one answer.
void flood(raw_client &c) {
  int fd = c.fd();
  // Without O_NONBLOCK the send would hang once the buffers are full; this way it fails and ends
  // the loop.
  fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
  // A 12-byte request asks for a 33-byte answer, so the unread answers pile up faster than the
  // requests.
  bytes r = request("04 0000 000c");
  for (int i = 0; i < 200000; i++)
    if (send(fd, r.data(), r.size(), MSG_NOSIGNAL) < 0) break;
}

TEST_F(ModbusTest, StalledClientsDoNotHoldUpAHealthyOne) {
  start_both(true);
  raw_client half, silent_reader, never_reads_1, never_reads_2;
  half.send(wire::from_hex("0001 0000 0006 01"));  // a header, then nothing
  // 0x7b = 123 registers are 246 data bytes, and the frame has 259 bytes in all. Sending 100 of
  // them leaves the server waiting in the middle of the data.
  bytes big = request("10 0000 007b f6" + std::string(246 * 2, '0'));
  silent_reader.send(bytes(big.begin(), big.begin() + 100));
  flood(never_reads_1);
  flood(never_reads_2);
  raw_client healthy;
  for (uint16_t i = 0; i < 200; i++) {
    // Even numbers write the coil and odd ones read the input, so both the path with a bus call
    // and the one without are tried beside the stalled clients.
    healthy.send(request(i % 2 ? "02 0000 0001" : "05 0000 ff00", i));
    bytes a = healthy.answer();
    ASSERT_GE(a.size(), 8u) << "request " << i;
    EXPECT_EQ(a[0] << 8 | a[1], i);
    // The top bit of the function code marks an exception.
    EXPECT_EQ(a[7] & 0x80, 0) << i;
  }
  // The bus side is not held up either.
  ASSERT_EQ(call("gpio", "set", "{\"value\": 0}").status, 0);
  EXPECT_TRUE(test_support::eventually([&] { return pymodbus("read_coils 0 1") == "ok 0"; }));
}

TEST_F(ModbusTest, TheIdleTimeoutClosesHalfFramesAndClientsThatNeverRead) {
  start_wrenlink();
  start_modbus("idle_timeout 1\n");
  raw_client half, never_reads;
  half.send(wire::from_hex("0001 0000 0006 01 02"));
  flood(never_reads);
  EXPECT_TRUE(half.closed_by_server());
  // Its requests stay unread behind its unread answers, so no whole one
  // counts as activity: its time runs out too.
  EXPECT_NE(modbus_->wait_out("no whole request for 1 s; closed"), std::string::npos);
  // Two lines are needed, one for each stalled client. closed_by_server() would not do for
  // never_reads, because it reads the answers and so ends the stall.
  ASSERT_TRUE(test_support::eventually(
      [&] { return test_support::count_occurrences(modbus_->out(), "no whole request for 1 s") >= 2; }));
  EXPECT_EQ(pymodbus("read_discrete_inputs 0 1"), "ok 0");
}

TEST_F(ModbusTest, BadSettingsAreRefusedWithFileAndLine) {
  std::string file = state_file_ + ".bad.conf";
  std::ofstream(file) << "port 1502\n# comment\nwrites maybe\n";
  run_result r = test_support::run({test_support::built(MODBUS_BIN), "-c", file});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, file + ":3: writes needs on or off\n");
  std::ofstream(file) << "port 1502\nwrites on\n";
  r = test_support::run({test_support::built(MODBUS_BIN), "--check", "-c", file});
  EXPECT_EQ(r.status, 0) << r.err;
  unlink(file.c_str());
}

TEST_F(ModbusTest, ListensOnLoopbackByDefault) {
  start_wrenlink();
  start_modbus("");
  EXPECT_NE(modbus_->out().find("serving Modbus TCP on 127.0.0.1 port 502"), std::string::npos) << modbus_->out();
}

TEST_F(ModbusTest, EveryAddressOverIPv6ServesIPv4ClientsAsIPv4) {
  start_wrenlink();
  start_modbus("listen ::\nallow 127.0.0.0/8\n");
  EXPECT_EQ(pymodbus("read_discrete_inputs 0 1"), "ok 0") << "an IPv4 client matches an IPv4 entry";
}

TEST_F(ModbusTest, AnAddressThatIsNotUpYetCanBeListenedOn) {
  // At boot the interface may come up after the server.
  start_wrenlink();
  // A plain bind() to an address no interface has fails with EADDRNOTAVAIL. start_modbus() already
  // asserts that the server gets as far as serving.
  start_modbus("listen 192.0.2.1\n");
  EXPECT_NE(modbus_->out().find("serving Modbus TCP on 192.0.2.1 port 502"), std::string::npos) << modbus_->out();
}

}  // namespace
}  // namespace modbus_test
