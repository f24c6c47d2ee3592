/*
 * Routes named events from a sender to listener objects whose patterns match. Clients reach it by
 * invoking the events object: a register call passes ownership and permission checks and is stored
 * in the registry, and a send call is checked and then fanned out as one INVOKE per matching
 * listener. Events of the bus itself take the same delivery path but skip the client checks.
 * Memory for each pattern is charged to the user who registered it and given back when the object
 * or the registry goes away.
 */
#include "events.h"

#include <algorithm>
#include <cstring>
#include <unordered_set>

#include "server.h"

namespace ubusd {

// "net.*" gives the key "net." with prefix set, and "*" gives an empty key. The result is a view
// into the caller's text and lives no longer than that.
std::string_view event_key(std::string_view pattern, bool* prefix) {
  *prefix = !pattern.empty() && pattern.back() == '*';
  if (*prefix) pattern.remove_suffix(1);
  return pattern;
}

// Gives back the charges still held, so the ledger has to outlive the registry. Only by_key_
// records costs; keys_of_ needs no pass of its own.
event_registry::~event_registry() {
  for (auto& [key, p] : by_key_) ledger_.release(p.uid, p.cost);
}

add_result event_registry::add(uint32_t object, uint32_t owner, uid_t uid, std::string_view text) {
  bool prefix = false;
  std::string_view key = event_key(text, &prefix);
  // The key is kept twice: by key for delivery, by object for removal.
  size_t cost = REGISTRATION_COST + 2 * key.size();
  // Charging comes first, so a refusal leaves both maps untouched. The cost is stored with the
  // pattern so that removal releases exactly what was charged; "net.*" has a four-byte key and
  // costs REGISTRATION_COST + 8.
  if (!ledger_.charge(uid, cost)) return add_result::NO_MEMORY;
  by_key_.emplace(std::string(key), pattern{object, owner, prefix, uid, cost});
  keys_of_.emplace(object, std::string(key));
  return add_result::OK;
}

// An object that registered the same key twice has it twice in keys_of_. The first pass erases all
// its entries under that key and the second finds none, so each charge is released once. An object
// without patterns is no error.
void event_registry::remove_object(uint32_t object) {
  auto range = keys_of_.equal_range(object);
  for (auto k = range.first; k != range.second; ++k) {
    auto same = by_key_.equal_range(k->second);
    for (auto it = same.first; it != same.second;) {
      // Other objects can share the key, so only this object's entries go.
      if (it->second.object == object) {
        ledger_.release(it->second.uid, it->second.cost);
        it = by_key_.erase(it);
      } else {
        ++it;
      }
    }
  }
  // Has to come last, as the loop above still reads the keys through this range.
  keys_of_.erase(range.first, range.second);
}

void event_registry::match(std::string_view name,
                           const std::function<void(uint32_t object, uint32_t owner)>& f) const {
  // A listener gets an event once, however many of its patterns match.
  std::unordered_set<uint32_t> told;
  // Keys that can match are prefixes of the name or the name itself, and
  // none sorts after the name.
  for (auto it = by_key_.begin(); it != by_key_.end() && std::string_view(it->first) <= name; ++it) {
    const std::string& key = it->first;
    // A key such as "lan" sorts before "net.up" and is visited without matching, so this test is
    // still needed. For a name shorter than the key, substr() returns the whole name and the
    // comparison fails.
    bool hit = it->second.prefix ? name.substr(0, key.size()) == key : name == key;
    // Told by object, not by owner: a client with two matching listener objects gets the event for
    // each. f must not remove entries from the registry, since the loop's iterator still points at
    // one.
    if (hit && told.insert(it->second.object).second) f(it->second.object, it->second.owner);
  }
}

namespace {

// One copy per matching listener, as INVOKEs numbered by the bus-wide event
// counter; the connection that sent the event (if any) gets none.
void deliver(server& s, uint32_t sender, std::string_view name, blob_span data) {
  s.events().match(name, [&](uint32_t object, uint32_t owner) {
    // send_system_event() passes 0 as the sender and relies on no client having that id, so nobody
    // is left out.
    if (owner == sender) return;
    client* to = s.find_client(owner);
    if (!to || to->dead) return;
    frame_builder b(MSG_INVOKE, s.next_event_seq(), 0);
    b.put_u32(ATTR_OBJID, object);
    b.put_string(ATTR_METHOD, name);
    b.put_bytes(ATTR_DATA, data.data, data.len);
    std::vector<uint8_t> copy = b.finish();
    // The listener's copy carries its own framing, so its size is checked after building; one that
    // is too long is dropped for that listener without failing the send.
    if (!body_len_acceptable(static_cast<uint32_t>(copy.size() - HEADER_LEN))) return;
    s.send(*to, std::move(copy), delivery::FORWARD);
  });
}

void handle_register(server& s, client& c, const msg_header& h, blob_span args) {
  static const field_spec specs[] = {{"object", BLOBMSG_INT32}, {"pattern", BLOBMSG_STRING}};
  attr f[2];
  blobmsg_fields(args.data, args.len, specs, f, 2);
  if (!f[0] || !f[1]) return reply_status(s, c, h, STATUS_INVALID_ARGUMENT);
  uint32_t id = load_be32(blobmsg_value(f[0]).data);
  blob_span text = blobmsg_value(f[1]);
  // The text ends at the first NUL but never runs past the attribute's length, so a missing
  // terminator is harmless.
  std::string_view pattern(reinterpret_cast<const char*>(text.data), strnlen(reinterpret_cast<const char*>(text.data), text.len));
  if (id < FIRST_DYNAMIC_ID) return reply_status(s, c, h, STATUS_PERMISSION_DENIED);
  const bus_object* o = s.objects().find_object(id);
  if (!o) return reply_status(s, c, h, STATUS_NOT_FOUND);
  if (o->owner != c.id || pattern.empty()) return reply_status(s, c, h, STATUS_PERMISSION_DENIED);
  bool prefix = false;
  // Only the key is needed for the check; add() splits the pattern again and keeps the prefix flag
  // itself.
  if (c.uid != 0 && !acl_may_listen(c.acl, event_key(pattern, &prefix)))
    return reply_status(s, c, h, STATUS_PERMISSION_DENIED);
  if (s.events().add(id, c.id, c.uid, pattern) != add_result::OK) return refuse_over_bound(s, c, h);
  reply_status(s, c, h, STATUS_OK);
}

// The sender gets STATUS_OK after delivery even when no listener matched.
void handle_send(server& s, client& c, const msg_header& h, blob_span args) {
  static const field_spec specs[] = {{"id", BLOBMSG_STRING}, {"data", BLOBMSG_TABLE}};
  attr f[2];
  blobmsg_fields(args.data, args.len, specs, f, 2);
  if (!f[0] || !f[1]) return reply_status(s, c, h, STATUS_INVALID_ARGUMENT);
  blob_span text = blobmsg_value(f[0]);
  std::string_view name(reinterpret_cast<const char*>(text.data), strnlen(reinterpret_cast<const char*>(text.data), text.len));
  // The bus's own events cannot be forged, by root either.
  if (name.substr(0, 5) == "ubus.") return reply_status(s, c, h, STATUS_PERMISSION_DENIED);
  if (c.uid != 0 && !acl_may_send(c.acl, name)) return reply_status(s, c, h, STATUS_PERMISSION_DENIED);
  deliver(s, c.id, name, blobmsg_value(f[1]));
  reply_status(s, c, h, STATUS_OK);
}

}  // namespace

// Called from handle_invoke() for the events object, which has already refused calls without a
// method.
void handle_events_invoke(server& s, client& c, const msg_header& h, const attr_table& tb) {
  attr data = tb[ATTR_DATA];
  if (!data) return reply_status(s, c, h, STATUS_INVALID_ARGUMENT);
  std::string_view method = attr_string(tb[ATTR_METHOD]);
  blob_span args{data.data(), data.len()};
  if (method == "register") return handle_register(s, c, h, args);
  if (method == "send") return handle_send(s, c, h, args);
  reply_status(s, c, h, STATUS_INVALID_COMMAND);
}

void send_system_event(server& s, std::string_view name, const std::vector<uint8_t>& data) {
  deliver(s, 0, name, {data.data(), data.size()});
}

// The id keeps its bit pattern through the signed cast. Both names begin with "ubus.", which
// handle_send() refuses, so clients cannot send them.
void announce_object(server& s, bool added, uint32_t id, const std::string& path) {
  std::vector<uint8_t> data;
  put_blobmsg_int32(data, "id", static_cast<int32_t>(id));
  put_blobmsg_string(data, "path", path);
  send_system_event(s, added ? "ubus.object.add" : "ubus.object.remove", data);
}

}  // namespace ubusd
