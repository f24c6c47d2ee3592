#include <grp.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "bus_harness.h"

namespace bustest {

namespace {

using clock = std::chrono::steady_clock;

// Clamped at 0 because poll takes a negative timeout as "wait for ever".
int remaining_ms(clock::time_point end) {
  auto left = std::chrono::duration_cast<milliseconds>(end - clock::now()).count();
  return left < 0 ? 0 : static_cast<int>(left);
}

size_t pad4(size_t n) { return (n + 3) & ~size_t{3}; }

bytes blobmsg(uint8_t type, const std::string &name, const bytes &value) {
  size_t hdr = pad4(2 + name.size() + 1);
  bytes b(4 + hdr, 0);
  b[4] = static_cast<uint8_t>(name.size() >> 8);
  b[5] = static_cast<uint8_t>(name.size());
  memcpy(&b[6], name.data(), name.size());
  b.insert(b.end(), value.begin(), value.end());
  uint32_t len = static_cast<uint32_t>(b.size());
  uint32_t head = 0x80000000u | static_cast<uint32_t>(type) << 24 | len;
  b[0] = static_cast<uint8_t>(head >> 24);
  b[1] = static_cast<uint8_t>(head >> 16);
  b[2] = static_cast<uint8_t>(head >> 8);
  b[3] = static_cast<uint8_t>(head);
  b.resize(pad4(b.size()), 0);
  return b;
}

}  // namespace

bytes bm_table(const std::string &name, const bytes &children) { return blobmsg(2, name, children); }
bytes bm_array(const std::string &name, const bytes &children) { return blobmsg(1, name, children); }

bytes bm_int32(const std::string &name, int32_t v) {
  bytes p;
  put_be32(p, static_cast<uint32_t>(v));
  return blobmsg(5, name, p);
}

bytes bm_string(const std::string &name, const std::string &v) {
  bytes p(v.begin(), v.end());
  p.push_back(0);
  return blobmsg(3, name, p);
}

bytes signature(std::initializer_list<std::string> methods) {
  bytes payload;
  for (const std::string &m : methods) {
    bytes t = bm_table(m, bm_int32("msg", 3));
    payload.insert(payload.end(), t.begin(), t.end());
  }
  return attr(6, payload);
}

std::optional<bytes> msg::find(uint8_t id) const {
  // Attributes start after the 8-byte frame header and the 4-byte word with the body length.
  size_t off = 12;
  while (off + 4 <= raw.size()) {
    uint32_t head = be32(&raw[off]);
    uint32_t len = head & 0xffffff;
    // A length below 4 cannot cover its own header, and 0 would keep the loop on the same spot for
    // ever.
    if (len < 4 || off + len > raw.size()) break;
    if (((head >> 24) & 0x7f) == id) return bytes(raw.begin() + off + 4, raw.begin() + off + len);
    off += pad4(len);
  }
  return std::nullopt;
}

uint32_t msg::u32(uint8_t id) const {
  auto p = find(id);
  if (!p || p->size() != 4) {
    ADD_FAILURE() << "no u32 attribute " << int(id) << " in " << to_hex(raw);
    // status() turns this value into -1, so a reply without a status never looks like success.
    return 0xffffffff;
  }
  return be32(p->data());
}

raw_client &raw_client::operator=(raw_client &&o) noexcept {
  if (this != &o) {
    close_now();
    fd_ = o.fd_;
    in_ = std::move(o.in_);
    id_ = o.id_;
    o.fd_ = -1;
  }
  return *this;
}

raw_client::~raw_client() { close_now(); }

void raw_client::close_now() {
  if (fd_ >= 0) close(fd_);
  // Without this a later call or the destructor could close a descriptor number already in use
  // elsewhere.
  fd_ = -1;
}

bool raw_client::connect(const std::string &path) {
  close_now();
  fd_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
  if (::connect(fd_, reinterpret_cast<sockaddr *>(&addr), sizeof addr) < 0) {
    close_now();
    return false;
  }
  return true;
}

void raw_client::connect_hello(const std::string &path) {
  ASSERT_TRUE(connect(path)) << strerror(errno);
  msg hello = expect();
  ASSERT_EQ(hello.type, 0);
  id_ = hello.peer;
}

bool raw_client::send_bytes(const bytes &b) {
  size_t off = 0;
  while (off < b.size()) {
    ssize_t n = ::send(fd_, b.data() + off, b.size() - off, MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN) {
        pollfd p{fd_, POLLOUT, 0};
        poll(&p, 1, static_cast<int>(DEADLINE.count()));
        continue;
      }
      return false;
    }
    off += static_cast<size_t>(n);
  }
  return true;
}

