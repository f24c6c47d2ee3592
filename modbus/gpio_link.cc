/*
 * Keeps a connection to ubus, follows wrenlink's "gpio" object on it and passes what it learns to
 * the shared gpio_state. Connecting, or seeing the object appear, starts a full read with "info";
 * events then update that state. Writes go out as asynchronous "set" calls, kept in a list until
 * an answer, a deadline or a cancel takes them off. Losing the object or the bus marks the state
 * away and fails the waiting calls, and a lost bus also starts the reconnect timer. Everything
 * hangs on the single global L and runs from uloop callbacks without locks, so it belongs to one
 * thread.
 */
#include "gpio_link.h"

#include <stdio.h>
#include <string.h>

namespace {

// `info_active` and each call's `active` tell whether a request and its deadline are pending; they
// are cleared before anything else is undone, so a second cancel does nothing.
struct link_state {
  ubus_context *ctx;
  gpio_state *state;
  int64_t (*clock)(void);
  uint32_t gpio_id;  // wrenlink's "gpio" object; 0 while it is away
  ubus_request info_req;
  uloop_timeout info_deadline;
  bool info_active;
  list_head calls;
  uloop_timeout reconnect;
  ubus_event_handler gpio_events, object_added, object_removed;
  bool warned_unreachable;
};

link_state L;
blob_buf call_buf;

// `fmt` must hold exactly one %s. The flush makes each line appear at once even when stdout is a
// pipe.
void log_line(const char *fmt, const char *arg) {
  printf(fmt, arg);
  putchar('\n');
  fflush(stdout);
}

void fail_calls() {
  // Each done may start another call for a request queued behind it; it
  // is refused at once, as wrenlink is already away.
  while (!list_empty(&L.calls)) {
    gpio_call *call = list_first_entry(&L.calls, gpio_call, link);
    // Cancelled before `done` runs, so the loop moves on and `done` finds an inactive call that it
    // may hand to gpio_link_set again.
    gpio_link_cancel(call);
    call->done(call, false);
  }
}

void cancel_info() {
  if (!L.info_active) return;
  L.info_active = false;
  uloop_timeout_cancel(&L.info_deadline);
  if (L.ctx) ubus_abort_request(L.ctx, &L.info_req);
}

void wrenlink_away() {
  // Tested before the state changes, so repeated losses log one line.
  if (L.state->availability != GPIO_AWAY) log_line("%s", "wrenlink is away: writes get exception 4");
  // Cleared before fail_calls, because gpio_link_set refuses work while the id is 0; otherwise a
  // `done` that starts a new call could keep that loop going.
  L.gpio_id = 0;
  cancel_info();
  gpio_state_away(L.state);
  fail_calls();
}

void info_data(ubus_request *, int, blob_attr *msg) {
  if (gpio_state_apply_info(L.state, msg, L.clock()) == 0)
    log_line("wrenlink is %s", L.state->availability == GPIO_LIVE ? "live" : "not live (its events are off)");
  else
    log_line("%s", "wrenlink's gpio info answer lacks fields; treating it as away");
}

void info_complete(ubus_request *, int ret) {
  L.info_active = false;
  uloop_timeout_cancel(&L.info_deadline);
  if (ret != UBUS_STATUS_OK) log_line("gpio info failed: %s", ubus_strerror(ret));
}

void info_timeout(uloop_timeout *) {
  log_line("%s", "gpio info got no answer in time");
  cancel_info();
}

void read_info() {
  // At most one read is pending, as both use the same info_req; a newer read replaces the older
  // one.
  cancel_info();
  blob_buf_init(&call_buf, 0);
  if (ubus_invoke_async(L.ctx, L.gpio_id, "info", call_buf.head, &L.info_req) != UBUS_STATUS_OK) {
    log_line("%s", "cannot call gpio info");
    return;
  }
  // The invoke sets up the request, so the callbacks go in after it and before the request is
  // handed over for completion.
  L.info_req.data_cb = info_data;
  L.info_req.complete_cb = info_complete;
  L.info_active = true;
  ubus_complete_request_async(L.ctx, &L.info_req);
  uloop_timeout_set(&L.info_deadline, GPIO_CALL_TIMEOUT_MS);
}

void gpio_event(ubus_context *, ubus_event_handler *, const char *type, blob_attr *msg) {
  // Until the whole state is read, events add to nothing known.
  if (L.state->availability == GPIO_AWAY) return;
  int64_t now = L.clock();
  if (!strcmp(type, "gpio.input"))
    gpio_state_apply_input(L.state, msg);
  else if (!strcmp(type, "gpio.output"))
    gpio_state_apply_output(L.state, msg);
  else if (!strcmp(type, "gpio.timer"))
    gpio_state_apply_timer(L.state, msg, now);
}

enum { OBJ_ID, OBJ_PATH, __OBJ_MAX };
const blobmsg_policy object_policy[__OBJ_MAX] = {
    {"id", BLOBMSG_TYPE_INT32},
    {"path", BLOBMSG_TYPE_STRING},
};

void object_event(ubus_context *, ubus_event_handler *ev, const char *, blob_attr *msg) {
  blob_attr *tb[__OBJ_MAX];
  blobmsg_parse(object_policy, __OBJ_MAX, tb, blob_data(msg), blob_len(msg));
  if (!tb[OBJ_ID] || !tb[OBJ_PATH] || strcmp(blobmsg_get_string(tb[OBJ_PATH]), "gpio")) return;
  uint32_t id = blobmsg_get_u32(tb[OBJ_ID]);
  // One callback serves both patterns, and the address of the handler tells an add from a remove.
  if (ev == &L.object_added) {
    L.gpio_id = id;
    log_line("%s", "wrenlink's gpio object is on the bus: reading it whole");
    read_info();
  } else if (id == L.gpio_id) {
    wrenlink_away();
  }
}

// Runs inside a callback of the lost context, so that context is not freed here; reconnect does it
// later from its timer.
void connection_lost(ubus_context *) {
  log_line("%s", "lost the bus; reconnecting");
  wrenlink_away();
  uloop_timeout_set(&L.reconnect, BUS_RECONNECT_MS);
}

int listen_to(ubus_event_handler *ev, ubus_event_handler_t cb, const char *pattern) {
  // An id of the bus daemon that is gone would name nothing on the new one.
  if (ev->cb != cb) {
    memset(ev, 0, sizeof *ev);
    ev->cb = cb;
  }
  ev->obj.id = 0;
  int ret = ubus_register_event_handler(L.ctx, ev, pattern);
  if (ret) fprintf(stderr, "cannot listen to %s: %s\n", pattern, ubus_strerror(ret));
  return ret;
}

void connected() {
  // libubus's default handler ends uloop on a lost connection; this one keeps the program running.
  L.ctx->connection_lost = connection_lost;
  ubus_add_uloop(L.ctx);
  // Listening first: an event sent while the answer to gpio info is on its
  // way is then not lost, and the answer is read after it.
  memset(&L.object_added, 0, sizeof L.object_added);
  memset(&L.object_removed, 0, sizeof L.object_removed);
  memset(&L.gpio_events, 0, sizeof L.gpio_events);
  listen_to(&L.gpio_events, gpio_event, "gpio.*");
  listen_to(&L.object_added, object_event, "ubus.object.add");
  listen_to(&L.object_removed, object_event, "ubus.object.remove");
  uint32_t id = 0;
  // Finds an object that was there before the listening began; one that comes later is reported to
  // object_event.
  if (ubus_lookup_id(L.ctx, "gpio", &id) == UBUS_STATUS_OK && id) {
    L.gpio_id = id;
    read_info();
  } else {
    log_line("%s", "wrenlink's gpio object is not on the bus yet");
  }
}

// Serves as the timer callback and, called directly by gpio_link_start, as the first attempt. It
// rearms itself until a connection succeeds, and logs the failure once per outage.
void reconnect(uloop_timeout *t) {
  ubus_context *ctx = ubus_connect(nullptr);
  if (!ctx) {
    if (!L.warned_unreachable) log_line("cannot reach the bus at %s; trying again every second", UBUS_UNIX_SOCKET);
    L.warned_unreachable = true;
    uloop_timeout_set(t, BUS_RECONNECT_MS);
    return;
  }
  // The old context is no longer inside its own callback here.
  if (L.ctx) ubus_free(L.ctx);
  L.ctx = ctx;
  L.warned_unreachable = false;
  log_line("connected to the bus at %s", UBUS_UNIX_SOCKET);
  connected();
}

void call_data(ubus_request *req, int, blob_attr *msg) {
  gpio_state_apply_set(static_cast<link_state *>(req->priv)->state, msg, L.clock());
}

void call_complete(ubus_request *req, int ret) {
  gpio_call *call = container_of(req, gpio_call, req);
  if (!call->active) return;
  call->active = false;
  uloop_timeout_cancel(&call->deadline);
  list_del(&call->link);
  if (ret != UBUS_STATUS_OK) log_line("gpio set failed: %s", ubus_strerror(ret));
  // Comes last, with the call already unlinked and inactive, because `done` may start the same
  // call again.
  call->done(call, ret == UBUS_STATUS_OK);
}

void call_timeout(uloop_timeout *t) {
  gpio_call *call = container_of(t, gpio_call, deadline);
  log_line("%s", "gpio set got no answer in time");
  gpio_link_cancel(call);
  call->done(call, false);
}

}  // namespace

