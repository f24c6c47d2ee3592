// Socket, framing and deadlines of a VICI connection.
#include "vici_connection.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace {

// First size of the receive buffer. Doubling from here reaches 524288, four bytes short of the
// largest packet with its prefix, which is why reserve clamps the next step.
constexpr size_t IN_INITIAL = 4096;

// When a turn's budget is spent the rest waits this long, with the socket
// out of the loop meanwhile. Not 0: calls that reach the bus library while
// an event is being sent run from a timer of its own, set 1 ms (the
// router's library: 0 ms) ahead at every send; waiting longer than that
// lets them run first, however long the flood lasts.
constexpr int RESUME_DELAY_MS = 1;

void closed(vici_connection *c, int error) {
  vici_connection_close(c);
  if (c->on_closed) c->on_closed(c, error);
}

bool flush_out(vici_connection *c) {
  while (c->out_len) {
    ssize_t n = send(c->fd.fd, c->out, c->out_len, MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) break;
      return false;
    }
    memmove(c->out, c->out + n, c->out_len - static_cast<size_t>(n));
    c->out_len -= static_cast<size_t>(n);
  }
  uloop_fd_add(&c->fd, ULOOP_READ | (c->out_len ? ULOOP_WRITE : 0));
  return true;
}

// Grows the one receive buffer to hold NEED bytes (a packet and its prefix).
bool reserve(vici_connection *c, size_t need) {
  if (need <= c->in_cap) return true;
  size_t cap = c->in_cap ? c->in_cap : IN_INITIAL;
  while (cap < need) cap *= 2;
  if (cap > VICI_PACKET_MAX + VICI_PREFIX_SIZE) cap = VICI_PACKET_MAX + VICI_PREFIX_SIZE;
  void *grown = realloc(c->in, cap);
  if (!grown) return false;
  c->in = static_cast<uint8_t *>(grown);
  c->in_cap = cap;
  return true;
}

// Hands over the whole packets in the buffer while this turn's budget
// lasts; false once the connection is closed (by a bad packet or by the
// owner). Packets left over, and the socket, go on from a timer.
bool dispatch(vici_connection *c) {
  size_t start = 0;
  bool open = true;
  while (c->budget > 0) {
    size_t body;
    int r = vici_frame_complete(c->in + start, c->in_len - start, &body);
    if (r < 0) {
      closed(c, EMSGSIZE);
      return false;
    }
    if (r == 0) break;
    vici_packet packet;
    if (vici_packet_parse(c->in + start + VICI_PREFIX_SIZE, body, &packet) < 0) {
      closed(c, EBADMSG);
      return false;
    }
    start += VICI_PREFIX_SIZE + body;
    --c->budget;
    c->on_packet(c, &packet);
    if (!c->open) {
      open = false;
      break;
    }
  }
  if (!open) return false;
  memmove(c->in, c->in + start, c->in_len - start);
  c->in_len -= start;
  if (c->budget == 0) {
    if (c->out_len)
      uloop_fd_add(&c->fd, ULOOP_WRITE);
    else
      uloop_fd_delete(&c->fd);
    uloop_timeout_set(&c->resume, RESUME_DELAY_MS);
  }
  return true;
}

// Reads while this turn's budget lasts; false once the connection is closed.
bool receive(vici_connection *c) {
  size_t taken = 0;
  while (c->budget > 0 && taken < VICI_BYTES_PER_TURN) {
    // Room for the whole current packet once its prefix is in, else a chunk.
    size_t body = 0;
    size_t need = c->in_len + 512;
    if (vici_frame_complete(c->in, c->in_len, &body) < 0) {
      closed(c, EMSGSIZE);
      return false;
    }
    if (c->in_len >= VICI_PREFIX_SIZE && VICI_PREFIX_SIZE + body > need) need = VICI_PREFIX_SIZE + body;
    if (need > VICI_PACKET_MAX + VICI_PREFIX_SIZE) need = VICI_PACKET_MAX + VICI_PREFIX_SIZE;
    if (!reserve(c, need)) {
      closed(c, ENOMEM);
      return false;
    }
    size_t room = c->in_cap - c->in_len;
    if (room > VICI_BYTES_PER_TURN - taken) room = VICI_BYTES_PER_TURN - taken;
    ssize_t n = recv(c->fd.fd, c->in + c->in_len, room, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK) {
        closed(c, errno);
        return false;
      }
      if (c->fd.error) {
        closed(c, ECONNRESET);  // the loop has already dropped the descriptor
        return false;
      }
      return true;
    }
    if (n == 0) {
      closed(c, 0);
      return false;
    }
    c->in_len += static_cast<size_t>(n);
    taken += static_cast<size_t>(n);
    if (!dispatch(c)) return false;
  }
  return true;
}

