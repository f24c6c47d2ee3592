/*
 * Follows the SAs of the watched IPsec connections over ubus and sends an alarm message when one
 * is lost or comes back. Two asynchronous reads, conns and then sas, give the children to expect
 * and what is up; events adjust the SA ids in between. Both paths end in update, which passes the
 * entry's state to its tunnel_alarm, sends what that decides and sets the entry's timer for the
 * next due moment. The state is shared by the uloop callbacks without a lock, so everything here
 * has to run on the loop's thread.
 */
#include "tunnel_watch.h"

#include <libubus.h>

#include <stdio.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include "alarm_queue.h"
#include "alarm_sender.h"
#include "alarm_text.h"
#include "input_watch.h"
#include "log_text.h"
#include "tunnel_alarm.h"

namespace {

constexpr size_t CHILDREN_MAX = 8;  // configured children of one connection we track
constexpr size_t IDS_MAX = 4;       // SAs up at once for one name (rekeys, reauth)
constexpr int LIST_TIMEOUT_MS = 5000;
constexpr const char *SERVICE = "ipsec-status";

struct sa_ids {
  uint32_t ids[IDS_MAX];
  size_t count;
};

struct tunnel_child {
  char name[SETTINGS_IPSEC_NAME_MAX + 1];
  sa_ids up;
};

// An entry's place in the array is its sender slot (slot_of), so a used entry is never moved to
// another place.
struct tunnel_entry {
  int used;
  char name[SETTINGS_IPSEC_NAME_MAX + 1];
  tunnel_child children[CHILDREN_MAX];
  size_t child_count;
  sa_ids ike_up;
  tunnel_alarm alarm;
  uloop_timeout timer;
};

tunnel_entry entries[SETTINGS_IPSEC_MAX];
// Borrowed from tunnel_watch_configure, not copied: the settings must stay valid until the next
// configure call replaces the pointer.
const wrenlink_settings *watch_settings;
bool all_wanted;
bool all_resolved;  // "all" named from a conns answer since the start or reload

ubus_context *bus;
ubus_event_handler events;
bool events_registered;

// The two reads, one after the other: conns, then sas.
enum list_step { LIST_IDLE, LIST_CONNS, LIST_SAS };
list_step step = LIST_IDLE;
bool list_again;  // asked for while one ran
ubus_request list_req;
uint32_t list_id;  // the service's object, looked up once a read
uloop_timeout list_timer;
blob_buf list_buf;

// ---- SA bookkeeping ---------------------------------------------------------

void ids_set(sa_ids *s, uint32_t id, bool up) {
  // An id already listed is not added twice, so an event and a list that report the same SA count
  // once. Removal moves the last id into the gap.
  for (size_t i = 0; i < s->count; i++) {
    if (s->ids[i] != id) continue;
    if (!up) s->ids[i] = s->ids[--s->count];
    return;
  }
  if (!up) return;
  // When full, the first id makes room: 1, 2, 3, 4 and a new 5 become 2, 3, 4, 5.
  if (s->count == IDS_MAX)
    memmove(s->ids, s->ids + 1, (IDS_MAX - 1) * sizeof s->ids[0]);
  else
    s->count++;
  s->ids[s->count - 1] = id;
}

tunnel_entry *entry_named(const char *name) {
  for (tunnel_entry &e : entries)
    if (e.used && strcmp(e.name, name) == 0) return &e;
  return nullptr;
}

tunnel_child *child_named(tunnel_entry *e, const char *name, bool add) {
  for (size_t i = 0; i < e->child_count; i++)
    if (strcmp(e->children[i].name, name) == 0) return &e->children[i];
  // Null also when the table is full; callers then leave that child out, and entry_up does not
  // wait for it.
  if (!add || e->child_count == CHILDREN_MAX) return nullptr;
  tunnel_child *c = &e->children[e->child_count++];
  *c = {};
  snprintf(c->name, sizeof c->name, "%s", name);
  return c;
}

// Up means an IKE SA and at least one SA for every known child. With no child known yet, the IKE
// SA alone is enough.
bool entry_up(const tunnel_entry *e) {
  if (e->ike_up.count == 0) return false;
  for (size_t i = 0; i < e->child_count; i++)
    if (e->children[i].up.count == 0) return false;
  return true;
}

// ---- alarms -----------------------------------------------------------------

size_t slot_of(const tunnel_entry *e) { return 1 + static_cast<size_t>(e - entries); }

// at_ms counts on the clock of input_watch_now_ms, not as calendar time, so its age is taken off
// the wall clock: 90500 ms ago becomes 90 seconds before now. at_ms must not lie in the future, as
// the subtraction is unsigned.
void local_time_of(uint64_t at_ms, struct tm *out) {
  uint64_t ago_ms = input_watch_now_ms() - at_ms;
  time_t at = time(nullptr) - static_cast<time_t>(ago_ms / 1000);
  localtime_r(&at, out);
}

void send(tunnel_entry *e, const tunnel_decision &d) {
  if (!d.send || !watch_settings) return;
  if (alarm_sender_recipients() == 0) {
    puts("Tunnel alarm dropped: no alarm recipient");
    return;
  }
  char host[256];
  if (gethostname(host, sizeof host) != 0) host[0] = '\0';
  // gethostname may leave a name that it had to cut without a terminator.
  host[sizeof host - 1] = '\0';
  const alarm_text_vars vars = {host, e->name};
  struct tm when;
  local_time_of(d.changed_at, &when);
  // Room for any host and name: the text is cut to one SMS below.
  char text[ALARM_TEXT_SIZE + 512];
  const char *why = nullptr;
  if (alarm_text_expand(watch_settings->ipsec_text[d.value ? 1 : 0], &when, &vars, text, sizeof text, &why) < 0) {
    printf("Tunnel alarm not sent: %s\n", why);
    return;
  }
  if (alarm_text_cut(text) > 0)
    puts("Tunnel alarm text cut to fit one SMS (a longer host name since the settings were read)");
  fputs("Alarm: tunnel ", stdout);
  log_put_str(e->name);
  puts(d.value ? " up again" : " down");
  alarm_sender_send(slot_of(e), text);
}

// Must follow every change to the entry's alarm, since the due time may have moved either way.
// Setting a pending uloop timeout replaces its old time.
void arm(tunnel_entry *e) {
  int64_t due = tunnel_alarm_due(&e->alarm, input_watch_now_ms());
  if (due < 0)
    uloop_timeout_cancel(&e->timer);
  else
    uloop_timeout_set(&e->timer, static_cast<int>(due));
}

void timer_cb(uloop_timeout *t) {
  tunnel_entry *e = container_of(t, tunnel_entry, timer);
  uint64_t now = input_watch_now_ms();
  // One expire call yields at most one alarm, so the loop runs until nothing is due at this same
  // now, or until a call has nothing to send.
  while (tunnel_alarm_due(&e->alarm, now) == 0) {
    tunnel_decision d = tunnel_alarm_expire(&e->alarm, now);
    if (!d.send) break;
    send(e, d);
  }
  arm(e);
  fflush(stdout);
}

// The entry's SAs changed: its state, as the alarm sees it.
void update(tunnel_entry *e) {
  // Neither an event nor a list says when the change happened, so the moment it is handled serves
  // as the time of the change.
  uint64_t now = input_watch_now_ms();
  send(e, tunnel_alarm_state(&e->alarm, entry_up(e) ? 1 : 0, now, now));
  arm(e);
}

void clear_entry(tunnel_entry *e) {
  // While pending, the timer is linked into uloop's list; it has to be cancelled before the entry
  // is zeroed, which would wipe those links.
  uloop_timeout_cancel(&e->timer);
  alarm_sender_drop(slot_of(e));
  *e = {};
}

// Adds a watched name in a free place (its slot), unless it is there.
void add_entry(const char *name) {
  if (entry_named(name)) return;
  for (tunnel_entry &e : entries) {
    if (e.used) continue;
    e = {};
    e.used = 1;
    snprintf(e.name, sizeof e.name, "%s", name);
    // Set after the zeroing above, and before anything can arm the timer.
    e.timer.cb = timer_cb;
    tunnel_alarm_init(&e.alarm, watch_settings->ipsec_grace_s, watch_settings->alarm_interval_s);
    return;
  }
  fputs("Not watched, more than 16 tunnels: ", stdout);
  log_put_str(name);
  putchar('\n');
}

// ---- the lists --------------------------------------------------------------

enum { NAME_ATTR, STATE_ATTR, CHILDREN_ATTR, ID_ATTR, ATTRS };
const blobmsg_policy entry_policy[ATTRS] = {
    {"name", BLOBMSG_TYPE_STRING},
    {"state", BLOBMSG_TYPE_STRING},
    {"children", BLOBMSG_TYPE_ARRAY},
    {"uniqueid", BLOBMSG_TYPE_INT32},
};

// Each table of the array `key` in msg.
template <typename F>
void each_entry(blob_attr *msg, const char *key, F f) {
  // The key differs per call (conns or sas), so this one-field policy is built here. An answer
  // without that array calls f for nothing.
  const blobmsg_policy list = {key, BLOBMSG_TYPE_ARRAY};
  blob_attr *array = nullptr;
  if (blobmsg_parse(&list, 1, &array, blob_data(msg), blob_len(msg)) < 0 || !array) return;
  blob_attr *item;
  size_t rem;
  blobmsg_for_each_attr(item, array, rem) {
    if (blobmsg_type(item) != BLOBMSG_TYPE_TABLE) continue;
    blob_attr *tb[ATTRS];
    // blobmsg_parse leaves null for a field that is missing or of another type, so f has to check
    // each one it reads.
    blobmsg_parse(entry_policy, ATTRS, tb, blobmsg_data(item), blobmsg_data_len(item));
    f(tb);
  }
}

template <typename F>
void each_child(blob_attr *children, F f) {
  if (!children) return;
  blob_attr *item;
  size_t rem;
  blobmsg_for_each_attr(item, children, rem) {
    if (blobmsg_type(item) != BLOBMSG_TYPE_TABLE) continue;
    blob_attr *tb[ATTRS];
    blobmsg_parse(entry_policy, ATTRS, tb, blobmsg_data(item), blobmsg_data_len(item));
    f(tb);
  }
}

// A missing id becomes 0 and is tracked like any other, so an up and a down that both lack one
// still match.
uint32_t id_of(blob_attr *a) { return a ? blobmsg_get_u32(a) : 0; }

// conns: "all" named, and each watched connection's configured children.
void take_conns(blob_attr *msg) {
  // Done once per configure call: later reads leave the set of watched names as it is.
  if (all_wanted && !all_resolved) {
    // Those no longer listed go; the others keep their state and slot.
    static bool listed[SETTINGS_IPSEC_MAX];
    // The array is static so that the captureless lambda can reach it, and therefore still holds
    // the marks of an earlier call.
    for (bool &l : listed) l = false;
    each_entry(msg, "conns", [](blob_attr **tb) {
      if (!tb[NAME_ATTR]) return;
      add_entry(blobmsg_get_string(tb[NAME_ATTR]));
      if (tunnel_entry *e = entry_named(blobmsg_get_string(tb[NAME_ATTR]))) listed[e - entries] = true;
    });
    for (tunnel_entry &e : entries)
      if (e.used && !listed[&e - entries]) clear_entry(&e);
    all_resolved = true;
  }
  each_entry(msg, "conns", [](blob_attr **tb) {
    tunnel_entry *e = tb[NAME_ATTR] ? entry_named(blobmsg_get_string(tb[NAME_ATTR])) : nullptr;
    if (!e) return;
    each_child(tb[CHILDREN_ATTR], [e](blob_attr **child) {
      if (child[NAME_ATTR]) child_named(e, blobmsg_get_string(child[NAME_ATTR]), true);
    });
  });
}

// sas: what is up now, replacing what the events said.
void take_sas(blob_attr *msg) {
  // Everything is emptied and refilled before the first update, so the alarms never see the gap as
  // a down.
  for (tunnel_entry &e : entries) {
    e.ike_up = {};
    for (size_t i = 0; i < e.child_count; i++) e.children[i].up = {};
  }
  each_entry(msg, "sas", [](blob_attr **tb) {
    tunnel_entry *e = tb[NAME_ATTR] ? entry_named(blobmsg_get_string(tb[NAME_ATTR])) : nullptr;
    // An SA in another state counts as absent. Two established SAs of one name, as during a rekey,
    // leave two ids, and losing one keeps the connection up.
    if (!e || !tb[STATE_ATTR] || strcmp(blobmsg_get_string(tb[STATE_ATTR]), "ESTABLISHED") != 0) return;
    ids_set(&e->ike_up, id_of(tb[ID_ATTR]), true);
    each_child(tb[CHILDREN_ATTR], [e](blob_attr **child) {
      if (!child[NAME_ATTR] || !child[STATE_ATTR] || strcmp(blobmsg_get_string(child[STATE_ATTR]), "INSTALLED")) return;
      tunnel_child *c = child_named(e, blobmsg_get_string(child[NAME_ATTR]), false);
      if (c) ids_set(&c->up, id_of(child[ID_ATTR]), true);
    });
  });
  // Also updates entries that the answer did not mention: they have no SA left and so are down.
  for (tunnel_entry &e : entries)
    if (e.used) update(&e);
}

void start_list();

// Serves both reads; step tells whose answer this is.
void list_data(ubus_request *, int, blob_attr *msg) {
  if (step == LIST_CONNS)
    take_conns(msg);
  else if (step == LIST_SAS)
    take_sas(msg);
}

// Completion of either read. After conns it starts sas, whatever status conns ended with; after
// sas, or when sas cannot be started, it returns to idle.
void next_step() {
  uloop_timeout_cancel(&list_timer);
  if (step == LIST_CONNS && bus) {
    if (blob_buf_init(&list_buf, 0) == 0 && ubus_invoke_async(bus, list_id, "sas", list_buf.head, &list_req) == 0) {
      step = LIST_SAS;
      // The callbacks go in after the invoke, which initialises the request and would clear them,
      // and before the request is handed to the loop.
      list_req.data_cb = list_data;
      list_req.complete_cb = [](ubus_request *, int) { next_step(); };
      ubus_complete_request_async(bus, &list_req);
      uloop_timeout_set(&list_timer, LIST_TIMEOUT_MS);
      return;
    }
  }
  step = LIST_IDLE;
  fflush(stdout);
  // Cleared before the call, so that a request made during the new read is remembered again.
  if (list_again) {
    list_again = false;
    start_list();
  }
}

void list_timeout(uloop_timeout *) {
  // Aborted so that a late answer cannot arrive in the middle of a later read, which reuses
  // list_req. The entries keep the state they had.
  if (step != LIST_IDLE && bus) ubus_abort_request(bus, &list_req);
  puts("The tunnel service did not answer in time; its events still count");
  step = LIST_IDLE;
  fflush(stdout);
}

// Reads conns, then sas, each answered whenever it comes: the loop goes on.
void start_list() {
  if (!bus || !watch_settings || !settings_watch_ipsec(watch_settings)) return;
  // list_req and list_buf serve one read at a time, so a second request is only noted and
  // next_step starts it when this one ends.
  if (step != LIST_IDLE) {
    list_again = true;
    return;
  }
  // The bus daemon alone answers the look-up; the service answers later.
  if (ubus_lookup_id(bus, SERVICE, &list_id) != 0) return;  // absent: it is read when it appears
  if (blob_buf_init(&list_buf, 0) < 0 || ubus_invoke_async(bus, list_id, "conns", list_buf.head, &list_req) != 0)
    return;
  step = LIST_CONNS;
  list_req.data_cb = list_data;
  list_req.complete_cb = [](ubus_request *, int) { next_step(); };
  list_timer.cb = list_timeout;
  ubus_complete_request_async(bus, &list_req);
  uloop_timeout_set(&list_timer, LIST_TIMEOUT_MS);
}

// ---- events -----------------------------------------------------------------

enum { EV_NAME, EV_IKE, EV_ID, EV_UP, EV_PATH, EV_ATTRS };
const blobmsg_policy event_policy[EV_ATTRS] = {
    {"name", BLOBMSG_TYPE_STRING}, {"ike", BLOBMSG_TYPE_STRING},  {"uniqueid", BLOBMSG_TYPE_INT32},
    {"up", BLOBMSG_TYPE_BOOL},     {"path", BLOBMSG_TYPE_STRING},
};

// Handles three events: the service's object appearing, which starts a read, and the up or down of
// an IKE SA or of a child. Those of unwatched connections are ignored.
void on_event(ubus_context *, ubus_event_handler *, const char *type, blob_attr *msg) {
  blob_attr *tb[EV_ATTRS];
  if (blobmsg_parse(event_policy, EV_ATTRS, tb, blob_data(msg), blob_len(msg)) < 0) return;
  if (strcmp(type, "ubus.object.add") == 0) {
    if (tb[EV_PATH] && strcmp(blobmsg_get_string(tb[EV_PATH]), SERVICE) == 0) start_list();
    return;
  }
  if (!tb[EV_NAME] || !tb[EV_UP]) return;
  bool up = blobmsg_get_bool(tb[EV_UP]);
  uint32_t id = id_of(tb[EV_ID]);
  if (strcmp(type, "ipsec.ike") == 0) {
    tunnel_entry *e = entry_named(blobmsg_get_string(tb[EV_NAME]));
    if (!e) return;
    ids_set(&e->ike_up, id, up);
    if (!up)  // its children go with it, whatever order their downs come in
      for (size_t i = 0; i < e->child_count; i++) e->children[i].up = {};
    update(e);
  } else if (strcmp(type, "ipsec.child") == 0 && tb[EV_IKE]) {
    tunnel_entry *e = entry_named(blobmsg_get_string(tb[EV_IKE]));
    if (!e) return;
    // A child seen in an event before the lists said which are configured
    // counts as one of them.
    tunnel_child *c = child_named(e, blobmsg_get_string(tb[EV_NAME]), up);
    if (c) ids_set(&c->up, id, up);
    update(e);
  }
  fflush(stdout);
}

// Needs bus still set to abort a read in flight, so callers run it before they let go of the
// connection.
void drop_request() {
  uloop_timeout_cancel(&list_timer);
  if (step != LIST_IDLE && bus) ubus_abort_request(bus, &list_req);
  step = LIST_IDLE;
  list_again = false;
}

}  // namespace