// Must run before the other functions here: it clears L and sets up the list they walk.
void gpio_link_start(gpio_state *state, int64_t (*clock)(void)) {
  memset(&L, 0, sizeof L);
  L.state = state;
  L.clock = clock;
  INIT_LIST_HEAD(&L.calls);
  L.reconnect.cb = reconnect;
  L.info_deadline.cb = info_timeout;
  reconnect(&L.reconnect);
}

// Pending calls are dropped without their `done` being called. Afterwards the null context makes
// gpio_link_set return -1.
void gpio_link_stop(void) {
  uloop_timeout_cancel(&L.reconnect);
  cancel_info();
  while (!list_empty(&L.calls)) gpio_link_cancel(list_first_entry(&L.calls, gpio_call, link));
  if (L.ctx) ubus_free(L.ctx);
  L.ctx = nullptr;
  blob_buf_free(&call_buf);
}

// Returns 0 when the call is under way; `done` then runs once, with true for an OK answer and
// false for a failure, a timeout or a loss, unless the call is cancelled first. After -1 `done` is
// not called. While the state is away a set is refused even if the object's id is known.
int gpio_link_set(gpio_call *call, int value, uint32_t timeout) {
  // A connection the bus daemon closed is not used, even before its loss
  // has been handled.
  if (!L.ctx || L.ctx->sock.eof || !L.gpio_id || L.state->availability == GPIO_AWAY || call->active) return -1;
  blob_buf_init(&call_buf, 0);
  blobmsg_add_u32(&call_buf, "value", static_cast<uint32_t>(value));
  // A timeout of 0 is left out of the message.
  if (timeout) blobmsg_add_u32(&call_buf, "timeout", timeout);
  memset(&call->req, 0, sizeof call->req);
  if (ubus_invoke_async(L.ctx, L.gpio_id, "set", call_buf.head, &call->req) != UBUS_STATUS_OK) return -1;
  call->req.data_cb = call_data;
  call->req.complete_cb = call_complete;
  call->req.priv = &L;
  call->active = true;
  call->deadline.cb = call_timeout;
  list_add_tail(&call->link, &L.calls);
  ubus_complete_request_async(L.ctx, &call->req);
  uloop_timeout_set(&call->deadline, GPIO_CALL_TIMEOUT_MS);
  return 0;
}

// Does not call `done`; callers that owe an outcome call it themselves afterwards. Harmless on an
// inactive call.
void gpio_link_cancel(gpio_call *call) {
  if (!call->active) return;
  call->active = false;
  uloop_timeout_cancel(&call->deadline);
  list_del(&call->link);
  if (L.ctx) ubus_abort_request(L.ctx, &call->req);
}
