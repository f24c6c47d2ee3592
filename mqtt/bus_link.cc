/*
 * Keeps the bridge's state record in step with the two bus objects and carries output commands to
 * gpio. Reads run as asynchronous ubus calls, one slot per kind: start_call sends, a data callback
 * writes the answer into the record, on_complete or on_deadline ends in finish, which starts
 * whatever was waiting and flushes. Bus events either change the record directly or trigger a new
 * read. After a lost connection a timer builds a new context, registers the listeners again and
 * reads everything afresh. All of it runs on the uloop thread, so the shared slots, ids and buffer
 * need no locks.
 */
#include "bus_link.h"

#include <libubus.h>

#include <cstddef>
#include <cstdio>
#include <cstring>

#include "bridge.h"
#include "log_escape.h"

namespace {

struct ubus_context *ctx;
// Both ids are 0 while their object is off the bus or not yet looked up; start_call sends nothing
// for an id of 0.
struct uloop_timeout reconnect_timer;
struct ubus_event_handler gpio_events, ipsec_events, object_add, object_remove;
uint32_t gpio_id, ipsec_id;

// One asynchronous call of a kind at a time; a second wish while it runs is
// remembered and made once it ends.
struct call_slot {
  struct ubus_request req;
  struct uloop_timeout deadline;
  const char *object;
  const char *method;
  bool busy;
  bool again;
  int status;  // of the last completed call
};

call_slot info_call, conns_call, sas_call, set_call;
// Shared by all calls: reads empty it in start_call, while bus_link_set_output fills it
// immediately before starting set_call.
blob_buf call_buf;

// The command waiting for "gpio set", the newest.
output_command waiting_command;
bool command_waiting;
// Counts waiting commands overwritten before they were sent. If 1, 0, 1 arrive during one running
// set, the first waits, the next two each replace it, and the count is 2.
unsigned long superseded;

// libubus hands back only the request, so the slot is found by stepping back from the embedded
// member. This holds only for requests that live inside a call_slot.
call_slot *slot_of(struct ubus_request *req) {
  return reinterpret_cast<call_slot *>(reinterpret_cast<char *>(req) - offsetof(call_slot, req));
}

call_slot *slot_of_timer(struct uloop_timeout *t) {
  return reinterpret_cast<call_slot *>(reinterpret_cast<char *>(t) - offsetof(call_slot, deadline));
}

void start_call(call_slot *slot);

void finish(call_slot *slot) {
  // Cleared before anything is restarted; otherwise start_call would see a busy slot and merely
  // set the again mark.
  slot->busy = false;
  uloop_timeout_cancel(&slot->deadline);
  if (slot->again) {
    slot->again = false;
    start_call(slot);
  } else if (slot == &set_call && command_waiting) {
    command_waiting = false;
    if (superseded) {
      printf("mqtt: %lu commands replaced by newer ones while gpio set was busy\n", superseded);
      superseded = 0;
    }
    bus_link_set_output(&waiting_command);
  }
  bridge_flush();
}

// Latch that keeps the message to one line however often info is read; it is released once an
// answer reports events on.
bool log_events_off;

void on_info_data(struct ubus_request *, int, struct blob_attr *msg) {
  bridge_state *s = bridge_state_record();
  bridge_state_take_info(s, msg);
  if (s->events == 0 && !log_events_off) {
    puts("mqtt: wrenlink sends no bus events (its settings say \"events off\"); wrenlink/availability is offline");
    log_events_off = true;
  } else if (s->events == 1) {
    log_events_off = false;
  }
}

void on_conns_data(struct ubus_request *, int, struct blob_attr *msg) {
  bridge_state_take_conns(bridge_state_record(), msg);
}

void on_sas_data(struct ubus_request *, int, struct blob_attr *msg) {
  char now[40];
  bridge_now(now, sizeof now);
  bridge_state_take_sas(bridge_state_record(), msg, now);
}

void on_set_data(struct ubus_request *, int, struct blob_attr *msg) {
  bridge_state *s = bridge_state_record();
  struct blob_attr *cur;
  size_t rem;
  blobmsg_for_each_attr(cur, msg, rem) {
    if (strcmp(blobmsg_name(cur), "DO_value") == 0 && blobmsg_type(cur) == BLOBMSG_TYPE_INT32) {
      int v = static_cast<int>(blobmsg_get_u32(cur));
      // Values other than 0 and 1 are ignored, and an unchanged one leaves the topic unmarked. The
      // flush follows in finish, once the call completes.
      if ((v == 0 || v == 1) && s->output != v) {
        s->output = v;
        s->dirty |= ITEM_OUTPUT;
      }
    }
  }
}

void on_complete(struct ubus_request *req, int status) {
  call_slot *slot = slot_of(req);
  slot->status = status;
  // The retry runs through finish, which sees the again mark and sends "status" from the same
  // slot. The check on the method name stops a loop: if "status" is missing too, the failure is
  // only logged.
  if (slot == &info_call && status == UBUS_STATUS_METHOD_NOT_FOUND && strcmp(slot->method, "info") == 0) {
    // A wrenlink without "info": its two values from "status".
    slot->method = "status";
    slot->again = true;
  } else if (slot == &set_call && status != UBUS_STATUS_OK) {
    printf("mqtt: gpio set failed: %s\n", ubus_strerror(status));
  } else if (status != UBUS_STATUS_OK && status != UBUS_STATUS_NOT_FOUND) {
    printf("mqtt: %s %s failed: %s\n", slot->object, slot->method, ubus_strerror(status));
  }
  finish(slot);
}

void on_deadline(struct uloop_timeout *t) {
  call_slot *slot = slot_of_timer(t);
  if (!slot->busy) return;
  printf("mqtt: %s %s: no answer within %d ms\n", slot->object, slot->method, BUS_CALL_DEADLINE_MS);
  // Aborted before finish, because finish may reuse this same request structure at once for the
  // next call.
  if (ctx) ubus_abort_request(ctx, &slot->req);
  finish(slot);
}

// Tells the objects apart by first letter, which works only while slots name just "gpio" and
// "ipsec-status". The id is fetched at each call because it changes when an object registers
// again.
uint32_t object_id(const call_slot *slot) { return slot->object[0] == 'g' ? gpio_id : ipsec_id; }

void start_call(call_slot *slot) {
  if (slot->busy) {
    slot->again = true;
    return;
  }
  uint32_t id = object_id(slot);
  // Nothing is remembered for an absent object: its appearance on the bus starts a full read
  // anyway.
  if (!ctx || !id) return;
  // set_call comes with its arguments already in the buffer; emptying it here would lose them.
  if (slot != &set_call) blob_buf_init(&call_buf, 0);
  memset(&slot->req, 0, sizeof slot->req);
  int rc = ubus_invoke_async(ctx, id, slot->method, call_buf.head, &slot->req);
  if (rc != UBUS_STATUS_OK) {
    printf("mqtt: %s %s: %s\n", slot->object, slot->method, ubus_strerror(rc));
    return;
  }
  // The callbacks must be in place before ubus_complete_request_async hands the request over to
  // the loop.
  if (slot == &info_call) slot->req.data_cb = on_info_data;
  if (slot == &conns_call) slot->req.data_cb = on_conns_data;
  if (slot == &sas_call) slot->req.data_cb = on_sas_data;
  if (slot == &set_call) slot->req.data_cb = on_set_data;
  slot->req.complete_cb = on_complete;
  slot->busy = true;
  slot->deadline.cb = on_deadline;
  uloop_timeout_set(&slot->deadline, BUS_CALL_DEADLINE_MS);
  ubus_complete_request_async(ctx, &slot->req);
}

void read_wrenlink() {
  // Set back each time, since an earlier wrenlink may have switched the slot to "status" and the
  // one now on the bus may know "info".
  info_call.method = "info";
  start_call(&info_call);
}

void read_sablewatch() {
  // The connection list is requested first because the sas answer is applied to listed tunnels.
  start_call(&conns_call);
  start_call(&sas_call);
}

void look_up_objects() {
  bridge_state *s = bridge_state_record();
  // Cleared first so that a failed look-up leaves 0 and not an id from the previous connection.
  gpio_id = 0;
  ipsec_id = 0;
  bool gpio = ubus_lookup_id(ctx, "gpio", &gpio_id) == UBUS_STATUS_OK;
  bool ipsec = ubus_lookup_id(ctx, "ipsec-status", &ipsec_id) == UBUS_STATUS_OK;
  bridge_state_set_wrenlink(s, gpio);
  bridge_state_set_sablewatch(s, ipsec);
  if (gpio) read_wrenlink();
  if (ipsec) read_sablewatch();
  bridge_flush();
}

void on_gpio_event(struct ubus_context *, struct ubus_event_handler *, const char *type, struct blob_attr *msg) {
  bridge_state *s = bridge_state_record();
  if (strcmp(type, "gpio.input") == 0) bridge_state_take_line_event(s, true, msg);
  if (strcmp(type, "gpio.output") == 0) bridge_state_take_line_event(s, false, msg);
  bridge_event(type, msg);
}

void on_ipsec_event(struct ubus_context *, struct ubus_event_handler *, const char *type, struct blob_attr *msg) {
  bridge_event(type, msg);
  // The state and attributes follow from a fresh read.
  start_call(&sas_call);
}

// The returned string points into the message and lives no longer than it. The id is left
// untouched when the message has none, so the caller presets it.
const char *path_of(struct blob_attr *msg, uint32_t *id) {
  const char *path = nullptr;
  struct blob_attr *cur;
  size_t rem;
  blobmsg_for_each_attr(cur, msg, rem) {
    if (strcmp(blobmsg_name(cur), "path") == 0 && blobmsg_type(cur) == BLOBMSG_TYPE_STRING)
      path = blobmsg_get_string(cur);
    if (strcmp(blobmsg_name(cur), "id") == 0 && blobmsg_type(cur) == BLOBMSG_TYPE_INT32) *id = blobmsg_get_u32(cur);
  }
  return path;
}

void on_object_event(struct ubus_context *, struct ubus_event_handler *ev, const char *, struct blob_attr *msg) {
  // One callback serves both registrations; the handler's address tells an arrival from a removal.
  bool added = ev == &object_add;
  uint32_t id = 0;
  const char *path = path_of(msg, &id);
  if (!path) return;
  bridge_state *s = bridge_state_record();
  if (strcmp(path, "gpio") == 0) {
    gpio_id = added ? id : 0;
    bridge_state_set_wrenlink(s, added);
    if (added) read_wrenlink();
  } else if (strcmp(path, "ipsec-status") == 0) {
    ipsec_id = added ? id : 0;
    bridge_state_set_sablewatch(s, added);
    if (added) read_sablewatch();
  } else {
    return;
  }
  bridge_flush();
}

int listen_all() {
  struct reg {
    struct ubus_event_handler *ev;
    ubus_event_handler_t cb;
    const char *pattern;
  };
  const reg list[] = {{&gpio_events, on_gpio_event, "gpio.*"},
                      {&ipsec_events, on_ipsec_event, "ipsec.*"},
                      {&object_add, on_object_event, "ubus.object.add"},
                      {&object_remove, on_object_event, "ubus.object.remove"}};
  for (const reg &r : list) {
    // The ids belong to the bus daemon of the last connection.
    memset(r.ev, 0, sizeof *r.ev);
    r.ev->cb = r.cb;
    int rc = ubus_register_event_handler(ctx, r.ev, r.pattern);
    if (rc != UBUS_STATUS_OK) {
      printf("mqtt: cannot listen to %s on the bus: %s\n", r.pattern, ubus_strerror(rc));
      return -1;
    }
  }
  return 0;
}

void connection_lost(struct ubus_context *);

// Forgets the calls without aborting them in libubus, so it belongs only where their context is
// lost or about to be freed. Cancelling the deadlines keeps an old timer from aborting a request
// on a new context.
void reset_calls() {
  call_slot *slots[] = {&info_call, &conns_call, &sas_call, &set_call};
  for (call_slot *slot : slots) {
    slot->busy = false;
    slot->again = false;
    uloop_timeout_cancel(&slot->deadline);
  }
}

int connect_bus() {
  // Connected before the old context is given up: on failure ctx stays as it was and the caller
  // can try again.
  struct ubus_context *fresh = ubus_connect(nullptr);
  if (!fresh) return -1;
  reset_calls();
  if (ctx) ubus_free(ctx);
  ctx = fresh;
  // Replaces the library's default handler, which would end the uloop loop.
  ctx->connection_lost = connection_lost;
  ubus_add_uloop(ctx);
  if (listen_all() != 0) return 0;  // logged; the calls still work
  // Done after listening, so an object that registers in between is announced by its event and not
  // missed.
  look_up_objects();
  return 0;
}

void on_reconnect(struct uloop_timeout *t) {
  if (connect_bus() != 0) {
    uloop_timeout_set(t, BUS_RECONNECT_MS);
    return;
  }
  puts("mqtt: reconnected to the bus");
}

// The old context is inside its own callback here: replaced from a timer.
void connection_lost(struct ubus_context *) {
  puts("mqtt: lost the bus, reconnecting");
  reset_calls();
  uloop_timeout_set(&reconnect_timer, BUS_RECONNECT_MS);
}

}  // namespace

