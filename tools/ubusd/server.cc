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

constexpr const char *SOCKET_DIR = "/var/run/ubus";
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
std::string escaped(const std::string &s) {
  std::string out(LOG_ESCAPE_MAX(s.size()), '\0');
  out.resize(log_escape(s.data(), s.size(), out.data(), out.size()));
  return out;
}

// A user's name, or its number when it has none or the lookup fails.
std::string user_name_of(uid_t uid) {
  const passwd *pw = getpwuid(uid);
  return pw ? escaped(pw->pw_name) : std::to_string(uid);
}

// Whether a failed getpwuid()/getgrgid() only found no entry (the C library
// leaves errno 0 or sets one of these) rather than failing to look.
bool no_entry(int err) { return err == 0 || err == ENOENT || err == ESRCH || err == EBADF || err == EPERM; }

}  // namespace

server::~server() {
  for (auto &[id, c] : clients_) close(c->fd);
  if (listen_fd_ >= 0) close(listen_fd_);
  if (epoll_fd_ >= 0) close(epoll_fd_);
  if (signal_fd_ >= 0) close(signal_fd_);
  if (spare_fd_ >= 0) close(spare_fd_);
}

bool server::open(const std::string &socket_path) {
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
  int rc = bind(listen_fd_, reinterpret_cast<sockaddr *>(&addr), sizeof addr);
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

void server::note_refusal(uid_t uid, const std::string *user, bound_kind kind, const char *what) {
  unsigned suppressed = 0;
  if (!ledger_.may_log(uid, kind, time(nullptr), &suppressed)) return;
  std::string name = user ? escaped(*user) : user_name_of(uid);
  user_usage use = ledger_.usage(uid);
  const user_bounds &b = ledger_.bounds();
  char more[64] = "";
  if (suppressed) snprintf(more, sizeof more, " (%u more since the last line)", suppressed);
  if (kind == bound_kind::CONNECTIONS)
    fprintf(stderr, "ubusd: user %s (uid %u) has %zu of %zu connections, %s%s\n", name.c_str(),
            static_cast<unsigned>(uid), use.connections, b.connections, what, more);
  else
    fprintf(stderr, "ubusd: user %s (uid %u) holds %zu of %zu bytes, %s%s\n", name.c_str(), static_cast<unsigned>(uid),
            use.bytes, b.bytes, what, more);
}

void server::load_acl() {
  if (acl_dir_.empty()) return;
  std::vector<std::string> notes;
  size_t found = 0;
  acl_files_ = load_acl_dir(acl_dir_, &notes, &found);
  for (const std::string &n : notes) fprintf(stderr, "ubusd: %s\n", n.c_str());
  fprintf(stderr, "ubusd: %zu ACL file%s in use from %s\n", acl_files_.size(), acl_files_.size() == 1 ? "" : "s",
          acl_dir_.c_str());
  // Files that went away stop counting for clients already connected too.
  for (auto &[id, c] : clients_)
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
  bool busy = false;
  while (turn(work_waiting() ? 0 : -1, &busy)) {}
  unlink(socket_path_.c_str());
  return 0;
}

bool server::work_waiting() const {
  if (!ready_.empty()) return true;
  for (uint32_t id : answering_) {
    auto it = clients_.find(id);
    if (it != clients_.end() && answer_runnable(*it->second)) return true;
  }
  return false;
}

bool server::turn(int timeout_ms, bool *busy) {
  epoll_event events[64];
  int n = epoll_wait(epoll_fd_, events, 64, timeout_ms);
  if (n < 0) {
    if (errno == EINTR) return true;
    perror("ubusd: epoll_wait");
    return false;
  }
  // Each turn every user may do its share of work again.
  work_done_.clear();
  bool stop = false;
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
    } else if (client *c = find_client(static_cast<uint32_t>(tag)); c && !c->dead) {
      on_client_event(*c, events[i].events);
    }
    reap();
  }
  continue_answers();
  reap();
  std::vector<uint32_t> ready;
  ready.swap(ready_);
  for (uint32_t id : ready) {
    if (client *c = find_client(id); c && !c->dead) {
      c->in_ready = false;
      handle_input(*c);
    }
    reap();
  }
  flush_all();
  reap();
  *busy = n > 0 || !ready.empty() || work_waiting();
  return !stop;
}

