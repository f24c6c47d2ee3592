// A raw bus peer for the benchmarks of one user against the bus daemon:
// frames written by hand, blocking reads with a deadline, the daemon's
// memory, and taking another user's identity.
#pragma once

#include <grp.h>
#include <poll.h>
#include <pwd.h>
#include <sys/socket.h>
#include <sys/types.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>
#include <string>

#include "wire_bytes.h"

namespace bench_peer {

using wire::attr;
using wire::be32;
using wire::bytes;
using wire::frame;
using wire::put_be32;
using clock_type = std::chrono::steady_clock;

constexpr uint8_t HELLO = 0, STATUS = 1, LOOKUP = 4, INVOKE = 5, ADD_OBJECT = 6;
constexpr uint8_t A_STATUS = 1, A_OBJPATH = 2, A_OBJID = 3, A_METHOD = 4, A_SIGNATURE = 6, A_DATA = 7;

// A named, empty blobmsg table: one method without arguments.
inline bytes method(const std::string &name) {
  bytes p{static_cast<uint8_t>(name.size() >> 8), static_cast<uint8_t>(name.size())};
  p.insert(p.end(), name.begin(), name.end());
  p.push_back(0);
  p.resize((p.size() + 3) & ~size_t{3}, 0);
  bytes b;
  put_be32(b, 0x82000000u | static_cast<uint32_t>(4 + p.size()));
  b.insert(b.end(), p.begin(), p.end());
  return b;
}
struct msg {
  uint8_t type = 0;
  uint16_t seq = 0;
  uint32_t peer = 0;
  bytes body;  // attributes
  uint32_t u32(uint8_t id) const {
    for (size_t off = 0; off + 4 <= body.size();) {
      uint32_t len = be32(&body[off]) & 0xffffff;
      if (len < 4 || off + len > body.size()) break;
      if ((body[off] & 0x7f) == id && len >= 8) return be32(&body[off + 4]);
      off += (len + 3) & ~3u;
    }
    return 0;
  }
};

inline bool write_all(int fd, const bytes &b) {
  size_t off = 0;
  while (off < b.size()) {
    ssize_t n = send(fd, b.data() + off, b.size() - off, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    off += static_cast<size_t>(n);
  }
  return true;
}

inline bool read_exact(int fd, uint8_t *p, size_t n, int timeout_ms) {
  size_t got = 0;
  while (got < n) {
    pollfd pf{fd, POLLIN, 0};
    if (poll(&pf, 1, timeout_ms) != 1) return false;
    ssize_t r = recv(fd, p + got, n - got, 0);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return false;
    got += static_cast<size_t>(r);
  }
  return true;
}

inline bool read_msg(int fd, msg *m, int timeout_ms = 30000) {
  uint8_t head[12];
  if (!read_exact(fd, head, 12, timeout_ms)) return false;
  m->type = head[1];
  m->seq = static_cast<uint16_t>(head[2] << 8 | head[3]);
  m->peer = be32(head + 4);
  uint32_t len = be32(head + 8) & 0xffffff;
  if (len < 4) return false;
  m->body.resize(((len + 3) & ~3u) - 4);
  return read_exact(fd, m->body.data(), m->body.size(), timeout_ms);
}

// A status, or -1 when the connection ended first.
inline int32_t wait_status(int fd, uint16_t seq, msg *data = nullptr) {
  msg m;
  while (read_msg(fd, &m)) {
    if (m.seq != seq) continue;
    if (m.type == STATUS) return static_cast<int32_t>(m.u32(A_STATUS));
    if (data) *data = m;
  }
  return -1;
}

inline int connect_to(const std::string &path) {
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  strncpy(a.sun_path, path.c_str(), sizeof a.sun_path - 1);
  if (fd < 0 || connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) < 0) {
    if (fd >= 0) close(fd);
    return -1;
  }
  return fd;
}

inline size_t rss_kib(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind("VmRSS:", 0) == 0) return std::stoul(line.substr(6));
  return 0;
}

inline bool become(const char *user) {
  const passwd *pw = getpwnam(user);
  return pw && setgroups(0, nullptr) == 0 && setresgid(pw->pw_gid, pw->pw_gid, pw->pw_gid) == 0 &&
         setresuid(pw->pw_uid, pw->pw_uid, pw->pw_uid) == 0;
}

}  // namespace bench_peer