// Returns -1 when the bus cannot be reached; the reconnect timer is not armed then, as it serves
// only connections lost later.
int bus_link_start() {
  info_call.object = "gpio";
  info_call.method = "info";
  conns_call.object = "ipsec-status";
  conns_call.method = "conns";
  sas_call.object = "ipsec-status";
  sas_call.method = "sas";
  set_call.object = "gpio";
  set_call.method = "set";
  reconnect_timer.cb = on_reconnect;
  return connect_bus();
}

void bus_link_set_output(const output_command *c) {
  if (set_call.busy) {
    if (command_waiting) ++superseded;
    // Copied, so the caller's command need not outlive this call. Only the newest is kept, and
    // finish sends it when the running set ends.
    waiting_command = *c;
    command_waiting = true;
    return;
  }
  blob_buf_init(&call_buf, 0);
  blobmsg_add_u32(&call_buf, "value", static_cast<uint32_t>(c->value));
  if (c->has_timeout) blobmsg_add_u32(&call_buf, "timeout", c->timeout_s);
  start_call(&set_call);
}

void bus_link_stop() {
  uloop_timeout_cancel(&reconnect_timer);
  reset_calls();
  if (ctx) ubus_free(ctx);
  // With no context, start_call returns without sending.
  ctx = nullptr;
  blob_buf_free(&call_buf);
}
