// Events from charon into a tunnel_set, across charon's restarts.
#include "vici_monitor.h"

#include "backoff.h"
#include "vici_codec.h"
#include "vici_connection.h"
#include "vici_tunnels.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace {

// The events followed; rekeys keep unique ids current without a re-list.
const char *const EVENTS[] = {"ike-updown", "child-updown", "ike-rekey", "child-rekey", "list-sa"};
constexpr int EVENT_COUNT = sizeof EVENTS / sizeof EVENTS[0];

const char *monitor_path;
// Static storage starts it closed with no buffer, so closing it before the first connect does
// nothing.
vici_connection connection;
struct uloop_timeout retry_timer;
backoff retry_pause;
tunnel_set tunnels;
// Registrations charon has not confirmed yet; the listing's answer is accepted only at 0.
int confirms_due;
// True from queueing the listing request until its response; "list-sa" events count only in
// between.
bool listing;
bool announced;  // "connected" was logged; the matching "lost" line follows

// There is one timer, so asking again while it is pending moves the retry instead of adding a
// second one.
void schedule_retry() { uloop_timeout_set(&retry_timer, backoff_next(&retry_pause)); }

// Only queues the packet; the loop writes it later. The five registrations and the listing request
// take 93 bytes together, well within VICI_OUT_MAX.
bool send(uint8_t type, const char *name) {
  uint8_t packet[VICI_OUT_MAX];
  vici_writer writer;
  vici_writer_init(&writer, packet, sizeof packet, type, name);
  int len = vici_writer_finish(&writer);
  return len > 0 && vici_connection_send(&connection, packet, static_cast<size_t>(len)) == 0;
}

// Visitors: what each message means for the set.
void listed_ike(void *, const tunnel_ike *ike, vici_role) { tunnel_set_listed_ike(&tunnels, ike); }

void listed_child(void *, const tunnel_child *child, vici_role) { tunnel_set_listed_child(&tunnels, child); }

// Passed to the visitors as context; on_event sets it before the walk starts.
struct updown {
  bool up;
};

void updown_ike(void *context, const tunnel_ike *ike, vici_role) {
  if (static_cast<updown *>(context)->up)
    tunnel_set_ike_up(&tunnels, ike);
  else
    tunnel_set_ike_down(&tunnels, ike);
}

void updown_child(void *context, const tunnel_child *child, vici_role) {
  if (static_cast<updown *>(context)->up)
    tunnel_set_child_up(&tunnels, child);
  else
    tunnel_set_child_down(&tunnels, child);
}

// child-updown repeats the IKE keys: they change nothing.
void ignore_ike(void *, const tunnel_ike *, vici_role) {}

// Carries the old id from one visitor call to the next within a single walk, so the old SA has to
// be visited before the new one that replaces it.
struct rekey {
  uint32_t old_uniqueid;
};

void rekey_ike(void *context, const tunnel_ike *ike, vici_role role) {
  rekey *r = static_cast<rekey *>(context);
  if (role == VICI_ROLE_OLD)
    r->old_uniqueid = ike->uniqueid;
  else if (role == VICI_ROLE_NEW)
    tunnel_set_ike_rekey(&tunnels, r->old_uniqueid, ike);
}

void rekey_child(void *context, const tunnel_child *child, vici_role role) {
  rekey *r = static_cast<rekey *>(context);
  if (role == VICI_ROLE_OLD)
    r->old_uniqueid = child->uniqueid;
  else if (role == VICI_ROLE_NEW)
    tunnel_set_child_rekey(&tunnels, r->old_uniqueid, child);
}

void ignore_child(void *, const tunnel_child *, vici_role) {}

// Each way of losing charon after a connect ends here. Closing does not call on_closed, so this
// cannot re-enter itself, and the retry comes from the timer, not from within the failing
// callback.
void lost(const char *why) {
  vici_connection_close(&connection);
  tunnel_set_lost(&tunnels);
  // One "lost" line for each "connected" line: failures during later retries stay silent until a
  // listing has completed again.
  if (announced) {
    printf("Lost connection to charon (%s), reconnecting\n", why);
    fflush(stdout);
    announced = false;
  }
  schedule_retry();
}

