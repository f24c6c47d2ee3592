#include "server.h"

#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "log_escape.h"
#include "wire.h"

namespace ubusd {

namespace {

constexpr const char* SOCKET_DIR = "/var/run/ubus";
// epoll tags for the two non-client fds; client ids are never below 1024.
constexpr uint64_t TAG_LISTEN = 1;
constexpr uint64_t TAG_SIGNAL = 2;
constexpr size_t READ_CHUNK = 65536;
constexpr int ACCEPTS_PER_WAKEUP = 64;
constexpr int MAX_IOV = 64;
// Descriptors kept from clients of other users than root: at least this
// many, or an eighth of the limit.
constexpr size_t FD_RESERVE_MIN = 64;

// The text of a name for a log line.
std::string escaped(const std::string& s) {
  std::string out(LOG_ESCAPE_MAX(s.size()), '\0');
  out.resize(log_escape(s.data(), s.size(), out.data(), out.size()));
  return out;
}

// A user's name, or its number when it has none or the lookup fails.
std::string user_name_of(uid_t uid) {
  const passwd* pw = getpwuid(uid);
  return pw ? escaped(pw->pw_name) : std::to_string(uid);
}

// Whether a failed getpwuid()/getgrgid() only found no entry (the C library
// leaves errno 0 or sets one of these) rather than failing to look.
bool no_entry(int err) { return err == 0 || err == ENOENT || err == ESRCH || err == EBADF || err == EPERM; }

}  // namespace

server::~server() {
  for (auto& [id, c] : clients_) close(c->fd);
  if (listen_fd_ >= 0) close(listen_fd_);
  if (epoll_fd_ >= 0) close(epoll_fd_);
  if (signal_fd_ >= 0) close(signal_fd_);
  if (spare_fd_ >= 0) close(spare_fd_);
}

bool server::open(const std::string& socket_path) {
  socket_path_ = socket_path;
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (socket_path.empty() || socket_path.size() >= sizeof addr.sun_path) {
    fprintf(stderr, "ubusd: invalid socket path '%s'\n", socket_path.c_str());
    return false;
  }
  memcpy(addr.sun_path, socket_path.c_str(), socket_path.size());

  // The default directory is made even when another socket path is given,
  // so clients with the default path find a directory to fail in.
  mkdir(SOCKET_DIR, 0755);

  signal(SIGPIPE, SIG_IGN);
  sigset_t handled;
  sigemptyset(&handled);
  sigaddset(&handled, SIGINT);
  sigaddset(&handled, SIGTERM);
  sigaddset(&handled, SIGHUP);
  // An inherited SIG_IGN would discard them before signalfd sees them.
  signal(SIGINT, SIG_DFL);
  signal(SIGTERM, SIG_DFL);
  signal(SIGHUP, SIG_DFL);
  sigprocmask(SIG_BLOCK, &handled, nullptr);
  raise_fd_limit();
  signal_fd_ = signalfd(-1, &handled, SFD_NONBLOCK | SFD_CLOEXEC);
  epoll_fd_ = epoll_create1(EPOLL_CLOEXEC);
  spare_fd_ = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  if (signal_fd_ < 0 || epoll_fd_ < 0) {
    perror("ubusd: event loop setup");
    return false;
  }

  listen_fd_ = socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (listen_fd_ < 0) {
    perror("ubusd: socket");
    return false;
  }
  // The socket is bound under a passing name and renamed into place once it
  // listens: a client that sees the path can connect (between bind and listen
  // it would be refused, and a daemon started right after the bus would give
  // up). Too long a path for the passing name is bound in place.
  std::string bound_path = socket_path + ".new";
  if (bound_path.size() >= sizeof addr.sun_path) bound_path = socket_path;
  memset(addr.sun_path, 0, sizeof addr.sun_path);
  memcpy(addr.sun_path, bound_path.c_str(), bound_path.size());
  unlink(bound_path.c_str());
  mode_t old_mask = umask(0111);
  int rc = bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  umask(old_mask);
  if (rc < 0 || listen(listen_fd_, SOMAXCONN) < 0 ||
      (bound_path != socket_path && rename(bound_path.c_str(), socket_path.c_str()) < 0)) {
    int err = errno;
    if (rc == 0) unlink(bound_path.c_str());
    fprintf(stderr, "ubusd: cannot listen on %s: %s\n", socket_path.c_str(), strerror(err));
    return false;
  }

  epoll_event ev{};
  ev.events = EPOLLIN;
  ev.data.u64 = TAG_LISTEN;
  epoll_ctl(epoll_fd_, EPOLL_CTL_ADD, listen_fd_, &ev);
  ev.data.u64 = TAG_SIGNAL;
  epoll_ctl(epoll_fd_, EPOLL_CTL_ADD, signal_fd_, &ev);
  load_acl();
  return true;
}

// Many connections are fine; running out of descriptors is not. The soft
// limit goes up to the hard one, and a part of it is kept from users other
// than root.
void server::raise_fd_limit() {
  rlimit rl{};
  if (getrlimit(RLIMIT_NOFILE, &rl) == 0 && rl.rlim_cur < rl.rlim_max) {
    rlim_t was = rl.rlim_cur;
    rl.rlim_cur = rl.rlim_max;
    if (setrlimit(RLIMIT_NOFILE, &rl) != 0) {
      fprintf(stderr, "ubusd: cannot raise the descriptor limit from %llu: %s\n", static_cast<unsigned long long>(was),
              strerror(errno));
      rl.rlim_cur = was;
    }
  }
  size_t limit = rl.rlim_cur == RLIM_INFINITY || rl.rlim_cur > (1u << 20) ? size_t{1} << 20 : rl.rlim_cur;
  size_t reserve = limit / 8 > FD_RESERVE_MIN ? limit / 8 : FD_RESERVE_MIN;
  nonroot_fd_cap_ = limit > reserve ? limit - reserve : 0;
}

void server::note_refusal(uid_t uid, const std::string* user, bound_kind kind, const char* what) {
  unsigned suppressed = 0;
  if (!ledger_.may_log(uid, kind, time(nullptr), &suppressed)) return;
  std::string name = user ? escaped(*user) : user_name_of(uid);
  user_usage use = ledger_.usage(uid);
  const user_bounds& b = ledger_.bounds();
  char more[64] = "";
  if (suppressed) snprintf(more, sizeof more, " (%u more since the last line)", suppressed);
  if (kind == bound_kind::CONNECTIONS)
    fprintf(stderr, "ubusd: user %s (uid %u) has %zu of %zu connections, %s%s\n", name.c_str(),
            static_cast<unsigned>(uid), use.connections, b.connections, what, more);
  else
    fprintf(stderr, "ubusd: user %s (uid %u) holds %zu of %zu bytes, %s%s\n", name.c_str(),
            static_cast<unsigned>(uid), use.bytes, b.bytes, what, more);
}

void server::load_acl() {
  if (acl_dir_.empty()) return;
  std::vector<std::string> notes;
  size_t found = 0;
  acl_files_ = load_acl_dir(acl_dir_, &notes, &found);
  for (const std::string& n : notes) fprintf(stderr, "ubusd: %s\n", n.c_str());
  fprintf(stderr, "ubusd: %zu ACL file%s in use from %s\n", acl_files_.size(), acl_files_.size() == 1 ? "" : "s",
          acl_dir_.c_str());
  // Files that went away stop counting for clients already connected too.
  for (auto& [id, c] : clients_)
    if (c->uid != 0) c->acl = acl_files_for(acl_files_, {c->uid, c->gids});
  // Listeners learn that the rules may have changed; a load that found no
  // files counts for nothing.
  if (found) {
    std::vector<uint8_t> data;
    put_blobmsg_int32(data, "sequence", ++acl_loads_);
    send_system_event(*this, "ubus.acl.sequence", data);
  }
}

int server::run() {
  epoll_event events[64];
  bool stop = false;
  while (!stop) {
    int n = epoll_wait(epoll_fd_, events, 64, ready_.empty() ? -1 : 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      perror("ubusd: epoll_wait");
      break;
    }
    for (int i = 0; i < n; i++) {
      uint64_t tag = events[i].data.u64;
      if (tag == TAG_LISTEN) {
        accept_clients();
      } else if (tag == TAG_SIGNAL) {
        signalfd_siginfo si;
        bool reload = false;
        while (read(signal_fd_, &si, sizeof si) == static_cast<ssize_t>(sizeof si)) {
          if (si.ssi_signo == SIGHUP)
            reload = true;
          else
            stop = true;
        }
        if (reload && !stop) load_acl();
      } else if (client* c = find_client(static_cast<uint32_t>(tag)); c && !c->dead) {
        on_client_event(*c, events[i].events);
      }
      reap();
    }
    std::vector<uint32_t> ready;
    ready.swap(ready_);
    for (uint32_t id : ready) {
      if (client* c = find_client(id); c && !c->dead) {
        handle_input(*c);
        if (!c->dead) update_interest(*c);
      }
      reap();
    }
  }
  unlink(socket_path_.c_str());
  return 0;
}

client* server::find_client(uint32_t id) {
  auto it = clients_.find(id);
  return it == clients_.end() ? nullptr : it->second.get();
}

void server::accept_clients() {
  for (int i = 0; i < ACCEPTS_PER_WAKEUP; i++) {
    int fd = accept4(listen_fd_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd >= 0) {
      add_client(fd);
      continue;
    }
    if (errno == EINTR || errno == ECONNABORTED) continue;
    if ((errno == EMFILE || errno == ENFILE) && spare_fd_ >= 0) {
      // Out of descriptors: take the waiting client and shut it at once
      // rather than have the listening socket wake us forever.
      fprintf(stderr, "ubusd: out of file descriptors, refusing a client\n");
      close(spare_fd_);
      fd = accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd >= 0) close(fd);
      spare_fd_ = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    }
    return;
  }
}

