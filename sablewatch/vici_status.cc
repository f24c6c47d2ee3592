// VICI-backed status methods: one short connection per call.
#include "vici_status.h"

#include "log_escape.h"
#include "vici_blobmsg.h"
#include "vici_codec.h"
#include "vici_connection.h"

#include <poll.h>
#include <time.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace {

enum query_kind { QUERY_SAS, QUERY_CONNS, QUERY_VERSION };

struct query_info {
  const char *command;  // read-only commands only: the socket grants full control
  const char *stream;   // event that streams the result, or null
  const char *array;    // the reply's array of streamed elements
  vici_blobmsg_kind kind;
};

const query_info QUERIES[] = {
    {"list-sas", "list-sa", "sas", VICI_BLOBMSG_SA},
    {"list-conns", "list-conn", "conns", VICI_BLOBMSG_CONN},
    {"version", nullptr, nullptr, VICI_BLOBMSG_SA},
};

struct query_slot {
  bool busy;
  query_kind kind;
  vici_connection connection;
  struct ubus_request_data request;
  struct blob_buf reply;  // kept between calls so its storage is reused
  void *array;
  unsigned streamed;  // elements charon has streamed for this call
  bool too_large;     // the reply passed VICI_STATUS_REPLY_MAX: dropped
};

// A call that found every slot busy.
struct waiting_call {
  bool used;
  unsigned long order;
  query_kind kind;
  int64_t arrival_ms;
  bool has_ike;
  char ike[256];
  struct ubus_request_data request;
};

const char *vici_path;
struct ubus_context *(*current_bus)();
query_slot slots[VICI_STATUS_SLOTS];
waiting_call waiting[VICI_STATUS_WAITING];
unsigned long next_order;

void start_waiting_cb(struct uloop_timeout *);
struct uloop_timeout waiting_timer = {.cb = start_waiting_cb};

// Bytes of the reply so far: everything up to the end of the innermost open
// table or array, the "message" the bus would carry.
size_t reply_size(const query_slot *slot) {
  const struct blob_attr *head = slot->reply.head;
  return static_cast<size_t>(reinterpret_cast<const char *>(head) - static_cast<const char *>(slot->reply.buf)) +
         blob_pad_len(head) - sizeof(struct blob_attr);
}

void log_line(const query_slot *slot, const char *what) {
  fprintf(stderr, "VICI %s: %s\n", QUERIES[slot->kind].command, what);
  fflush(stderr);
}

// "VICI list-sas: reply of 1200 IKE SAs over the bus limit of 1048560
// bytes; ask for less with "ike"".
void too_large_line(const query_slot *slot) {
  const char *what = slot->kind == QUERY_SAS ? "IKE SAs" : slot->kind == QUERY_CONNS ? "connections" : "keys";
  char line[200];
  snprintf(line, sizeof line, "reply of %u %s over the bus limit of %zu bytes%s", slot->streamed, what,
           VICI_STATUS_REPLY_MAX, slot->kind == QUERY_SAS ? "; ask for less with \"ike\"" : "");
  log_line(slot, line);
}

void finish(query_slot *slot, int status) {
  // A connection that answered stays open, registered, for the next call:
  // it saves the connect and the registrations. Any failure closes it.
  if (status == UBUS_STATUS_OK)
    vici_connection_clear_deadline(&slot->connection);
  else
    vici_connection_close(&slot->connection);
  struct ubus_context *ctx = current_bus();
  if (status == UBUS_STATUS_OK) {
    if (slot->array) blobmsg_close_array(&slot->reply, slot->array);
    // The bus refuses what it cannot carry; never "OK" with no data.
    if (ubus_send_reply(ctx, &slot->request, slot->reply.head) != UBUS_STATUS_OK) {
      too_large_line(slot);
      status = UBUS_STATUS_NO_DATA;
    }
  }
  ubus_complete_deferred_request(ctx, &slot->request, status);
  slot->busy = false;
  // Not from here: the slot's connection is still inside its own callback.
  uloop_timeout_set(&waiting_timer, 0);
}

void fail(query_slot *slot, int status, const char *what) {
  log_line(slot, what);
  finish(slot, status);
}

