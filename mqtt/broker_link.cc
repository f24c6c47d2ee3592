#include "broker_link.h"

#include <libubus.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <mosquitto.h>
#include <netdb.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <signal.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "jittered_backoff.h"
#include "log_escape.h"

namespace {

enum link_phase {
  PHASE_IDLE,        // waiting for the next attempt
  PHASE_RESOLVING,   // the child looks the name up
  PHASE_CONNECTING,  // TCP, TLS and CONNECT under way
  PHASE_CONNECTED,   // CONNACK accepted
  PHASE_STOPPING,
};

const mqtt_settings *settings;
const broker_link_callbacks *callbacks;
struct mosquitto *mosq;
SSL_CTX *tls_ctx;
link_phase phase = PHASE_IDLE;
size_t broker_index;  // the broker of the current or next attempt
bool tcp_pending;     // the non-blocking connect has not finished yet
int inflight;         // QoS 1 messages handed over and not yet acknowledged
jittered_backoff backoff;
char client_id[MQTT_DEVICE_ID_MAX + 16];
char will_topic[MQTT_TOPIC_MAX + 16];

struct uloop_fd sock_fd;
unsigned sock_flags;
struct uloop_timeout retry_timer;
struct uloop_timeout deadline_timer;
struct uloop_timeout misc_timer;

// The resolver child.
struct uloop_process resolver;
struct uloop_fd resolver_pipe;
char resolved[INET6_ADDRSTRLEN + 2];
size_t resolved_len;

const mqtt_broker *current_broker() { return &settings->brokers[broker_index]; }

void log_broker(const char *what, const char *detail) {
  char host[LOG_ESCAPE_MAX(MQTT_HOST_MAX)];
  log_escape_str(current_broker()->host, host, sizeof host);
  if (detail)
    printf("mqtt: broker %s:%u: %s: %s\n", host, current_broker()->port, what, detail);
  else
    printf("mqtt: broker %s:%u: %s\n", host, current_broker()->port, what);
}

uint32_t random32() {
  uint32_t r = 0;
  if (getrandom(&r, sizeof r, GRND_NONBLOCK) != sizeof r) r = static_cast<uint32_t>(getpid()) * 2654435761u;
  return r;
}

void sync_socket();

void schedule_retry(bool was_connected) {
  uloop_timeout_cancel(&deadline_timer);
  uloop_timeout_cancel(&misc_timer);
  if (phase == PHASE_STOPPING) return;
  phase = PHASE_IDLE;
  inflight = 0;
  tcp_pending = false;
  broker_index = (broker_index + 1) % settings->broker_count;
  int pause = jittered_backoff_next(&backoff, random32());
  uloop_timeout_set(&retry_timer, pause);
  if (was_connected && callbacks->disconnected) callbacks->disconnected();
}

// Ends an attempt that has not reached the library's disconnect callback.
void fail_attempt(const char *what, const char *detail) {
  if (phase == PHASE_IDLE || phase == PHASE_STOPPING) return;
  bool was_connected = phase == PHASE_CONNECTED;
  // Idle first: the library may call on_disconnect from inside
  // mosquitto_disconnect, which must not count this failure twice.
  phase = PHASE_IDLE;
  log_broker(what, detail);
  if (resolver.pending) {
    kill(resolver.pid, SIGKILL);
    uloop_process_delete(&resolver);
  }
  if (resolver_pipe.registered) {
    uloop_fd_delete(&resolver_pipe);
    close(resolver_pipe.fd);
  }
  // A socket that never connected stays open until the next attempt
  // (the library closes it there); it is no longer watched.
  if (mosquitto_socket(mosq) >= 0) mosquitto_disconnect(mosq);
  if (sock_fd.registered) uloop_fd_delete(&sock_fd);
  sock_flags = 0;
  schedule_retry(was_connected);
}

void on_sock(struct uloop_fd *u, unsigned int events);

// Follows the library's socket: it closes and opens sockets on its own.
void sync_socket() {
  int sock = mosquitto_socket(mosq);
  if (phase != PHASE_CONNECTING && phase != PHASE_CONNECTED) sock = -1;
  if (sock_fd.registered && sock_fd.fd != sock) {
    uloop_fd_delete(&sock_fd);
    sock_flags = 0;
  }
  if (sock < 0) return;
  unsigned flags = ULOOP_READ;
  SSL *ssl = static_cast<SSL *>(mosquitto_ssl_get(mosq));
  if (tcp_pending) {
    flags |= ULOOP_WRITE;
  } else if (ssl && !SSL_is_init_finished(ssl)) {
    // During the handshake the library's want_write may be stale; OpenSSL
    // knows what it waits for.
    if (SSL_want_write(ssl)) flags |= ULOOP_WRITE;
  } else if (mosquitto_want_write(mosq)) {
    flags |= ULOOP_WRITE;
  }
  if (!sock_fd.registered || flags != sock_flags) {
    sock_fd.fd = sock;
    sock_fd.cb = on_sock;
    uloop_fd_add(&sock_fd, flags);
    sock_flags = flags;
  }
}

void on_sock(struct uloop_fd *u, unsigned int events) {
  if (tcp_pending) {
    int err = 0;
    socklen_t len = sizeof err;
    if (getsockopt(u->fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0) err = errno;
    if (err) {
      fail_attempt("cannot connect", strerror(err));
      return;
    }
    if (!(events & ULOOP_WRITE) && !u->eof) return;
    tcp_pending = false;
  }
  SSL *ssl = static_cast<SSL *>(mosquitto_ssl_get(mosq));
  if (ssl && !SSL_is_init_finished(ssl)) {
    if (u->eof || u->error) {
      fail_attempt("connection closed during the TLS handshake", nullptr);
      return;
    }
    // The library's read step drives the handshake while it is not done.
    int rc = mosquitto_loop_read(mosq, 1);
    if (rc != MOSQ_ERR_SUCCESS) {
      long verify = SSL_get_verify_result(ssl);
      const char *why = verify != X509_V_OK ? X509_verify_cert_error_string(verify) : mosquitto_strerror(rc);
      fail_attempt("TLS handshake failed", why);
      return;
    }
    if (mosquitto_socket(mosq) < 0) {
      fail_attempt("TLS handshake failed", nullptr);
      return;
    }
    sync_socket();
    return;
  }
  if (events & ULOOP_READ || u->eof) mosquitto_loop_read(mosq, 1);
  if (mosquitto_socket(mosq) >= 0 && (events & ULOOP_WRITE)) mosquitto_loop_write(mosq, 1);
  sync_socket();
}

void on_misc(struct uloop_timeout *t) {
  if (mosquitto_socket(mosq) < 0) return;
  mosquitto_loop_misc(mosq);
  sync_socket();
  // A quarter of the keepalive: the library pings once a keepalive has
  // passed without traffic, well before the broker's 1.5 x.
  uloop_timeout_set(t, static_cast<int>(settings->keepalive_s) * 250);
}

void on_deadline(struct uloop_timeout *) {
  fail_attempt(phase == PHASE_RESOLVING ? "no address within the deadline" : "no answer within the deadline", nullptr);
}

void point_tls_at(const char *name) {
  X509_VERIFY_PARAM *param = SSL_CTX_get0_param(tls_ctx);
  unsigned char ip[16];
  X509_VERIFY_PARAM_set1_host(param, nullptr, 0);
  X509_VERIFY_PARAM_set1_ip(param, nullptr, 0);
  if (inet_pton(AF_INET, name, ip) == 1 || inet_pton(AF_INET6, name, ip) == 1)
    X509_VERIFY_PARAM_set1_ip_asc(param, name);
  else
    X509_VERIFY_PARAM_set1_host(param, name, 0);
}

void connect_to(const char *address) {
  phase = PHASE_CONNECTING;
  uloop_timeout_set(&deadline_timer, BROKER_CONNECT_DEADLINE_MS);
  if (tls_ctx) point_tls_at(current_broker()->host);
  int rc = mosquitto_connect_bind_async(mosq, address, static_cast<int>(current_broker()->port),
                                        static_cast<int>(settings->keepalive_s), nullptr);
  if (rc != MOSQ_ERR_SUCCESS) {
    fail_attempt("cannot connect", rc == MOSQ_ERR_ERRNO ? strerror(errno) : mosquitto_strerror(rc));
    return;
  }
  tcp_pending = true;
  sync_socket();
}

void on_resolver_output(struct uloop_fd *u, unsigned int) {
  for (;;) {
    ssize_t n = read(u->fd, resolved + resolved_len, sizeof resolved - 1 - resolved_len);
    if (n > 0) {
      resolved_len += static_cast<size_t>(n);
      if (resolved_len < sizeof resolved - 1) continue;
    } else if (n < 0 && (errno == EAGAIN || errno == EINTR)) {
      return;
    }
    break;
  }
  uloop_fd_delete(u);
  close(u->fd);
  resolved[resolved_len] = '\0';
  char *end = strchr(resolved, '\n');
  if (!end || end == resolved) {
    fail_attempt("cannot resolve the host name", resolved_len ? resolved : nullptr);
    return;
  }
  *end = '\0';
  connect_to(resolved);
}

// The answer comes through the pipe; uloop reaps the child.
void on_resolver_exit(struct uloop_process *, int) {}

// The child: one look-up, the first address as text and a line end, or
// the resolver's message.
[[noreturn]] void resolve_in_child(int out, const char *host) {
  struct addrinfo hints;
  memset(&hints, 0, sizeof hints);
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_ADDRCONFIG;
  struct addrinfo *res = nullptr;
  char line[INET6_ADDRSTRLEN + 2];
  int rc = getaddrinfo(host, nullptr, &hints, &res);
  int len;
  if (rc != 0 || !res) {
    len = snprintf(line, sizeof line, "%.40s", gai_strerror(rc));
  } else {
    const void *addr = res->ai_family == AF_INET6
                           ? static_cast<const void *>(&reinterpret_cast<sockaddr_in6 *>(res->ai_addr)->sin6_addr)
                           : static_cast<const void *>(&reinterpret_cast<sockaddr_in *>(res->ai_addr)->sin_addr);
    inet_ntop(res->ai_family, addr, line, INET6_ADDRSTRLEN);
    len = static_cast<int>(strlen(line));
    line[len++] = '\n';
  }
  ssize_t ignored = write(out, line, static_cast<size_t>(len));
  (void)ignored;
  _exit(0);
}

void start_attempt(struct uloop_timeout *) {
  const mqtt_broker *b = current_broker();
  unsigned char ip[16];
  if (inet_pton(AF_INET, b->host, ip) == 1 || inet_pton(AF_INET6, b->host, ip) == 1) {
    connect_to(b->host);
    return;
  }
  int fds[2];
  if (pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) {
    fail_attempt("cannot start the resolver", strerror(errno));
    return;
  }
  pid_t pid = fork();
  if (pid < 0) {
    close(fds[0]);
    close(fds[1]);
    fail_attempt("cannot start the resolver", strerror(errno));
    return;
  }
  if (pid == 0) {
    close(fds[0]);
    resolve_in_child(fds[1], b->host);
  }
  close(fds[1]);
  phase = PHASE_RESOLVING;
  uloop_timeout_set(&deadline_timer, BROKER_RESOLVE_DEADLINE_MS);
  resolved_len = 0;
  resolver_pipe.fd = fds[0];
  resolver_pipe.cb = on_resolver_output;
  uloop_fd_add(&resolver_pipe, ULOOP_READ);
  resolver.pid = pid;
  resolver.cb = on_resolver_exit;
  uloop_process_add(&resolver);
}

void on_connect(struct mosquitto *, void *, int rc) {
  if (rc != 0) {
    // Refused by the broker (credentials, client id): the next broker.
    fail_attempt("refused the connection", mosquitto_connack_string(rc));
    return;
  }
  uloop_timeout_cancel(&deadline_timer);
  phase = PHASE_CONNECTED;
  inflight = 0;
  jittered_backoff_reset(&backoff);
  log_broker("connected", nullptr);
  uloop_timeout_set(&misc_timer, static_cast<int>(settings->keepalive_s) * 250);
  if (callbacks->connected) callbacks->connected();
}

void on_disconnect(struct mosquitto *, void *, int rc) {
  if (phase == PHASE_STOPPING || phase == PHASE_IDLE) return;
  log_broker(phase == PHASE_CONNECTED ? "connection lost" : "connection failed",
             rc == MOSQ_ERR_ERRNO ? strerror(errno) : mosquitto_strerror(rc));
  // Called from inside the library: the socket is closed already; the fd
  // is followed by the caller's sync_socket.
  schedule_retry(phase == PHASE_CONNECTED);
}

void on_publish(struct mosquitto *, void *, int) {
  if (inflight > 0) --inflight;
  if (phase == PHASE_CONNECTED && callbacks->room) callbacks->room();
}

void on_message(struct mosquitto *, void *, const struct mosquitto_message *m) {
  if (callbacks->message && m->topic)
    callbacks->message(m->topic, m->payload, static_cast<size_t>(m->payloadlen < 0 ? 0 : m->payloadlen), m->retain);
}

int print_tls_error(const char *what, const char *path) {
  char text[256];
  ERR_error_string_n(ERR_get_error(), text, sizeof text);
  fprintf(stderr, "wrenlink-mqtt: %s %s: %s\n", what, path, text);
  return -1;
}

int make_tls_context() {
  tls_ctx = SSL_CTX_new(TLS_client_method());
  if (!tls_ctx) return print_tls_error("TLS", "context");
  SSL_CTX_set_min_proto_version(tls_ctx, TLS1_2_VERSION);
  if (SSL_CTX_load_verify_locations(tls_ctx, settings->cafile, nullptr) != 1)
    return print_tls_error("cannot load cafile", settings->cafile);
  if (settings->certfile[0]) {
    if (SSL_CTX_use_certificate_chain_file(tls_ctx, settings->certfile) != 1)
      return print_tls_error("cannot load certfile", settings->certfile);
    if (SSL_CTX_use_PrivateKey_file(tls_ctx, settings->keyfile, SSL_FILETYPE_PEM) != 1 ||
        SSL_CTX_check_private_key(tls_ctx) != 1)
      return print_tls_error("cannot load keyfile", settings->keyfile);
  }
  SSL_CTX_set_verify(tls_ctx, SSL_VERIFY_PEER, nullptr);
  return 0;
}

}  // namespace

int broker_link_start(const mqtt_settings *s, const broker_link_callbacks *cb) {
  settings = s;
  callbacks = cb;
  mosquitto_lib_init();
  snprintf(client_id, sizeof client_id, "wrenlink-%s", s->device_id);
  mosq = mosquitto_new(client_id, true, nullptr);
  if (!mosq) {
    fprintf(stderr, "wrenlink-mqtt: cannot create the MQTT client: %s\n", strerror(errno));
    return -1;
  }
  // 3.1.1: what every broker in reach speaks, clustered ones included.
  mosquitto_int_option(mosq, MOSQ_OPT_PROTOCOL_VERSION, MQTT_PROTOCOL_V311);
  // Small messages, each wanted at once: no waiting for the last one's ACK.
  mosquitto_int_option(mosq, MOSQ_OPT_TCP_NODELAY, 1);
  snprintf(will_topic, sizeof will_topic, "%s/availability", s->base_topic);
  if (mosquitto_will_set(mosq, will_topic, 7, "offline", 1, true) != MOSQ_ERR_SUCCESS) {
    fprintf(stderr, "wrenlink-mqtt: cannot set the last will\n");
    return -1;
  }
  if (s->username[0] &&
      mosquitto_username_pw_set(mosq, s->username, s->has_password ? s->password : nullptr) != MOSQ_ERR_SUCCESS) {
    fprintf(stderr, "wrenlink-mqtt: cannot set the user name\n");
    return -1;
  }
  if (s->cafile[0]) {
    if (make_tls_context() != 0) return -1;
    // Our context as it is: the library's defaults would add its own
    // host name check, against the address it connects to.
    mosquitto_int_option(mosq, MOSQ_OPT_SSL_CTX_WITH_DEFAULTS, 0);
    mosquitto_void_option(mosq, MOSQ_OPT_SSL_CTX, tls_ctx);
  }
  mosquitto_connect_callback_set(mosq, on_connect);
  mosquitto_disconnect_callback_set(mosq, on_disconnect);
  mosquitto_publish_callback_set(mosq, on_publish);
  mosquitto_message_callback_set(mosq, on_message);
  jittered_backoff_init(&backoff, BROKER_FIRST_PAUSE_MS, BROKER_MAX_PAUSE_MS);
  retry_timer.cb = start_attempt;
  deadline_timer.cb = on_deadline;
  misc_timer.cb = on_misc;
  broker_index = 0;
  uloop_timeout_set(&retry_timer, 0);
  return 0;
}

bool broker_link_has_room() { return phase == PHASE_CONNECTED && inflight < BROKER_INFLIGHT_MAX; }

int broker_link_publish(const char *topic, const void *payload, size_t len, bool retain) {
  if (!broker_link_has_room()) return -1;
  int rc = mosquitto_publish(mosq, nullptr, topic, static_cast<int>(len), payload, 1, retain);
  if (rc != MOSQ_ERR_SUCCESS) return -1;
  ++inflight;
  sync_socket();
  return 0;
}

int broker_link_subscribe(const char *pattern) {
  if (phase != PHASE_CONNECTED) return -1;
  // QoS 0: a clustered broker (RabbitMQ) keeps a QoS 1 subscription in a
  // durable queue on the node the client was on, and refuses the client on
  // every other node while that one is down. Commands are not replayed
  // after a loss anyway.
  int rc = mosquitto_subscribe(mosq, nullptr, pattern, 0);
  sync_socket();
  return rc == MOSQ_ERR_SUCCESS ? 0 : -1;
}

void broker_link_stop(const char *availability_topic) {
  bool connected = phase == PHASE_CONNECTED;
  phase = PHASE_STOPPING;
  uloop_timeout_cancel(&retry_timer);
  uloop_timeout_cancel(&deadline_timer);
  uloop_timeout_cancel(&misc_timer);
  if (resolver.pending) {
    kill(resolver.pid, SIGKILL);
    uloop_process_delete(&resolver);
  }
  if (sock_fd.registered) uloop_fd_delete(&sock_fd);
  if (connected) {
    mosquitto_publish(mosq, nullptr, availability_topic, 7, "offline", 1, true);
    mosquitto_disconnect(mosq);
    // A short blocking drain at the very end: the loop is over.
    for (int i = 0; i < 20 && mosquitto_socket(mosq) >= 0 && mosquitto_want_write(mosq); ++i) {
      struct pollfd p = {mosquitto_socket(mosq), POLLOUT, 0};
      if (poll(&p, 1, 50) > 0) mosquitto_loop_write(mosq, 1);
    }
  }
  mosquitto_destroy(mosq);
  mosq = nullptr;
  if (tls_ctx) SSL_CTX_free(tls_ctx);
  mosquitto_lib_cleanup();
}