void raw_client::send(const bytes &b) { EXPECT_TRUE(send_bytes(b)) << strerror(errno); }

read_result raw_client::read(msg &m, milliseconds timeout) {
  auto end = clock::now() + timeout;
  for (;;) {
    if (in_.size() >= 12) {
      size_t len = 8 + (be32(&in_[8]) & 0xffffff);
      if (in_.size() >= len) {
        m.raw.assign(in_.begin(), in_.begin() + static_cast<ptrdiff_t>(len));
        in_.erase(in_.begin(), in_.begin() + static_cast<ptrdiff_t>(len));
        m.version = m.raw[0];
        m.type = m.raw[1];
        m.seq = static_cast<uint16_t>(m.raw[2] << 8 | m.raw[3]);
        m.peer = be32(&m.raw[4]);
        return read_result::MSG;
      }
    }
    pollfd p{fd_, POLLIN, 0};
    int r = poll(&p, 1, remaining_ms(end));
    if (r < 0 && errno == EINTR) continue;
    if (r == 0) return read_result::TIMEOUT;
    uint8_t buf[65536];
    ssize_t n = recv(fd_, buf, sizeof buf, 0);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n <= 0) return read_result::CLOSED;
    in_.insert(in_.end(), buf, buf + n);
  }
}

msg raw_client::expect(milliseconds timeout) {
  msg m;
  read_result r = read(m, timeout);
  if (r != read_result::MSG) ADD_FAILURE() << (r == read_result::CLOSED ? "connection closed" : "no message");
  return m;
}

bool raw_client::wait_closed(milliseconds timeout) {
  // One deadline for all reads, so a daemon that keeps sending cannot extend the wait. Frames that
  // arrive meanwhile are dropped.
  auto end = clock::now() + timeout;
  msg m;
  for (;;) {
    read_result r = read(m, milliseconds(remaining_ms(end)));
    if (r == read_result::CLOSED) return true;
    if (r == read_result::TIMEOUT) return false;
  }
}

std::vector<msg> raw_client::request(const bytes &f) {
  send(f);
  std::vector<msg> out;
  for (;;) {
    msg m;
    if (read(m) != read_result::MSG) {
      ADD_FAILURE() << "request got no STATUS";
      return out;
    }
    out.push_back(m);
    if (m.type == 1) return out;
  }
}

int32_t raw_client::ping_ok(uint16_t seq) {
  auto replies = request(frame(3, seq, 0, attr_u32(3, 0x1234)));
  // The second reply needs no type check, because request ends without a failure only on a STATUS.
  if (replies.size() != 2 || replies[0].type != 2 || replies[0].seq != seq) {
    ADD_FAILURE() << "bad PING replies";
    return -1;
  }
  return replies[1].status();
}

uint32_t raw_client::add_object(const std::string &path, const bytes &extra, uint32_t *type_id, int32_t *status) {
  bytes attrs = path.empty() ? extra : cat({attr_str(2, path), extra});
  auto replies = request(frame(6, 1, 0, attrs));
  uint32_t id = 0;
  for (const msg &m : replies) {
    if (m.type != 2) continue;
    id = m.u32(3);
    if (type_id && m.find(5)) *type_id = m.u32(5);
  }
  int32_t st = replies.empty() ? -1 : replies.back().status();
  if (status)
    *status = st;
  else
    EXPECT_EQ(st, 0) << "registering '" << path << "'";
  return id;
}

