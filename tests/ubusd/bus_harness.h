// Test harness for the bus daemon: starts the real binary, and talks to it
// through raw sockets with frames written by hand.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "wire_bytes.h"

namespace bustest {

using std::chrono::milliseconds;
using wire::attr;
using wire::attr_str;
using wire::attr_u32;
using wire::be32;
using wire::bytes;
using wire::cat;
using wire::frame;
using wire::from_hex;
using wire::put_be32;
using wire::to_hex;

constexpr milliseconds DEADLINE{20000};  // generous: ASan on a loaded 2-core box

// blobmsg pieces for signatures and call data.
bytes bm_table(const std::string &name, const bytes &children);
bytes bm_array(const std::string &name, const bytes &children);
bytes bm_int32(const std::string &name, int32_t v);
bytes bm_string(const std::string &name, const std::string &v);
// The signature attribute of a type whose methods each take one string
// argument "msg"; no methods gives an empty signature.
bytes signature(std::initializer_list<std::string> methods);

struct msg {
  uint8_t version = 0;
  uint8_t type = 0;
  uint16_t seq = 0;
  uint32_t peer = 0;
  bytes raw;  // the whole frame

  bytes body_attrs() const { return bytes(raw.begin() + 12, raw.end()); }
  // Payload of the first attribute with this id in the body, if any.
  std::optional<bytes> find(uint8_t id) const;
  uint32_t u32(uint8_t id) const;
  int32_t status() const { return static_cast<int32_t>(u32(1)); }
};

enum class read_result { MSG, TIMEOUT, CLOSED };

class raw_client {
 public:
  raw_client() = default;
  explicit raw_client(int fd) : fd_(fd) {}
  raw_client(raw_client &&o) noexcept : fd_(o.fd_), in_(std::move(o.in_)), id_(o.id_) { o.fd_ = -1; }
  raw_client &operator=(raw_client &&o) noexcept;
  ~raw_client();

  // Connects; false if the socket refuses.
  bool connect(const std::string &path);
  // Connects and takes the HELLO; its peer becomes id().
  void connect_hello(const std::string &path);
  int fd() const { return fd_; }
  uint32_t id() const { return id_; }
  void set_id(uint32_t id) { id_ = id; }
  void close_now();

  void send(const bytes &b);        // all of it, waiting for room if needed
  bool send_bytes(const bytes &b);  // the same, false (no failure) if the bus hung up
  read_result read(msg &m, milliseconds timeout = DEADLINE);
  msg expect(milliseconds timeout = DEADLINE);  // fails the test on timeout/EOF
  // Waits for the daemon to close the connection.
  bool wait_closed(milliseconds timeout = DEADLINE);

  // Request helpers: each returns the replies up to and including STATUS.
  std::vector<msg> request(const bytes &frame);
  int32_t ping_ok(uint16_t seq = 0x77);  // status of a PING round trip
  // Registers an object; returns its id and sets *type_id if a type came back.
  uint32_t add_object(const std::string &path, const bytes &sig_or_type, uint32_t *type_id = nullptr,
                      int32_t *status = nullptr);

 private:
  int fd_ = -1;
  bytes in_;
  uint32_t id_ = 0;
};

// Connects as another user: a child process takes the uid/gid and the
// supplementary groups and connects, then hands the socket back. Returns -1
// with errno if the child could not.
int connect_as(const std::string &path, uid_t uid, gid_t gid, const std::vector<gid_t> &groups = {});

class daemon_process {
 public:
  ~daemon_process();
  // Starts ubusd (binary from $UBUSD) with args and waits until the socket
  // accepts.
  void start(const std::vector<std::string> &args, const std::string &socket_path);
  // SIGTERM, then the exit status as from waitpid.
  int stop();
  bool alive();
  pid_t pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
};

// A daemon on a fresh socket in a temporary directory for each test; it
// must still be alive and exit cleanly at the end.
class bus_test : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;
  raw_client client();  // connected, HELLO taken
  // A well-behaved exchange on a new connection: the bus still serves.
  void expect_bus_serves();
  std::string dir_;
  std::string sock_;
  daemon_process bus_;
};

}  // namespace bustest