void server::add_client(int fd) {
  ucred cred{};
  socklen_t cred_len = sizeof cred;
  if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &cred_len) < 0) {
    close(fd);
    return;
  }
  // Bounds first: they need no lookup, and an over-bound connection costs
  // no more than its accept.
  if (cred.uid != 0) {
    if (nonroot_clients_ >= nonroot_fd_cap_) {
      close(fd);
      note_refusal(cred.uid, nullptr, bound_kind::CONNECTIONS,
                   "connection closed: the descriptors left are kept for root");
      return;
    }
    if (!ledger_.open_connection(cred.uid)) {
      close(fd);
      note_refusal(cred.uid, nullptr, bound_kind::CONNECTIONS, "connection closed");
      return;
    }
  }
  // Calls carry the caller's user and group names; a caller without them is
  // not let in.
  errno = 0;
  const passwd* pw = getpwuid(cred.uid);
  int pw_err = errno;
  std::string user = pw ? pw->pw_name : "";
  errno = 0;
  const group* gr = pw ? getgrgid(cred.gid) : nullptr;
  int gr_err = errno;
  std::string group_name = gr ? gr->gr_name : "";
  if (!pw || !gr) {
    int err = pw ? gr_err : pw_err;
    if (no_entry(err))
      fprintf(stderr, "ubusd: no %s entry for uid %u gid %u, connection refused\n", pw ? "group" : "user",
              static_cast<unsigned>(cred.uid), static_cast<unsigned>(cred.gid));
    else
      fprintf(stderr, "ubusd: cannot look up the %s of uid %u gid %u: %s, connection refused\n",
              pw ? "group" : "user", static_cast<unsigned>(cred.uid), static_cast<unsigned>(cred.gid),
              strerror(err));
    ledger_.close_connection(cred.uid);
    close(fd);
    return;
  }
  if (cred.uid != 0) nonroot_clients_++;

  auto c = std::make_unique<client>();
  c->fd = fd;
  c->uid = cred.uid;
  c->gid = cred.gid;
  c->user = std::move(user);
  c->group = std::move(group_name);
  c->gids = peer_groups(fd, cred.pid, cred.gid);
  if (c->uid != 0) c->acl = acl_files_for(acl_files_, {c->uid, c->gids});
  c->id = random_id([this](uint32_t v) { return clients_.count(v) != 0; });
  c->events = EPOLLIN | EPOLLRDHUP;
  epoll_event ev{};
  ev.events = c->events;
  ev.data.u64 = c->id;
  if (epoll_ctl(epoll_fd_, EPOLL_CTL_ADD, fd, &ev) < 0) {
    perror("ubusd: epoll_ctl");
    if (c->uid != 0) nonroot_clients_--;
    ledger_.close_connection(c->uid);
    close(fd);
    return;
  }
  client& ref = *c;
  clients_.emplace(c->id, std::move(c));
  frame_builder hello(MSG_HELLO, 0, ref.id);
  send(ref, hello.finish(), delivery::REPLY);
}

