/*
 * Gives the Modbus tests their client side and the start and stop of the servers. Hex goes through
 * request() into a frame and over a raw_client socket; answers come back through answer() and
 * pdu_hex(). ModbusTest starts wrenlink before wrenlink-modbus, waits for log lines instead of
 * sleeping, and stops wrenlink-modbus before the base fixture's teardown.
 */
#include "modbus_fixture.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

#include "modbus_frame.h"

namespace modbus_test {

raw_client::raw_client() {
  fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(PORT);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // A failed connect leaves fd_ at -1: connected() then says false and the destructor has nothing
  // left to close.
  if (connect(fd_, reinterpret_cast<sockaddr *>(&a), sizeof a) < 0) {
    close(fd_);
    fd_ = -1;
    return;
  }
  int one = 1;
  // Without this, Nagle's algorithm could hold back and merge the small writes of a test that
  // sends a request byte by byte.
  setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

raw_client::~raw_client() {
  if (fd_ >= 0) close(fd_);
}

// The assertion returns from this function only, so the calling test goes on after a failed send.
// MSG_NOSIGNAL makes a closed peer a failed assertion instead of a SIGPIPE that ends the test
// program.
void raw_client::send(const bytes &b) {
  ASSERT_EQ(::send(fd_, b.data(), b.size(), MSG_NOSIGNAL), static_cast<ssize_t>(b.size()));
}

// Looks in pending_ before reading, so when one recv() brings three answers, three calls return
// them one by one without touching the socket again.
bytes raw_client::answer(std::chrono::milliseconds deadline) {
  auto end = std::chrono::steady_clock::now() + deadline;
  for (;;) {
    size_t len = 0;
    if (mb_frame_split(pending_.data(), pending_.size(), &len) == MB_FRAME) {
      bytes f(pending_.begin(), pending_.begin() + static_cast<long>(len));
      pending_.erase(pending_.begin(), pending_.begin() + static_cast<long>(len));
      return f;
    }
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
    if (left.count() <= 0) return {};
    pollfd p{fd_, POLLIN, 0};
    // A timeout or an interrupted poll goes back to the clock check, so the deadline is neither
    // missed nor extended.
    if (poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
    uint8_t buf[1024];
    ssize_t n = recv(fd_, buf, sizeof buf, 0);
    if (n <= 0) return {};
    pending_.insert(pending_.end(), buf, buf + n);
  }
}

bool raw_client::closed_by_server(std::chrono::milliseconds deadline) {
  auto end = std::chrono::steady_clock::now() + deadline;
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd p{fd_, POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
    uint8_t buf[1024];
    ssize_t n = recv(fd_, buf, sizeof buf, 0);
    // Data that arrives before the close is read and dropped. A reset counts as a close, since the
    // kernel sends one when a socket is closed with unread input.
    if (n == 0 || (n < 0 && errno == ECONNRESET)) return true;
  }
}

bytes request(const std::string &pdu_hex, uint16_t transaction, uint8_t unit) {
  bytes pdu = wire::from_hex(pdu_hex);
  bytes out(MB_FRAME_MAX);
  // The buffer starts at the largest frame and is cut to the length written; a PDU the writer
  // refuses gives length 0 and so an empty frame.
  out.resize(mb_frame_write(out.data(), transaction, unit, pdu.data(), pdu.size()));
  return out;
}

std::string pdu_hex(const bytes &answer) {
  if (answer.size() <= MB_HEADER_SIZE) return "";
  return wire::to_hex(bytes(answer.begin() + MB_HEADER_SIZE, answer.end()));
}

static std::string modbus_bin() {
  if (const char *v = getenv("MODBUS_BIN")) return v;
  return test_support::built(MODBUS_BIN);
}

void ModbusTest::TearDown() {
  // Has to come before the base teardown, so that wrenlink-modbus gets its SIGTERM while the rest
  // of the setup is still there.
  stop_modbus();
  if (!modbus_conf_.empty()) unlink(modbus_conf_.c_str());
  WrenlinkTest::TearDown();
}

void ModbusTest::start_wrenlink(const std::string &settings) {
  // The input is set before the daemon starts, so its first reading is already 0.
  set_input(0);
  start_daemon({"-p", write_config(settings)});
  wait_lines_requested();
}

void ModbusTest::start_modbus(const std::string &settings, const std::string &wait_for) {
  modbus_conf_ = state_file_ + ".modbus.conf";
  // The temporary stream is closed at the end of this statement, so the text is on file before the
  // process starts.
  std::ofstream(modbus_conf_) << settings;
  modbus_ = std::make_unique<process>(std::vector<std::string>{modbus_bin(), "-c", modbus_conf_});
  ASSERT_NE(modbus_->wait_out("serving Modbus TCP"), std::string::npos)
      << "out: " << modbus_->out() << "\nerr: " << modbus_->err();
  if (!wait_for.empty()) {
    ASSERT_NE(modbus_->wait_out(wait_for), std::string::npos)
        << "out: " << modbus_->out() << "\nerr: " << modbus_->err();
  }
}

void ModbusTest::stop_modbus() {
  // Lets TearDown() call this again after a test has stopped the server itself.
  if (!modbus_) return;
  modbus_->signal(SIGTERM);
  int status = modbus_->wait_exit(20s);
  // status keeps its -1 after the kill, so a server that ignores SIGTERM still fails the check
  // below.
  if (status == -1) {
    modbus_->signal(SIGKILL);
    modbus_->wait_exit(10s);
  }
  // A clean end: the sanitizers' builds also fail here on a leak.
  EXPECT_EQ(status, 0) << "wrenlink-modbus on SIGTERM\nout: " << modbus_->out() << "\nerr: " << modbus_->err();
  modbus_.reset();
}

void ModbusTest::start_both(bool writes) {
  start_wrenlink();
  start_modbus(writes ? "writes on\n" : "");
}

run_result ModbusTest::mbpoll(const std::vector<std::string> &args) {
  std::vector<std::string> argv{MBPOLL_BIN, "-m", "tcp", "-p", std::to_string(PORT), "-1", "-o", "5"};
  argv.insert(argv.end(), args.begin(), args.end());
  return test_support::run(argv);
}

std::string ModbusTest::pymodbus(const std::string &verb_and_args, int unit) {
  std::vector<std::string> argv{"/usr/bin/python3",
                                std::string(test_support::built(SOURCE_DIR)) + "/tests/modbus/pymodbus_client.py",
                                std::to_string(PORT), std::to_string(unit)};
  // Splits at whitespace, so a single argument cannot contain a space.
  std::istringstream words(verb_and_args);
  for (std::string w; words >> w;) argv.push_back(w);
  run_result r = test_support::run(argv);
  EXPECT_EQ(r.status, 0) << verb_and_args << "\nout: " << r.out << "\nerr: " << r.err;
  std::string line = r.out.substr(0, r.out.find('\n'));
  return line;
}

std::vector<uint32_t> ModbusTest::input_pairs() {
  raw_client c;
  if (!c.connected()) return {};
  c.send(request("04 0000 000c", 77));
  bytes a = c.answer();
  // 12 registers make 24 data bytes after the function code and the byte count. An exception
  // answer is shorter and ends here.
  if (a.size() != MB_HEADER_SIZE + 2 + 24) return {};
  std::vector<uint32_t> out;
  for (size_t i = 0; i < 6; i++) out.push_back(wire::be32(a.data() + MB_HEADER_SIZE + 2 + 4 * i));
  return out;
}

// Each try opens a new connection, and a failed read counts as "not yet" because its empty list
// fails the size check.
bool ModbusTest::input_pair_becomes(size_t pair, uint32_t value) {
  return test_support::eventually([&] {
    auto p = input_pairs();
    return p.size() > pair && p[pair] == value;
  });
}

}  // namespace modbus_test
