// The bus daemon's frame decoder and message handling, driven in-process:
// three fake clients (two as root, one unprivileged) on socket pairs send
// the input's bytes, and the server's own event-loop steps read, decode and
// answer them. The unprivileged client has an ACL file (UNPRIVILEGED_ACL):
// it may call some methods, list what it may call and publish some paths.
//
// Input: records of one control byte, then (unless the byte hangs up or
// stalls) a 16-bit big-endian length and that many bytes (a short last
// record takes what is left). Control byte: bits 0-1 pick the client (3
// counts as 0); bit 6 set hangs that client up instead of sending; bit 5 set
// (without bit 6) makes the harness stop or start again reading what the bus
// sends that client, so that its queue fills and listings wait for it. The
// bytes are written to the client's socket as they are: one record may hold
// several frames, or part of one.
//
// Ids are normally random; here they are handed out in order from 1024
// (getrandom is wrapped at link time), so inputs can name them: clients
// 0x400, 0x401, 0x402, then types and objects in the order created.
//
// Checked besides the sanitizers: every frame the server sends is well
// formed (HELLO first; STATUS frames carry a status; INVOKEs carry object
// and method, and user and group unless they deliver an event; NOTIFY and
// UNSUBSCRIBE name their objects; MONITOR copies hold a whole frame's
// fields), the server settles after each record (answers that go on over
// several turns included), no client's queue holds more than its cap and
// two messages, the unprivileged user holds no more than its bound and what
// its clients' queues may hold past it, and once every client has gone no
// object or type is left and the unprivileged user holds nothing. That
// user's bounds are small (kUnprivilegedBounds) so that inputs reach them
// (the partial message that would pass them, the listing it would have to
// wait for).
#include <fcntl.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "server.h"
#include "wire.h"

extern "C" ssize_t __real_getrandom(void *buf, size_t len, unsigned int flags);

namespace {

bool fake_ids = false;
uint32_t next_id = 0;
// FUZZ_UBUSD_TRACE=1: print every frame the bus sends (to follow one input).
bool trace = false;
// The bus reports dropped clients on stderr: while an input runs, stderr is
// /dev/null (unless tracing) and the harness reports on the real one.
FILE *real_stderr = nullptr;
FILE *devnull = nullptr;

}  // namespace

// Only while an input runs; libFuzzer and the sanitizers get real ones.
extern "C" ssize_t __wrap_getrandom(void *buf, size_t len, unsigned int flags) {
  if (!fake_ids || len != sizeof(uint32_t)) return __real_getrandom(buf, len, flags);
  uint32_t v = next_id++;
  memcpy(buf, &v, sizeof v);
  return static_cast<ssize_t>(sizeof v);
}

namespace {

constexpr int kClients = 3;
constexpr uid_t kUnprivileged = 65534;
// Names seed objects ("test" with "echo", "split") so that inputs reach the
// filtered LOOKUP and the allowed call early.
constexpr const char *UNPRIVILEGED_ACL =
    R"({"user": "nobody", "access": {"test": {"methods": ["echo"]}, "split*": {"methods": ["*"]}},
        "publish": ["mine", "mine.*"], "listen": ["ev.*", "ubus.object.add"], "send": ["ev*"],
        "subscribe": ["test"]})";
constexpr int kMaxPasses = 100000;
constexpr ubusd::user_bounds kUnprivilegedBounds{4, 16384};

void check(bool ok, const char *what) {
  if (!ok) {
    fprintf(real_stderr, "fuzz_ubusd: %s\n", what);
    abort();
  }
}

// The harness's end of one client's connection and what arrived on it.
struct peer {
  int fd = -1;
  uint32_t id = 0;
  std::vector<uint8_t> in;
  bool hello_seen = false;
  bool stalled = false;  // the harness does not read it
};