// Drops first and adds afterwards, so freed places can be reused: going from a, b to b, c clears
// a, keeps b in slot 2 and gives c slot 1.
void tunnel_watch_configure(const wrenlink_settings *settings) {
  watch_settings = settings;
  all_wanted = settings->ipsec_all != 0;
  all_resolved = false;
  // Names no longer watched go; those that stay keep their state and slot.
  for (tunnel_entry &e : entries) {
    if (!e.used) continue;
    // With "all" nothing is dropped yet; take_conns does that once the service has named its
    // connections.
    bool keep = all_wanted;
    for (size_t i = 0; i < settings->ipsec_count && !keep; i++) keep = strcmp(settings->ipsec[i], e.name) == 0;
    if (!keep)
      clear_entry(&e);
    else {
      tunnel_alarm_reconfigure(&e.alarm, settings->ipsec_grace_s, settings->alarm_interval_s);
      // A new grace moves the end of one already running, so the timer is set again.
      arm(&e);
    }
  }
  for (size_t i = 0; i < settings->ipsec_count; i++) add_entry(settings->ipsec[i]);
  // The bus may have connected while nothing was watched, which leaves the handlers unregistered.
  // tunnel_watch_connected makes up for that and starts the read itself.
  if (bus && settings_watch_ipsec(settings) && !events_registered)
    tunnel_watch_connected(bus);
  else
    start_list();
}