void on_event(const vici_packet *packet) {
  // A malformed event is left out whole, so that no part of it counts; the
  // connection and what it knows stay. Only bad framing drops them.
  if (vici_message_check(packet->message, packet->message_len) < 0) {
    // The name has no NUL, hence the explicit precision; the parser has already limited it to 255
    // printable characters.
    fprintf(stderr, "VICI %.*s event: malformed message, skipped\n", static_cast<int>(packet->name.len),
            packet->name.data);
    fflush(stderr);
    return;
  }
  bool up;
  if (vici_bytes_equal(packet->name, "list-sa")) {
    if (!listing) return;
    vici_sa_visitor v = {listed_ike, listed_child, nullptr};
    vici_tunnels_walk(packet->message, packet->message_len, &v, &up);
  } else if (vici_bytes_equal(packet->name, "ike-updown")) {
    updown u{};
    vici_sa_visitor v = {updown_ike, ignore_child, &u};
    // The root "up" comes before the section, so it is known in time.
    vici_bytes value;
    // A missing "up", or any value but "yes", counts as down.
    u.up = vici_message_find(packet->message, packet->message_len, "up", &value) == 1 && vici_bytes_equal(value, "yes");
    vici_tunnels_walk(packet->message, packet->message_len, &v, &up);
  } else if (vici_bytes_equal(packet->name, "child-updown")) {
    updown u{};
    vici_sa_visitor v = {ignore_ike, updown_child, &u};
    vici_bytes value;
    u.up = vici_message_find(packet->message, packet->message_len, "up", &value) == 1 && vici_bytes_equal(value, "yes");
    vici_tunnels_walk(packet->message, packet->message_len, &v, &up);
  } else if (vici_bytes_equal(packet->name, "ike-rekey")) {
    rekey k{};
    vici_sa_visitor v = {rekey_ike, ignore_child, &k};
    vici_tunnels_walk(packet->message, packet->message_len, &v, &up);
  } else if (vici_bytes_equal(packet->name, "child-rekey")) {
    rekey k{};
    vici_sa_visitor v = {ignore_ike, rekey_child, &k};
    vici_tunnels_walk(packet->message, packet->message_len, &v, &up);
  }
}

// After lost() the receive buffer that the packet points into is freed, so those branches return
// without touching the packet again.
void on_packet(vici_connection *, const vici_packet *packet) {
  switch (packet->type) {
    case VICI_EVENT_CONFIRM:
      --confirms_due;
      return;
    case VICI_EVENT_UNKNOWN:
    case VICI_CMD_UNKNOWN:
      lost("charon refused an event");
      return;
    case VICI_EVENT:
      on_event(packet);
      return;
    case VICI_CMD_RESPONSE:
      // Charon has to confirm all five events before it answers the listing; a response at any
      // other time means the two sides are out of step, and a fresh connection is made.
      if (!listing || confirms_due != 0) {
        lost("unexpected answer");
        return;
      }
      listing = false;
      tunnel_set_relist_end(&tunnels);
      vici_connection_clear_deadline(&connection);
      // Reset only after a complete listing, not on connect, so a charon that accepts connections
      // but never answers does not restart the back-off each time.
      backoff_reset(&retry_pause);
      if (!announced) {
        puts("Connected to charon");
        fflush(stdout);
        announced = true;
      }
      return;
    default:
      lost("unexpected packet");
      return;
  }
}

// The connection has already closed itself here; closing it again in lost() finds nothing open and
// a null buffer.
void on_closed(vici_connection *, int error) { lost(error == 0 ? "closed" : strerror(error)); }

void try_connect(struct uloop_timeout *) {
  if (vici_connection_open(&connection, monitor_path) < 0) {
    schedule_retry();
    return;
  }
  connection.on_packet = on_packet;
  connection.on_closed = on_closed;
  // Set anew for each connection, as a lost one may leave confirmations outstanding.
  confirms_due = EVENT_COUNT;
  bool sent = true;
  for (const char *event : EVENTS) sent = sent && send(VICI_EVENT_REGISTER, event);
  // The listing follows the registrations, so no change falls between them.
  sent = sent && send(VICI_CMD_REQUEST, "list-sas");
  if (!sent) {
    lost("request too large");
    return;
  }
  // Setting this after queueing is early enough: no packet is handled before control returns to
  // the loop.
  listing = true;
  tunnel_set_relist_begin(&tunnels);
  vici_connection_set_deadline(&connection, VICI_MONITOR_TIMEOUT_MS);
}

}  // namespace

void vici_monitor_start(const char *path, tunnel_sink sink) {
  monitor_path = path;
  tunnel_set_init(&tunnels, sink);
  backoff_reset(&retry_pause);
  retry_timer.cb = try_connect;
  // The first attempt runs at once, inside this call; later ones come from the timer.
  try_connect(&retry_timer);
}

// Leaves the tunnel set alone, so stopping announces no tunnel as down. Cancelling the timer keeps
// a pending retry from connecting again.
void vici_monitor_stop() {
  uloop_timeout_cancel(&retry_timer);
  vici_connection_close(&connection);
}
