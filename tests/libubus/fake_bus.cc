#include "fake_bus.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <thread>

namespace {

void put_be32(bytes& b, uint32_t v) {
  for (int s = 24; s >= 0; s -= 8) b.push_back(uint8_t(v >> s));
}

}  // namespace

bytes hex(const std::string& text) {
  bytes out;
  std::string digits;
  for (char c : text)
    if (isxdigit((unsigned char)c)) digits += c;
  for (size_t i = 0; i + 1 < digits.size(); i += 2)
    out.push_back(uint8_t(std::stoul(digits.substr(i, 2), nullptr, 16)));
  return out;
}

std::string to_hex(const bytes& b) {
  std::string s;
  char buf[4];
  for (size_t i = 0; i < b.size(); i++) {
    snprintf(buf, sizeof(buf), "%02x", b[i]);
    s += buf;
    if (i % 4 == 3) s += ' ';
  }
  return s;
}

bytes attr(int id, const bytes& payload) {
  bytes b;
  put_be32(b, (uint32_t(id) << 24) | uint32_t(payload.size() + 4));
  b.insert(b.end(), payload.begin(), payload.end());
  while (b.size() % 4) b.push_back(0);
  return b;
}

bytes attr_u32(int id, uint32_t v) {
  bytes p;
  put_be32(p, v);
  return attr(id, p);
}

bytes attr_str(int id, const std::string& s) {
  bytes p(s.begin(), s.end());
  p.push_back(0);
  return attr(id, p);
}

bytes msg(int type, uint16_t seq, uint32_t peer, const std::vector<bytes>& attrs, uint8_t version) {
  bytes body;
  for (const bytes& a : attrs) body.insert(body.end(), a.begin(), a.end());
  bytes m = {version, uint8_t(type), uint8_t(seq >> 8), uint8_t(seq)};
  put_be32(m, peer);
  put_be32(m, uint32_t(body.size() + 4));
  m.insert(m.end(), body.begin(), body.end());
  return m;
}

bytes hello(uint32_t id) { return msg(UBUS_MSG_HELLO, 0, id, {}); }

fake_bus::fake_bus() {
  static int counter;
  path_ = "/tmp/libubus-fake-" + std::to_string(getpid()) + "-" + std::to_string(counter++) + ".sock";
  unlink(path_.c_str());
  listen_fd_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr = {};
  addr.sun_family = AF_UNIX;
  strncpy(addr.sun_path, path_.c_str(), sizeof(addr.sun_path) - 1);
  if (bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) < 0 || listen(listen_fd_, 4) < 0)
    perror("fake_bus");
}

fake_bus::~fake_bus() {
  close_conn();
  close(listen_fd_);
  unlink(path_.c_str());
}

ubus_context* fake_bus::connect(const bytes& greeting, bool close_after) {
  std::thread server([&] {
    conn = accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    send(greeting);
    if (close_after) close_conn();
  });
  ubus_context* ctx = ubus_connect(path_.c_str());
  server.join();
  return ctx;
}

bool fake_bus::accept_client(const bytes& greeting) {
  pollfd pfd = {listen_fd_, POLLIN, 0};
  if (poll(&pfd, 1, 20000) <= 0) return false;
  conn = accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
  if (conn < 0) return false;
  send(greeting);
  return true;
}

bool fake_bus::read_exact(uint8_t* p, size_t n, int timeout_ms) {
  while (n > 0) {
    pollfd pfd = {conn, POLLIN, 0};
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

void fake_bus::send(const bytes& b) {
  size_t done = 0;
  while (done < b.size()) {
    ssize_t n = write(conn, b.data() + done, b.size() - done);
    if (n <= 0) return;
    done += n;
  }
}

void fake_bus::close_conn() {
  if (conn >= 0) close(conn);
  conn = -1;
}