void tunnel_watch_connected(ubus_context *ctx) {
  bus = ctx;
  events_registered = false;
  step = LIST_IDLE;
  if (!watch_settings || !settings_watch_ipsec(watch_settings)) return;
  // Zeroed so that libubus registers the handler's object anew on this connection instead of
  // keeping an id from the last one.
  events = {};
  events.cb = on_event;
  bool ok = ubus_register_event_handler(ctx, &events, "ipsec.ike") == 0 &&
            ubus_register_event_handler(ctx, &events, "ipsec.child") == 0 &&
            ubus_register_event_handler(ctx, &events, "ubus.object.add") == 0;
  if (!ok) puts("Tunnel events unavailable: no tunnel alarms until the next bus connection");
  events_registered = ok;
  // Read after registering, so that a change during the read still arrives as an event.
  start_list();
}

// Entries and their timers stay: a grace that is running goes on without the bus and may still end
// in an alarm.
void tunnel_watch_disconnected(void) {
  drop_request();
  bus = nullptr;
  events_registered = false;
}

// Call it while the bus context still exists, as a read in flight is aborted on it.
void tunnel_watch_stop(void) {
  drop_request();
  for (tunnel_entry &e : entries) uloop_timeout_cancel(&e.timer);
  blob_buf_free(&list_buf);
}

// Returns how many names are watched, even beyond max: three names with max 2 fill two places and
// return 3. The pointers lead into entries, so they hold only until a configure call or a conns
// answer changes the table.
size_t tunnel_watch_names(const char **names, size_t max) {
  size_t n = 0;
  for (const tunnel_entry &e : entries) {
    if (!e.used) continue;
    if (n < max) names[n] = e.name;
    n++;
  }
  return n;
}