void on_packet(vici_connection *connection, const vici_packet *packet) {
  query_slot *slot = static_cast<query_slot *>(connection->owner);
  // Between calls only late confirmations are expected; anything else
  // means the connection is out of step: drop it.
  if (!slot->busy) {
    if (packet->type != VICI_EVENT_CONFIRM) vici_connection_close(connection);
    return;
  }
  const query_info &q = QUERIES[slot->kind];
  switch (packet->type) {
    case VICI_EVENT_CONFIRM:
      return;
    case VICI_EVENT_UNKNOWN:
      fail(slot, UBUS_STATUS_NOT_SUPPORTED, "charon refused the result stream");
      return;
    case VICI_CMD_UNKNOWN:
      fail(slot, UBUS_STATUS_NOT_SUPPORTED, "charon does not know the command");
      return;
    case VICI_EVENT:
      // Only the stream we registered for reaches this connection.
      if (!q.stream || !vici_bytes_equal(packet->name, q.stream)) return;
      ++slot->streamed;
      if (slot->too_large) return;  // read to the response, so that the connection stays in step
      if (vici_blobmsg_add_sections(&slot->reply, packet->message, packet->message_len, q.kind) < 0) {
        fail(slot, UBUS_STATUS_UNKNOWN_ERROR, "malformed message from charon");
        return;
      }
      if (reply_size(slot) > VICI_STATUS_REPLY_MAX) {
        slot->too_large = true;
        slot->array = nullptr;
        blob_buf_free(&slot->reply);
      }
      return;
    case VICI_CMD_RESPONSE:
      if (slot->too_large) {
        too_large_line(slot);
        finish(slot, UBUS_STATUS_NO_DATA);
        return;
      }
      if (slot->kind == QUERY_VERSION &&
          vici_blobmsg_add_flat(&slot->reply, packet->message, packet->message_len) < 0) {
        fail(slot, UBUS_STATUS_UNKNOWN_ERROR, "malformed message from charon");
        return;
      }
      finish(slot, UBUS_STATUS_OK);
      return;
    default:
      fail(slot, UBUS_STATUS_UNKNOWN_ERROR, "unexpected packet from charon");
      return;
  }
}

void on_closed(vici_connection *connection, int error) {
  query_slot *slot = static_cast<query_slot *>(connection->owner);
  if (!slot->busy) return;  // an idle connection: charon went away or restarted
  char what[160];
  switch (error) {
    case ETIMEDOUT:
      snprintf(what, sizeof what, "no answer within %d ms", VICI_STATUS_TIMEOUT_MS);
      fail(slot, UBUS_STATUS_TIMEOUT, what);
      return;
    case EBADMSG:
    case EMSGSIZE:
      fail(slot, UBUS_STATUS_UNKNOWN_ERROR, "malformed packet from charon");
      return;
    case 0:
      fail(slot, UBUS_STATUS_CONNECTION_FAILED, "charon closed the connection");
      return;
    default:
      snprintf(what, sizeof what, "connection lost: %s", strerror(error));
      fail(slot, UBUS_STATUS_CONNECTION_FAILED, what);
      return;
  }
}

// Appends one packet to the slot's connection.
bool send_packet(query_slot *slot, uint8_t type, const char *name, const char *ike, size_t ike_len) {
  uint8_t packet[VICI_OUT_MAX];
  vici_writer writer;
  vici_writer_init(&writer, packet, sizeof packet, type, name);
  if (ike) vici_writer_key_value(&writer, "ike", ike, ike_len);
  int len = vici_writer_finish(&writer);
  return len > 0 && vici_connection_send(&slot->connection, packet, static_cast<size_t>(len)) == 0;
}

// Opens the slot's connection and sends the request; the status to answer
// with at once, or OK with the call now running in the slot.
int launch(query_slot *slot, query_kind kind, const char *ike, int timeout_ms) {
  const query_info &q = QUERIES[kind];
  slot->kind = kind;
  bool warm = slot->connection.open;
  // An idle connection whose charon has just gone: the loop may not have
  // read the hangup yet. Start afresh, so that the answer says why.
  if (warm) {
    struct pollfd p = {slot->connection.fd.fd, POLLIN | POLLRDHUP, 0};
    if (poll(&p, 1, 0) > 0 && (p.revents & (POLLRDHUP | POLLHUP | POLLERR))) {
      vici_connection_close(&slot->connection);
      warm = false;
    }
  }
  if (!warm && vici_connection_open(&slot->connection, vici_path) < 0) {
    char path[LOG_ESCAPE_MAX(108)];
    log_escape_str(vici_path, path, sizeof path);
    fprintf(stderr, "VICI %s: cannot connect to %s: %s\n", q.command, path, strerror(errno));
    fflush(stderr);
    return UBUS_STATUS_CONNECTION_FAILED;
  }
  slot->connection.owner = slot;
  slot->connection.on_packet = on_packet;
  slot->connection.on_closed = on_closed;
  blob_buf_init(&slot->reply, 0);
  slot->array = q.array ? blobmsg_open_array(&slot->reply, q.array) : nullptr;
  slot->streamed = 0;
  slot->too_large = false;
  // A new connection registers for both result streams at once, so that
  // it serves any later call as it is.
  bool sent = true;
  if (!warm)
    for (const query_info &each : QUERIES)
      if (each.stream) sent = sent && send_packet(slot, VICI_EVENT_REGISTER, each.stream, nullptr, 0);
  sent = sent && send_packet(slot, VICI_CMD_REQUEST, q.command, ike, ike ? strlen(ike) : 0);
  if (!sent) {
    vici_connection_close(&slot->connection);
    fprintf(stderr, "VICI %s: request too large\n", q.command);
    fflush(stderr);
    return UBUS_STATUS_INVALID_ARGUMENT;
  }
  vici_connection_set_deadline(&slot->connection, timeout_ms);
  slot->busy = true;
  return UBUS_STATUS_OK;
}