void server::on_client_event(client& c, uint32_t events) {
  if (events & EPOLLOUT) flush(c);
  if (c.dead) return;
  if (events & (EPOLLIN | EPOLLRDHUP | EPOLLHUP | EPOLLERR)) {
    if (c.events & EPOLLIN) {
      read_some(c);
    } else if (events & (EPOLLHUP | EPOLLERR)) {
      drop(c);  // gone while we were not reading it: nothing to deliver
      return;
    }
  }
  handle_input(c);
  if (c.eof) drop(c);
  if (!c.dead) update_interest(c);
}

void server::read_some(client& c) {
  size_t had = c.in.size();
  c.in.resize(had + READ_CHUNK);
  ssize_t n;
  do {
    n = recv(c.fd, c.in.data() + had, READ_CHUNK, 0);
  } while (n < 0 && errno == EINTR);
  c.in.resize(had + (n > 0 ? static_cast<size_t>(n) : 0));
  if (n == 0) {
    c.eof = true;
  } else if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) {
    drop(c);
  }
}

void server::handle_input(client& c) {
  size_t pos = 0;
  // Stops while the client is behind on its replies: it is not served more
  // until it reads, which bounds what it can make us hold for it.
  while (!c.dead && c.reply_bytes < OUT_QUEUE_CAP) {
    size_t avail = c.in.size() - pos;
    if (avail < FRAME_PREFIX_LEN) break;
    const uint8_t* frame = c.in.data() + pos;
    uint32_t body_len = frame_body_len(frame);
    if (!body_len_acceptable(body_len)) {
      fprintf(stderr, "ubusd: client %08x sent a message of invalid length %u, disconnected\n", c.id,
              body_len);
      drop(c);
      break;
    }
    if (avail < HEADER_LEN + body_len) break;
    handle_message(*this, c, frame, HEADER_LEN + body_len);
    pos += HEADER_LEN + body_len;
  }
  if (pos) c.in.erase(c.in.begin(), c.in.begin() + static_cast<ptrdiff_t>(pos));
  // An idle client holds no buffer: with many connections, a read chunk
  // each would add up.
  if (c.in.empty()) std::vector<uint8_t>().swap(c.in);
}

