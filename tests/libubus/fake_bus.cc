/*
 * Plays the bus daemon on a private Unix socket, so tests can script each byte the library
 * receives and inspect each one it sends. The constructor listens, connect() or accept_client()
 * takes one client and sends the greeting, and read_msg(), send() and quiet() then work on that
 * shared connection. Nothing is answered by itself: a test replies in step with the library's
 * requests.
 */
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <thread>

#include "fake_bus.h"

bytes msg(int type, uint16_t seq, uint32_t peer, const std::vector<bytes> &attrs, uint8_t version) {
  bytes body;
  for (const bytes &a : attrs) body.insert(body.end(), a.begin(), a.end());
  return wire::frame(static_cast<uint8_t>(type), seq, peer, body, version);
}

bytes hello(uint32_t id) { return msg(UBUS_MSG_HELLO, 0, id, {}); }

fake_bus::fake_bus() {
  static int counter;
  path_ = "/tmp/libubus-fake-" + std::to_string(getpid()) + "-" + std::to_string(counter++) + ".sock";
  // bind fails if the path exists, for instance left behind by a dead process with the same pid.
  unlink(path_.c_str());
  listen_fd_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr = {};
  addr.sun_family = AF_UNIX;
  strncpy(addr.sun_path, path_.c_str(), sizeof(addr.sun_path) - 1);
  if (bind(listen_fd_, reinterpret_cast<sockaddr *>(&addr), sizeof(addr)) < 0 || listen(listen_fd_, 4) < 0)
    perror("fake_bus");
}

fake_bus::~fake_bus() {
  close_conn();
  close(listen_fd_);
  unlink(path_.c_str());
}

ubus_context *fake_bus::connect(const bytes &greeting, bool close_after) {
  // ubus_connect waits for the greeting, so accepting happens on another thread.
  std::thread server([&] {
    conn = accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    send(greeting);
    if (close_after) close_conn();
  });
  ubus_context *ctx = ubus_connect(path_.c_str());
  server.join();
  return ctx;
}

bool fake_bus::accept_client(const bytes &greeting) {
  pollfd pfd = {listen_fd_, POLLIN, 0};
  if (poll(&pfd, 1, 20000) <= 0) return false;
  conn = accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
  if (conn < 0) return false;
  send(greeting);
  return true;
}

bool fake_bus::read_exact(uint8_t *p, size_t n, int timeout_ms) {
  while (n > 0) {
    pollfd pfd = {conn, POLLIN, 0};
    // The timeout applies to each wait, not to the whole read.
    if (poll(&pfd, 1, timeout_ms) <= 0) return false;
    ssize_t r = read(conn, p, n);
    if (r <= 0) return false;
    p += r;
    n -= r;
  }
  return true;
}

bytes fake_bus::read_msg(int timeout_ms) {
  bytes m(12);
  if (!read_exact(m.data(), 12, timeout_ms)) return {};
  // The low 24 bits count the length word itself: 0x14 means 28 bytes in all, 16 still unread.
  uint32_t len = (uint32_t(m[8]) << 24 | uint32_t(m[9]) << 16 | uint32_t(m[10]) << 8 | m[11]) & 0xffffff;
  if (len < 4) return m;
  m.resize(8 + len);
  if (!read_exact(m.data() + 12, len - 4, timeout_ms)) return {};
  return m;
}

bool fake_bus::quiet() {
  pollfd pfd = {conn, POLLIN, 0};
  return poll(&pfd, 1, 0) == 0;
}

void fake_bus::send(const bytes &b) {
  size_t done = 0;
  while (done < b.size()) {
    ssize_t n = write(conn, b.data() + done, b.size() - done);
    if (n <= 0) return;
    done += n;
  }
}

void fake_bus::close_conn() {
  if (conn >= 0) close(conn);
  // Lets the destructor close again harmlessly.
  conn = -1;
}