void on_ready(struct uloop_fd *fd, unsigned int events) {
  vici_connection *c =
      reinterpret_cast<vici_connection *>(reinterpret_cast<char *>(fd) - offsetof(vici_connection, fd));
  if ((events & ULOOP_WRITE) && !flush_out(c)) {
    closed(c, errno);
    return;
  }
  // While packets wait for the next turn, the socket waits with them.
  if (!(events & ULOOP_READ) || c->resume.pending) return;
  c->budget = VICI_PACKETS_PER_TURN;
  receive(c);
}

// The next turn: first the packets left over, then the socket again.
void on_resume(struct uloop_timeout *t) {
  vici_connection *c =
      reinterpret_cast<vici_connection *>(reinterpret_cast<char *>(t) - offsetof(vici_connection, resume));
  uloop_fd_add(&c->fd, ULOOP_READ | (c->out_len ? ULOOP_WRITE : 0));
  c->budget = VICI_PACKETS_PER_TURN;
  if (dispatch(c)) receive(c);
}

void on_deadline(struct uloop_timeout *t) {
  vici_connection *c =
      reinterpret_cast<vici_connection *>(reinterpret_cast<char *>(t) - offsetof(vici_connection, deadline));
  closed(c, ETIMEDOUT);
}

}  // namespace

int vici_connection_open(vici_connection *c, const char *path) {
  c->fd = {};
  c->deadline = {};
  c->deadline.cb = on_deadline;
  c->resume = {};
  c->resume.cb = on_resume;
  c->in = nullptr;
  c->in_cap = c->in_len = c->out_len = 0;
  c->open = false;
  struct sockaddr_un address = {};
  address.sun_family = AF_UNIX;
  if (strlen(path) >= sizeof address.sun_path) {
    errno = ENAMETOOLONG;
    return -1;
  }
  strcpy(address.sun_path, path);
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  // A Unix socket connects or fails at once. EAGAIN (charon's backlog of
  // three is full) leaves the socket unconnected: a failure like the others.
  if (connect(fd, reinterpret_cast<struct sockaddr *>(&address), sizeof address) < 0 && errno != EINPROGRESS) {
    int error = errno;
    close(fd);
    errno = error;
    return -1;
  }
  c->fd.fd = fd;
  c->fd.cb = on_ready;
  c->open = true;
  uloop_fd_add(&c->fd, ULOOP_READ | ULOOP_WRITE);
  return 0;
}

int vici_connection_send(vici_connection *c, const uint8_t *packet, size_t len) {
  if (len > sizeof c->out - c->out_len) {
    errno = EMSGSIZE;
    return -1;
  }
  memcpy(c->out + c->out_len, packet, len);
  c->out_len += len;
  uloop_fd_add(&c->fd, ULOOP_READ | ULOOP_WRITE);
  return 0;
}

void vici_connection_set_deadline(vici_connection *c, int ms) { uloop_timeout_set(&c->deadline, ms); }

void vici_connection_clear_deadline(vici_connection *c) { uloop_timeout_cancel(&c->deadline); }

void vici_connection_close(vici_connection *c) {
  uloop_timeout_cancel(&c->deadline);
  uloop_timeout_cancel(&c->resume);
  if (c->open) {
    uloop_fd_delete(&c->fd);
    close(c->fd.fd);
    c->open = false;
  }
  free(c->in);
  c->in = nullptr;
  c->in_cap = c->in_len = c->out_len = 0;
}