void server::act_as(uid_t uid) { acting_ = &work_done_[uid]; }

bool server::user_has_work_left(uid_t uid) {
  auto it = work_done_.find(uid);
  return it == work_done_.end() || it->second < WORK_PER_TURN;
}

client *server::find_client(uint32_t id) {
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
  const passwd *pw = getpwuid(cred.uid);
  int pw_err = errno;
  std::string user = pw ? pw->pw_name : "";
  errno = 0;
  const group *gr = pw ? getgrgid(cred.gid) : nullptr;
  int gr_err = errno;
  std::string group_name = gr ? gr->gr_name : "";
  if (!pw || !gr) {
    int err = pw ? gr_err : pw_err;
    if (no_entry(err))
      fprintf(stderr, "ubusd: no %s entry for uid %u gid %u, connection refused\n", pw ? "group" : "user",
              static_cast<unsigned>(cred.uid), static_cast<unsigned>(cred.gid));
    else
      fprintf(stderr, "ubusd: cannot look up the %s of uid %u gid %u: %s, connection refused\n", pw ? "group" : "user",
              static_cast<unsigned>(cred.uid), static_cast<unsigned>(cred.gid), strerror(err));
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
  client &ref = *c;
  clients_.emplace(c->id, std::move(c));
  frame_builder hello(MSG_HELLO, 0, ref.id);
  send(ref, hello.finish(), delivery::REPLY);
}

void server::on_client_event(client &c, uint32_t events) {
  if (events & EPOLLOUT) flush(c);
  if (c.dead) return;
  if (events & (EPOLLIN | EPOLLRDHUP | EPOLLHUP | EPOLLERR)) {
    // A user that has had its share this turn is read in a later one: the
    // event comes again.
    if (!user_has_work_left(c.uid)) return;
    if (c.events & EPOLLIN) {
      read_some(c);
    } else if (events & (EPOLLHUP | EPOLLERR)) {
      drop(c);  // gone while we were not reading it: nothing to deliver
      return;
    }
  }
  handle_input(c);
}

void server::read_some(client &c) {
  if (c.eof) return;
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

void server::handle_input(client &c) {
  size_t pos = 0;
  act_as(c.uid);
  // Stops while the client may not be served (may_serve) and when its user
  // has had its share of this turn.
  while (!c.dead && may_serve(c)) {
    size_t avail = c.in.size() - pos;
    if (avail < FRAME_PREFIX_LEN) break;
    const uint8_t *frame = c.in.data() + pos;
    uint32_t body_len = frame_body_len(frame);
    if (!body_len_acceptable(body_len)) {
      fprintf(stderr, "ubusd: client %08x sent a message of invalid length %u, disconnected\n", c.id, body_len);
      drop(c);
      break;
    }
    if (avail < HEADER_LEN + body_len) break;
    if (!work_left()) {
      if (!c.in_ready) {
        c.in_ready = true;
        ready_.push_back(c.id);
      }
      break;
    }
    spend(1);
    handle_message(*this, c, frame, HEADER_LEN + body_len);
    pos += HEADER_LEN + body_len;
  }
  acting_ = nullptr;
  if (c.dead) return;
  if (pos) c.in.erase(c.in.begin(), c.in.begin() + static_cast<ptrdiff_t>(pos));
  // An idle client holds no buffer: with many connections, a read chunk
  // each would add up. A small rest does not keep a large one.
  if (c.in.empty())
    std::vector<uint8_t>().swap(c.in);
  else if (c.in.size() < READ_CHUNK / 16 && c.in.capacity() > READ_CHUNK / 8)
    c.in.shrink_to_fit();
  charge_input(c);
  // A client that hung up is let go once what it sent before is served.
  if (!c.dead && c.eof && !c.in_ready && !c.answer) drop(c);
  if (!c.dead) update_interest(c);
}

// What a client's unhandled input holds counts for its user: the buffer, or
// for a message begun, all of it. A message that would take the user past
// its bound can never be read whole: the connection ends (nothing could
// answer a message that was not read). Whole messages waiting their turn
// are counted even past the bound.
void server::charge_input(client &c) {
  size_t want = c.in.capacity();
  bool partial = false;
  size_t pos = 0;
  while (c.in.size() - pos >= FRAME_PREFIX_LEN) {
    size_t len = HEADER_LEN + frame_body_len(c.in.data() + pos);
    if (c.in.size() - pos < len) {
      partial = true;
      if (pos + len > want) want = pos + len;
      break;
    }
    pos += len;
  }
  if (!partial && c.in.size() > pos) partial = true;  // a header begun
  if (want <= c.in_charged) {
    ledger_.release(c.uid, c.in_charged - want);
    c.in_charged = want;
    return;
  }
  size_t more = want - c.in_charged;
  if (ledger_.charge(c.uid, more)) {
    c.in_charged = want;
  } else if (!partial) {
    ledger_.hold(c.uid, more);
    c.in_charged = want;
  } else {
    note_refusal(c.uid, &c.user, bound_kind::MEMORY,
                 "connection closed: the message it is sending would pass the bound");
    drop(c);
  }
}

bool server::forward_dropped(const client &c, size_t min_len) const {
  return c.out_bytes && c.out_bytes + min_len > OUT_QUEUE_CAP;
}

bool server::room_for_listing(const client &c, size_t len) const {
  if (c.out_bytes && c.out_bytes + len > OUT_QUEUE_CAP) return false;
  return c.uid == 0 || ledger_.usage(c.uid).queued == 0 || ledger_.fits(c.uid, len);
}

void server::send(client &c, std::vector<uint8_t> frame, delivery d) {
  if (c.dead) return;
  spend(1);
  // Monitors see what is queued, even what is then dropped.
  monitors_.capture(*this, c.id, frame.data(), frame.size(), true);
  // Counted with the new message: at most 1 MiB waits, unless one message
  // alone is that long.
  size_t cost = frame.size() + QUEUED_FRAME_COST;
  if (d == delivery::FORWARD &&
      ((c.out_bytes && c.out_bytes + frame.size() > OUT_QUEUE_CAP) || !ledger_.charge_output(c.uid, cost, false))) {
    if (!c.overflow_noted) {
      fprintf(stderr, "ubusd: client %08x is not reading, dropping messages to it\n", c.id);
      c.overflow_noted = true;
    }
    return;
  }
  if (d == delivery::REPLY) ledger_.charge_output(c.uid, cost, true);
  c.out_charged += cost;
  c.out_bytes += frame.size();
  if (d == delivery::REPLY) c.reply_bytes += frame.size();
  c.out.push_back({std::move(frame), d == delivery::REPLY});
  if (c.out_bytes >= FLUSH_AT) {
    flush(c);
    if (!c.dead) update_interest(c);
  } else if (!c.unflushed) {
    c.unflushed = true;
    unflushed_.push_back(c.id);
  }
}

void server::flush_all() {
  std::vector<uint32_t> list;
  list.swap(unflushed_);
  for (uint32_t id : list) {
    client *c = find_client(id);
    if (!c) continue;
    c->unflushed = false;
    if (c->dead) continue;
    flush(*c);
    if (!c->dead) update_interest(*c);
  }
}

void server::flush(client &c) {
  size_t before = c.out_bytes, frames_before = c.out.size();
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
      break;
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
  if (c.dead) return;
  if (c.out_bytes < before) {
    size_t freed = before - c.out_bytes + (frames_before - c.out.size()) * QUEUED_FRAME_COST;
    ledger_.release_output(c.uid, freed);
    c.out_charged -= freed;
  }
  if (c.out_bytes < OUT_QUEUE_CAP) c.overflow_noted = false;
}

void server::begin_answer(client &c, std::unique_ptr<pending_answer> a) {
  c.answer = std::move(a);
  bool done = c.answer->what == pending_answer::kind::LISTING ? continue_listing(*this, c, *c.answer)
                                                              : continue_notify(*this, c, *c.answer);
  if (done || c.dead)
    c.answer.reset();
  else
    answering_.push_back(c.id);
}

bool server::answer_runnable(const client &c) const {
  if (c.dead || !c.answer) return false;
  return c.answer->what != pending_answer::kind::LISTING || c.answer->next_len == 0 ||
         room_for_listing(c, c.answer->next_len);
}

void server::continue_answers() {
  std::vector<uint32_t> list;
  list.swap(answering_);
  for (uint32_t id : list) {
    client *c = find_client(id);
    if (!c || c->dead || !c->answer) continue;
    bool done = false;
    if (user_has_work_left(c->uid) && answer_runnable(*c)) {
      act_as(c->uid);
      done = c->answer->what == pending_answer::kind::LISTING ? continue_listing(*this, *c, *c->answer)
                                                              : continue_notify(*this, *c, *c->answer);
      acting_ = nullptr;
    }
    if (c->dead) continue;
    if (!done) {
      answering_.push_back(id);
      continue;
    }
    c->answer.reset();
    // Requests that waited for the answer are served now.
    if (!c->in_ready && (c->in.size() >= FRAME_PREFIX_LEN || c->eof)) {
      c->in_ready = true;
      ready_.push_back(c->id);
    }
    update_interest(*c);
  }
}

void server::free_object(uint32_t id) {
  const bus_object *o = registry_.find_object(id);
  if (!o) return;
  bool has_path = o->has_path;
  std::string path = o->path;
  subscriptions_object_gone(*this, id);
  events_.remove_object(id);
  registry_.remove_object(id);
  if (has_path) announce_object(*this, false, id, path);
}

// A client is not read or served while it is behind on its replies (it is
// served again once it reads, which bounds what it can make us hold for
// it), while an answer to it is still going on, and while its user is past
// its bound with output waiting for this client: answers are queued past the
// bound, but one request's at a time.
bool server::may_serve(const client &c) const {
  return c.reply_bytes < OUT_QUEUE_CAP && !c.answer && (c.uid == 0 || c.out_bytes == 0 || ledger_.fits(c.uid, 0));
}

void server::update_interest(client &c) {
  if (c.dead) return;
  uint32_t want = 0;
  if (may_serve(c)) want |= EPOLLIN | EPOLLRDHUP;
  if (!c.out.empty()) want |= EPOLLOUT;
  if (want == c.events) return;
  epoll_event ev{};
  ev.events = want;
  ev.data.u64 = c.id;
  // Requests left waiting while the client was behind raise no new event.
  if ((want & EPOLLIN) && !(c.events & EPOLLIN) && c.in.size() >= FRAME_PREFIX_LEN && !c.in_ready) {
    c.in_ready = true;
    ready_.push_back(c.id);
  }
  if (epoll_ctl(epoll_fd_, EPOLL_CTL_MOD, c.fd, &ev) == 0) c.events = want;
}

void server::drop(client &c) {
  if (c.dead) return;
  c.dead = true;
  c.out.clear();
  ledger_.release_output(c.uid, c.out_charged);
  ledger_.release(c.uid, c.in_charged);
  c.out_charged = 0;
  c.in_charged = 0;
  c.out_bytes = 0;
  c.reply_bytes = 0;
  // A pending answer may be the caller's own; it goes with the client.
  doomed_.push_back(c.id);
}

void server::reap() {
  // Freeing a client's objects tells others, and a send that fails drops
  // its client too: those are reaped in the next round. Teardown is not
  // any user's work of the turn: it costs what the client held.
  size_t *was = acting_;
  acting_ = nullptr;
  while (!doomed_.empty()) {
    std::vector<uint32_t> batch;
    batch.swap(doomed_);
    for (uint32_t id : batch) {
      auto it = clients_.find(id);
      if (it == clients_.end()) continue;
      client &c = *it->second;
      monitors_.remove(c.id);
      c.objects.for_each([this](uint32_t obj) { free_object(obj); });
      for (uint32_t type : c.types) registry_.unref_type(type);
      epoll_ctl(epoll_fd_, EPOLL_CTL_DEL, c.fd, nullptr);
      close(c.fd);
      if (c.uid != 0) nonroot_clients_--;
      ledger_.close_connection(c.uid);
      clients_.erase(it);
    }
  }
  acting_ = was;
}

void owned_ids::add(uint32_t id) {
  at_[id] = ids_.size();
  ids_.push_back(id);
}

void owned_ids::remove(uint32_t id) {
  auto it = at_.find(id);
  if (it == at_.end()) return;
  ids_[it->second] = 0;
  at_.erase(it);
  // Holes are squeezed out once they are the most part.
  if (at_.size() * 2 + 16 >= ids_.size()) return;
  size_t kept = 0;
  for (uint32_t v : ids_)
    if (v) {
      ids_[kept] = v;
      at_[v] = kept++;
    }
  ids_.resize(kept);
}

}  // namespace ubusd
