#include "modbus_server.h"

#include <libubus.h>

#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <stdio.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include "address_filter.h"
#include "gpio_link.h"
#include "log_limiter.h"

namespace {

constexpr size_t IN_MAX = 2 * MB_FRAME_MAX;
constexpr size_t OUT_MAX = 4 * MB_FRAME_MAX;
constexpr int ACCEPTS_PER_WAKEUP = 16;

struct connection {
  uloop_fd sock;   // sock.fd < 0: slot free
  unsigned flags;  // what the loop watches for
  uloop_timeout idle;
  gpio_call call;       // the coil write waiting for "gpio set"
  mb_request waiting;   // its request, answered when the call ends
  map_session session;  // this client's holding registers
  uint8_t in[IN_MAX];
  size_t in_len;
  uint8_t out[OUT_MAX];
  size_t out_len, out_off;
  bool eof;  // the client sent its last byte
  char peer[INET6_ADDRSTRLEN];
};

struct server_state {
  const modbus_settings *settings;
  const map_config *map;
  const gpio_state *state;
  int64_t (*clock)(void);
  uloop_fd listener;
  connection conns[MODBUS_CONNECTIONS_MAX];
  unsigned open;
  log_limiter refused_log;
};

server_state S;

void log_client(const connection *c, const char *what) {
  printf("client %s: %s\n", c->peer, what);
  fflush(stdout);
}

void close_connection(connection *c) {
  if (c->sock.fd < 0) return;
  gpio_link_cancel(&c->call);
  uloop_timeout_cancel(&c->idle);
  uloop_fd_delete(&c->sock);
  close(c->sock.fd);
  c->sock.fd = -1;
  S.open--;
}

void watch(connection *c) {
  unsigned want = 0;
  if (!c->eof && c->in_len < IN_MAX) want |= ULOOP_READ;
  if (c->out_len > c->out_off) want |= ULOOP_WRITE;
  if (want == c->flags) return;
  c->flags = want;
  if (want)
    uloop_fd_add(&c->sock, want);
  else
    uloop_fd_delete(&c->sock);
}

// Sends what the kernel takes now; false when the client is gone.
bool flush(connection *c) {
  while (c->out_off < c->out_len) {
    ssize_t n = send(c->sock.fd, c->out + c->out_off, c->out_len - c->out_off, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n > 0) {
      c->out_off += static_cast<size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
    return false;
  }
  if (c->out_off == c->out_len) c->out_off = c->out_len = 0;
  return true;
}

uint8_t *answer_room(connection *c) {
  if (c->out_off && c->out_len + MB_FRAME_MAX > OUT_MAX) {
    memmove(c->out, c->out + c->out_off, c->out_len - c->out_off);
    c->out_len -= c->out_off;
    c->out_off = 0;
  }
  return c->out_len + MB_FRAME_MAX <= OUT_MAX ? c->out + c->out_len : nullptr;
}

void set_done(gpio_call *call, bool ok);

// Answers the whole requests at the front of the input, in order, while
// there is room for an answer and no bus call is waiting. False when the
// connection was closed.
bool serve(connection *c) {
  size_t at = 0;
  bool closed = false;
  while (!c->call.active) {
    uint8_t *out = answer_room(c);
    if (!out) break;
    size_t len = 0;
    mb_split_result r = mb_frame_split(c->in + at, c->in_len - at, &len);
    if (r == MB_NEED_MORE) break;
    if (r == MB_NOT_MODBUS) {
      log_client(c, "sent something that is not Modbus TCP; closed");
      closed = true;
      break;
    }
    uloop_timeout_set(&c->idle, static_cast<int>(S.settings->idle_timeout_s * 1000));
    map_result m = map_request(S.map, S.state, &c->session, c->in + at, len, S.clock(), &c->waiting, out);
    at += len;
    if (m.action == MAP_ANSWER) {
      c->out_len += m.len;
    } else if (m.action == MAP_SET_OUTPUT && gpio_link_set(&c->call, m.value, m.timeout) != 0) {
      c->out_len += map_answer_set(out, &c->waiting, false);
    }
  }
  if (at) {
    memmove(c->in, c->in + at, c->in_len - at);
    c->in_len -= at;
  }
  if (closed || !flush(c) ||
      (c->eof && !c->call.active && c->out_len == 0 && mb_frame_split(c->in, c->in_len, &at) != MB_FRAME)) {
    close_connection(c);
    return false;
  }
  watch(c);
  return true;
}

void set_done(gpio_call *call, bool ok) {
  connection *c = container_of(call, connection, call);
  uint8_t *out = answer_room(c);  // serve() kept room for this answer
  if (out) c->out_len += map_answer_set(out, &c->waiting, ok);
  serve(c);
}

void client_ready(uloop_fd *u, unsigned events) {
  connection *c = container_of(u, connection, sock);
  if (events & ULOOP_READ && c->in_len < IN_MAX) {
    ssize_t n = recv(c->sock.fd, c->in + c->in_len, IN_MAX - c->in_len, MSG_DONTWAIT);
    if (n > 0) {
      c->in_len += static_cast<size_t>(n);
    } else if (n == 0) {
      c->eof = true;
    } else if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
      close_connection(c);
      return;
    }
  }
  serve(c);
}

void client_idle(uloop_timeout *t) {
  connection *c = container_of(t, connection, idle);
  char what[64];
  snprintf(what, sizeof what, "no whole request for %u s; closed", S.settings->idle_timeout_s);
  log_client(c, what);
  close_connection(c);
}

void refuse(int fd, const client_address *a, const char *why) {
  close(fd);
  if (!log_limiter_allow(&S.refused_log, a, S.clock())) return;
  char text[INET6_ADDRSTRLEN];
  client_address_text(a, text, sizeof text);
  printf("client %s: %s; closed (said once a minute per address)\n", text, why);
  fflush(stdout);
}

void take(int fd, const client_address *a) {
  connection *c = nullptr;
  for (auto &slot : S.conns)
    if (slot.sock.fd < 0) {
      c = &slot;
      break;
    }
  if (!c) {
    close(fd);
    return;
  }
  memset(c, 0, sizeof *c);
  c->sock.fd = fd;
  c->sock.cb = client_ready;
  c->idle.cb = client_idle;
  c->call.done = set_done;
  client_address_text(a, c->peer, sizeof c->peer);
  int one = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  S.open++;
  uloop_timeout_set(&c->idle, static_cast<int>(S.settings->idle_timeout_s * 1000));
  watch(c);
}

void accept_ready(uloop_fd *u, unsigned) {
  for (int i = 0; i < ACCEPTS_PER_WAKEUP; i++) {
    sockaddr_storage ss;
    socklen_t len = sizeof ss;
    int fd = accept4(u->fd, reinterpret_cast<sockaddr *>(&ss), &len, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd < 0) return;
    client_address a;
    if (client_address_of(reinterpret_cast<sockaddr *>(&ss), &a)) {
      close(fd);
      continue;
    }
    if (!address_filter_allows(&S.settings->allow, &a)) {
      refuse(fd, &a, "not on the allow-list");
    } else if (S.open >= S.settings->max_connections) {
      char why[64];
      snprintf(why, sizeof why, "%u clients already connected", S.open);
      refuse(fd, &a, why);
    } else {
      take(fd, &a);
    }
  }
}

int listen_socket(const modbus_settings *s) {
  sockaddr_storage ss;
  memset(&ss, 0, sizeof ss);
  socklen_t len;
  auto *v4 = reinterpret_cast<sockaddr_in *>(&ss);
  auto *v6 = reinterpret_cast<sockaddr_in6 *>(&ss);
  if (inet_pton(AF_INET, s->listen, &v4->sin_addr) == 1) {
    v4->sin_family = AF_INET;
    v4->sin_port = htons(s->port);
    len = sizeof *v4;
  } else if (inet_pton(AF_INET6, s->listen, &v6->sin6_addr) == 1) {
    v6->sin6_family = AF_INET6;
    v6->sin6_port = htons(s->port);
    len = sizeof *v6;
  } else {
    fprintf(stderr, "cannot listen on '%s': not an address\n", s->listen);
    return -1;
  }
  int fd = socket(ss.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    fprintf(stderr, "cannot make a socket: %s\n", strerror(errno));
    return -1;
  }
  int one = 1, zero = 0;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  // "::" serves IPv4 clients too.
  if (ss.ss_family == AF_INET6) setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &zero, sizeof zero);
  // At boot the address set may come up after this server starts.
  setsockopt(fd, IPPROTO_IP, IP_FREEBIND, &one, sizeof one);
  if (bind(fd, reinterpret_cast<sockaddr *>(&ss), len) < 0 || listen(fd, 16) < 0) {
    int err = errno;
    fprintf(stderr, "cannot listen on %s port %u: %s%s\n", s->listen, s->port, strerror(err),
            err == EACCES && s->port < 1024 ? " (a port below 1024 needs CAP_NET_BIND_SERVICE)" : "");
    close(fd);
    return -1;
  }
  return fd;
}

}  // namespace

int modbus_server_start(const modbus_settings *settings, const map_config *map, const gpio_state *state,
                        int64_t (*clock)(void)) {
  memset(&S, 0, sizeof S);
  S.settings = settings;
  S.map = map;
  S.state = state;
  S.clock = clock;
  for (auto &c : S.conns) c.sock.fd = -1;
  log_limiter_init(&S.refused_log);
  int fd = listen_socket(settings);
  if (fd < 0) return -1;
  S.listener.fd = fd;
  S.listener.cb = accept_ready;
  uloop_fd_add(&S.listener, ULOOP_READ);
  printf(
      "serving Modbus TCP on %s port %u, unit id %u (and 255, 0), writes %s, %zu allowed networks, "
      "at most %u clients\n",
      settings->listen, settings->port, settings->unit_id, settings->writes ? "on" : "off", settings->allow.count,
      settings->max_connections);
  fflush(stdout);
  return 0;
}

void modbus_server_stop(void) {
  for (auto &c : S.conns) close_connection(&c);
  if (S.listener.fd > 0) {
    uloop_fd_delete(&S.listener);
    close(S.listener.fd);
    S.listener.fd = -1;
  }
}

unsigned modbus_server_clients(void) { return S.open; }