int connect_as(const std::string &path, uid_t uid, gid_t gid, const std::vector<gid_t> &groups) {
  int sp[2];
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sp) < 0) return -1;
  pid_t pid = fork();
  if (pid == 0) {
    close(sp[0]);
    int err = 0;
    if (setgroups(groups.size(), groups.data()) < 0 || setresgid(gid, gid, gid) < 0 || setresuid(uid, uid, uid) < 0) {
      err = errno;
    }
    int fd = -1;
    if (!err) {
      fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
      sockaddr_un addr{};
      addr.sun_family = AF_UNIX;
      strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
      if (::connect(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) < 0) err = errno;
    }
    iovec iov{&err, sizeof err};
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
    msghdr mh{};
    mh.msg_iov = &iov;
    mh.msg_iovlen = 1;
    if (!err) {
      mh.msg_control = control;
      mh.msg_controllen = sizeof control;
      cmsghdr *cm = CMSG_FIRSTHDR(&mh);
      cm->cmsg_level = SOL_SOCKET;
      cm->cmsg_type = SCM_RIGHTS;
      cm->cmsg_len = CMSG_LEN(sizeof(int));
      memcpy(CMSG_DATA(cm), &fd, sizeof fd);
    }
    sendmsg(sp[1], &mh, 0);
    _exit(0);
  }
  close(sp[1]);
  int err = 0;
  iovec iov{&err, sizeof err};
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
  msghdr mh{};
  mh.msg_iov = &iov;
  mh.msg_iovlen = 1;
  mh.msg_control = control;
  mh.msg_controllen = sizeof control;
  ssize_t n = recvmsg(sp[0], &mh, MSG_CMSG_CLOEXEC);
  close(sp[0]);
  waitpid(pid, nullptr, 0);
  if (n != static_cast<ssize_t>(sizeof err)) {
    errno = EIO;
    return -1;
  }
  if (err) {
    errno = err;
    return -1;
  }
  cmsghdr *cm = CMSG_FIRSTHDR(&mh);
  if (!cm || cm->cmsg_type != SCM_RIGHTS) {
    errno = EIO;
    return -1;
  }
  int fd;
  memcpy(&fd, CMSG_DATA(cm), sizeof fd);
  return fd;
}

daemon_process::~daemon_process() {
  if (pid_ > 0) {
    // Reached with a live pid only if stop() was not called; stop() and alive() set pid_ to -1
    // once the child is reaped.
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }
}

void daemon_process::start(const std::vector<std::string> &args, const std::string &socket_path) {
  const char *bin = getenv("UBUSD");
  ASSERT_NE(bin, nullptr) << "UBUSD must name the daemon binary";
  pid_ = fork();
  if (pid_ == 0) {
    std::vector<char *> argv{const_cast<char *>(bin)};
    for (const std::string &a : args) argv.push_back(const_cast<char *>(a.c_str()));
    argv.push_back(nullptr);
    execv(bin, argv.data());
    _exit(127);
  }
  auto end = clock::now() + DEADLINE;
  raw_client probe;
  while (!probe.connect(socket_path)) {
    ASSERT_TRUE(alive()) << "ubusd exited at start";
    ASSERT_LT(clock::now(), end) << "ubusd did not open " << socket_path;
    std::this_thread::sleep_for(milliseconds(10));
  }
}

bool daemon_process::alive() {
  if (pid_ <= 0) return false;
  int status;
  // This reaps a dead child, so pid_ must be cleared: the number may be reused, and stop() or the
  // destructor would signal a stranger.
  if (waitpid(pid_, &status, WNOHANG) == pid_) {
    pid_ = -1;
    return false;
  }
  return true;
}

// Returns the raw wait status, to be read with WIFEXITED and the like, or -1 if the daemon was
// already gone.
int daemon_process::stop() {
  if (pid_ <= 0) return -1;
  kill(pid_, SIGTERM);
  auto end = clock::now() + DEADLINE;
  int status = -1;
  while (waitpid(pid_, &status, WNOHANG) == 0) {
    if (clock::now() > end) {
      kill(pid_, SIGKILL);
      waitpid(pid_, &status, 0);
      ADD_FAILURE() << "ubusd ignored SIGTERM";
      break;
    }
    std::this_thread::sleep_for(milliseconds(5));
  }
  pid_ = -1;
  return status;
}

void bus_test::SetUp() {
  char tmpl[] = "/tmp/ubusd-test.XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  chmod(tmpl, 0755);  // other users connect too
  dir_ = tmpl;
  sock_ = dir_ + "/ubus.sock";
  // An ACL directory with no files, whatever the host has in the default.
  bus_.start({"-s", sock_, "-A", dir_}, sock_);
}

void bus_test::TearDown() {
  EXPECT_TRUE(bus_.alive()) << "ubusd died";
  // If the daemon had died, stop() gives -1, which does not count as a normal exit, so the next
  // check fails too.
  int status = bus_.stop();
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "ubusd exit status " << status;
  unlink(sock_.c_str());
  rmdir(dir_.c_str());
}

raw_client bus_test::client() {
  raw_client c;
  c.connect_hello(sock_);
  return c;
}

void bus_test::expect_bus_serves() {
  ASSERT_TRUE(bus_.alive());
  raw_client c = client();
  EXPECT_EQ(c.ping_ok(), 0);
  // Type 4 is a LOOKUP; without attributes it asks for every object the client may see.
  auto replies = c.request(frame(4, 9, 0, {}));
  ASSERT_FALSE(replies.empty());
  EXPECT_EQ(replies.back().status(), 0);
}

}  // namespace bustest