// What a client could rely on in each frame from the bus.
void check_frame(peer &p, const uint8_t *frame, size_t len) {
  using namespace ubusd;
  msg_header h = read_header(frame);
  if (trace) fprintf(real_stderr, "to %08x: type %u seq %u peer %08x len %zu\n", p.id, h.type, h.seq, h.peer, len);
  if (!p.hello_seen) {
    check(h.type == MSG_HELLO && h.peer == p.id && len == FRAME_PREFIX_LEN, "first frame is no HELLO");
    p.hello_seen = true;
    return;
  }
  attr_table tb = parse_body(frame, len);
  switch (h.type) {
    case MSG_STATUS:
      check(static_cast<bool>(tb[ATTR_STATUS]), "STATUS without a status");
      break;
    case MSG_DATA:
      break;
    case MSG_INVOKE:
      check(tb[ATTR_OBJID] && tb[ATTR_METHOD], "INVOKE lacks object or method");
      // Calls and notifications name the caller; events (peer 0) do not.
      check(h.peer == 0 || (tb[ATTR_USER] && tb[ATTR_GROUP]), "forwarded INVOKE lacks user or group");
      break;
    case MSG_NOTIFY:
      check(tb[ATTR_OBJID] && tb[ATTR_ACTIVE] && h.peer == 0, "NOTIFY to an owner lacks object or state");
      break;
    case MSG_UNSUBSCRIBE:
      check(tb[ATTR_OBJID] && tb[ATTR_TARGET] && h.peer == 0, "UNSUBSCRIBE lacks subscriber or target");
      break;
    case MSG_MONITOR: {
      // Own attribute ids: client, peer, seq, type as u32, send as u8, data.
      int seen = 0;
      for_each_attr(frame + FRAME_PREFIX_LEN, len - FRAME_PREFIX_LEN, [&](attr a) {
        if (a.id() <= 5) seen |= 1 << a.id();
        return true;
      });
      check(seen == 0x3f, "MONITOR copy lacks a field");
      break;
    }
    default:
      check(false, "frame of a type the bus never sends");
  }
}

// Reads what the bus sent to p and checks each complete frame.
void drain(peer &p) {
  if (p.fd < 0 || p.stalled) return;
  uint8_t chunk[65536];
  for (;;) {
    ssize_t n = recv(p.fd, chunk, sizeof chunk, MSG_DONTWAIT);
    if (n <= 0) break;
    p.in.insert(p.in.end(), chunk, chunk + n);
  }
  size_t pos = 0;
  while (p.in.size() - pos >= ubusd::FRAME_PREFIX_LEN) {
    const uint8_t *frame = p.in.data() + pos;
    uint32_t body = ubusd::frame_body_len(frame);
    check(ubusd::body_len_acceptable(body), "bus sent a frame of invalid length");
    if (p.in.size() - pos < ubusd::HEADER_LEN + body) break;
    check_frame(p, frame, ubusd::HEADER_LEN + body);
    pos += ubusd::HEADER_LEN + body;
  }
  p.in.erase(p.in.begin(), p.in.begin() + static_cast<ptrdiff_t>(pos));
}

}  // namespace

namespace ubusd {

// Runs the server's event-loop steps without its listening socket and
// signals: clients come from socket pairs, and each pass handles what
// epoll reports at once, exactly as server::run does.
class in_process_driver {
 public:
  explicit in_process_driver(server &s) : s_(s) {
    s_.epoll_fd_ = epoll_create1(EPOLL_CLOEXEC);
    check(s_.epoll_fd_ >= 0, "epoll_create1 failed");
    acl_file f;
    check(parse_acl(UNPRIVILEGED_ACL, &f) == acl_parse_result::OK, "the harness's ACL file does not parse");
    f.resolved = kUnprivileged;  // no user database lookups while fuzzing
    s_.acl_files_.push_back(std::move(f));
    s_.set_user_bounds(kUnprivilegedBounds);
    s_.nonroot_fd_cap_ = 1024;  // open() is not called
  }

  // Connects a client; returns the harness's end, with the client's id.
  peer connect(uid_t uid) {
    int fds[2];
    check(socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, fds) == 0, "socketpair failed");
    size_t before = s_.clients_.size();
    s_.add_client(fds[0]);
    check(s_.clients_.size() == before + 1, "client not accepted");
    peer p;
    p.fd = fds[1];
    for (auto &[id, c] : s_.clients_)
      if (c->fd == fds[0]) {
        p.id = id;
        // Counted as the user it stands for, not as the harness's own.
        if (c->uid != 0) {
          s_.nonroot_clients_--;
          s_.ledger_.close_connection(c->uid);
        }
        c->uid = uid;
        if (uid != 0) {
          check(s_.ledger_.open_connection(uid), "unprivileged client over its bound at start");
          s_.nonroot_clients_++;
          c->acl = acl_files_for(s_.acl_files_, {uid, {uid}});
        }
      }
    return p;
  }