void server::send(client& c, std::vector<uint8_t> frame, delivery d) {
  if (c.dead) return;
  // Monitors see what is queued, even what is then dropped.
  monitors_.capture(*this, c.id, frame.data(), frame.size(), true);
  if (d == delivery::FORWARD && c.out_bytes >= OUT_QUEUE_CAP) {
    if (!c.overflow_noted) {
      fprintf(stderr, "ubusd: client %08x is not reading, dropping messages to it\n", c.id);
      c.overflow_noted = true;
    }
    return;
  }
  c.out_bytes += frame.size();
  if (d == delivery::REPLY) c.reply_bytes += frame.size();
  c.out.push_back({std::move(frame), d == delivery::REPLY});
  flush(c);
  if (!c.dead) update_interest(c);
}

void server::flush(client& c) {
  while (!c.out.empty()) {
    iovec iov[MAX_IOV];
    int n_iov = 0;
    for (auto it = c.out.begin(); it != c.out.end() && n_iov < MAX_IOV; ++it, ++n_iov) {
      size_t skip = n_iov == 0 ? c.out_off : 0;
      iov[n_iov].iov_base = it->bytes.data() + skip;
      iov[n_iov].iov_len = it->bytes.size() - skip;
    }
    msghdr msg{};
    msg.msg_iov = iov;
    msg.msg_iovlen = static_cast<size_t>(n_iov);
    ssize_t n = sendmsg(c.fd, &msg, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK) drop(c);
      return;
    }
    size_t left = static_cast<size_t>(n);
    c.out_bytes -= left;
    while (left > 0) {
      size_t rest = c.out.front().bytes.size() - c.out_off;
      size_t done = left < rest ? left : rest;
      if (c.out.front().reply) c.reply_bytes -= done;
      if (left < rest) {
        c.out_off += left;
        break;
      }
      left -= rest;
      c.out.pop_front();
      c.out_off = 0;
    }
  }
  if (c.out_bytes < OUT_QUEUE_CAP) c.overflow_noted = false;
}