// A free slot, one with an open connection first.
query_slot *free_slot() {
  query_slot *cold = nullptr;
  for (query_slot &s : slots) {
    if (s.busy) continue;
    if (s.connection.open) return &s;
    if (!cold) cold = &s;
  }
  return cold;
}

int64_t now_ms() {
  struct timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return static_cast<int64_t>(t.tv_sec) * 1000 + t.tv_nsec / 1000000;
}

// Calls that arrived while every slot was busy start, oldest first, as slots
// free up; their deadline still counts from their arrival.
void start_waiting() {
  query_slot *slot;
  while ((slot = free_slot())) {
    waiting_call *first = nullptr;
    for (waiting_call &w : waiting)
      if (w.used && (!first || w.order < first->order)) first = &w;
    if (!first) return;
    first->used = false;
    int left = static_cast<int>(first->arrival_ms + VICI_STATUS_TIMEOUT_MS - now_ms());
    int status;
    if (left <= 0) {
      fprintf(stderr, "VICI %s: no answer within %d ms\n", QUERIES[first->kind].command, VICI_STATUS_TIMEOUT_MS);
      fflush(stderr);
      status = UBUS_STATUS_TIMEOUT;
    } else {
      status = launch(slot, first->kind, first->has_ike ? first->ike : nullptr, left);
    }
    if (status == UBUS_STATUS_OK)
      slot->request = first->request;
    else
      ubus_complete_deferred_request(current_bus(), &first->request, status);
  }
}

void start_waiting_cb(struct uloop_timeout *) { start_waiting(); }

int start_query(struct ubus_context *ctx, struct ubus_request_data *req, query_kind kind, const char *ike) {
  if (query_slot *slot = free_slot()) {
    int status = launch(slot, kind, ike, VICI_STATUS_TIMEOUT_MS);
    if (status == UBUS_STATUS_OK) ubus_defer_request(ctx, req, &slot->request);
    return status;
  }
  for (waiting_call &w : waiting)
    if (!w.used) {
      w.used = true;
      w.order = next_order++;
      w.kind = kind;
      w.arrival_ms = now_ms();
      w.has_ike = ike != nullptr;
      if (ike) snprintf(w.ike, sizeof w.ike, "%s", ike);
      ubus_defer_request(ctx, req, &w.request);
      return UBUS_STATUS_OK;
    }
  fprintf(stderr, "VICI %s: %d calls already waiting for charon\n", QUERIES[kind].command,
          VICI_STATUS_SLOTS + VICI_STATUS_WAITING);
  fflush(stderr);
  return UBUS_STATUS_UNKNOWN_ERROR;
}

}  // namespace

const struct blobmsg_policy ipsec_sas_policy[1] = {
    {.name = "ike", .type = BLOBMSG_TYPE_STRING},
};

void vici_status_init(const char *path, struct ubus_context *(*bus)()) {
  vici_path = path;
  current_bus = bus;
}

int handle_ipsec_sas(struct ubus_context *ctx, struct ubus_object *, struct ubus_request_data *req, const char *,
                     struct blob_attr *msg) {
  struct blob_attr *ike = nullptr;
  blobmsg_parse(ipsec_sas_policy, 1, &ike, blob_data(msg), blob_len(msg));
  const char *name = ike ? blobmsg_get_string(ike) : nullptr;
  // A name VICI cannot carry matches no connection.
  if (name && (!*name || strlen(name) > 255)) return UBUS_STATUS_INVALID_ARGUMENT;
  return start_query(ctx, req, QUERY_SAS, name);
}

int handle_ipsec_conns(struct ubus_context *ctx, struct ubus_object *, struct ubus_request_data *req, const char *,
                       struct blob_attr *) {
  return start_query(ctx, req, QUERY_CONNS, nullptr);
}

int handle_ipsec_version(struct ubus_context *ctx, struct ubus_object *, struct ubus_request_data *req, const char *,
                         struct blob_attr *) {
  return start_query(ctx, req, QUERY_VERSION, nullptr);
}