  // One turn of the event loop, as server::run makes them; false when
  // nothing was left to do.
  bool pass() {
    bool busy = false;
    check(s_.turn(0, &busy), "the loop stopped");
    check_bounds();
    return busy;
  }

  // What the bus holds for each client and for the unprivileged user.
  void check_bounds() {
    constexpr size_t frame_max = HEADER_LEN + MAX_MSGLEN;
    size_t past_bound = 0;
    for (auto &[id, c] : s_.clients_) {
      if (c->dead) continue;
      check(c->out_bytes <= OUT_QUEUE_CAP + 2 * frame_max, "a client's queue holds more than its cap");
      check(c->out_charged == c->out_bytes + c->out.size() * QUEUED_FRAME_COST,
            "a queue is charged other than it holds");
      if (c->uid == kUnprivileged) past_bound += c->out_bytes + c->in.capacity();
    }
    check(s_.ledger_.usage(kUnprivileged).bytes <= kUnprivilegedBounds.bytes + past_bound + frame_max,
          "the unprivileged user holds more than its bound allows");
  }

  bool connected(uint32_t id) { return s_.find_client(id) != nullptr; }
  size_t clients() const { return s_.clients_.size(); }

 private:
  server &s_;
};

}  // namespace ubusd

namespace {

// Passes until the bus has nothing left to do, taking its output meanwhile.
void settle(ubusd::in_process_driver &d, peer *peers) {
  for (int passes = 0;; passes++) {
    check(passes < kMaxPasses, "the bus does not settle");
    bool busy = d.pass();
    for (int k = 0; k < kClients; k++) drain(peers[k]);
    if (!busy) return;
  }
}

void hang_up(peer &p) {
  if (p.fd >= 0) close(p.fd);
  p.fd = -1;
}

}  // namespace

// The bus reads in 64 KiB steps: with ASan's default 256 MiB quarantine every
// read lands on fresh pages and page faults halve the speed. 16 MiB still
// holds far more than one input frees.
extern "C" const char *__asan_default_options() { return "quarantine_size_mb=16"; }

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  trace = getenv("FUZZ_UBUSD_TRACE") != nullptr;
  real_stderr = stderr;
  devnull = fopen("/dev/null", "w");
  if (!devnull) abort();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  fake_ids = true;
  next_id = ubusd::FIRST_DYNAMIC_ID;
  if (!trace) stderr = devnull;
  {
    ubusd::server s;
    ubusd::in_process_driver d(s);
    peer peers[kClients];
    for (int k = 0; k < kClients; k++) peers[k] = d.connect(k == 2 ? kUnprivileged : 0);
    settle(d, peers);

    size_t pos = 0;
    while (pos < size) {
      const uint8_t control = data[pos++];
      peer &p = peers[(control & 3) % kClients];
      if (control & 0x40) {
        hang_up(p);
      } else if (control & 0x20) {
        p.stalled = !p.stalled;
      } else {
        size_t len = size - pos;
        if (len >= 2) {
          len = std::min<size_t>(static_cast<size_t>(data[pos] << 8 | data[pos + 1]), len - 2);
          pos += 2;
        }
        // A client the bus dropped, or one that hung up, sends nothing more.
        if (p.fd >= 0 && len > 0) {
          ssize_t n = send(p.fd, data + pos, len, MSG_DONTWAIT | MSG_NOSIGNAL);
          check(n >= 0 || errno == EPIPE || errno == ECONNRESET || errno == EAGAIN, "send failed");
        }
        pos += len;
      }
      settle(d, peers);
    }

    for (int k = 0; k < kClients; k++) {
      peers[k].stalled = false;
      hang_up(peers[k]);
    }
    settle(d, peers);
    check(d.clients() == 0, "a client outlived its connection");
    check(s.objects().object_count() == 0, "objects left after every client went");
    check(s.objects().type_count() == 0, "types left after every client went");
    ubusd::user_usage left = s.ledger().usage(kUnprivileged);
    check(left.connections == 0 && left.bytes == 0, "the unprivileged user still holds something");
  }
  fake_ids = false;
  stderr = real_stderr;
  return 0;
}