void server::free_object(uint32_t id) {
  const bus_object* o = registry_.find_object(id);
  if (!o) return;
  bool has_path = o->has_path;
  std::string path = o->path;
  subscriptions_object_gone(*this, id);
  events_.remove_object(id);
  registry_.remove_object(id);
  if (has_path) announce_object(*this, false, id, path);
}

void server::update_interest(client& c) {
  uint32_t want = 0;
  if (c.reply_bytes < OUT_QUEUE_CAP) want |= EPOLLIN | EPOLLRDHUP;
  if (!c.out.empty()) want |= EPOLLOUT;
  if (want == c.events) return;
  epoll_event ev{};
  ev.events = want;
  ev.data.u64 = c.id;
  // Requests left waiting while the client was behind raise no new event.
  if ((want & EPOLLIN) && !(c.events & EPOLLIN) && c.in.size() >= FRAME_PREFIX_LEN) ready_.push_back(c.id);
  if (epoll_ctl(epoll_fd_, EPOLL_CTL_MOD, c.fd, &ev) == 0) c.events = want;
}

void server::drop(client& c) {
  if (c.dead) return;
  c.dead = true;
  c.out.clear();
  c.out_bytes = 0;
  c.reply_bytes = 0;
  doomed_.push_back(c.id);
}

void server::reap() {
  // Freeing a client's objects tells others, and a send that fails drops
  // its client too: those are reaped in the next round.
  while (!doomed_.empty()) {
    std::vector<uint32_t> batch;
    batch.swap(doomed_);
    for (uint32_t id : batch) {
      auto it = clients_.find(id);
      if (it == clients_.end()) continue;
      client& c = *it->second;
      monitors_.remove(c.id);
      for (uint32_t obj : c.objects) free_object(obj);
      for (uint32_t type : c.types) registry_.unref_type(type);
      epoll_ctl(epoll_fd_, EPOLL_CTL_DEL, c.fd, nullptr);
      close(c.fd);
      if (c.uid != 0) nonroot_clients_--;
      ledger_.close_connection(c.uid);
      clients_.erase(it);
    }
  }
}

}  // namespace ubusd
