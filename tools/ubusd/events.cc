/*
 * Keeps the event name patterns that clients' objects listen for and turns an event into one
 * message per matching listener. A "register" call is checked and stored in event_registry; a
 * "send" call, or an event of the bus itself, goes through deliver(), which gets the listeners
 * from match(). Patterns sit in buckets by key, found through a rolling hash. The buckets, the
 * prefix lengths and the index by object must change together, as in add() and remove_object(),
 * and a stored pattern holds its ledger charge until dropped.
 */
#include "events.h"

#include <sys/random.h>

#include <algorithm>
#include <cstring>
#include <unordered_set>

#include "server.h"

namespace ubusd {

// "a.*" gives "a." and true, "a**" gives "a*", and "*" gives the empty key, which begins every
// name. The result views the caller's text and must not outlive it.
std::string_view event_key(std::string_view pattern, bool *prefix) {
  *prefix = !pattern.empty() && pattern.back() == '*';
  if (*prefix) pattern.remove_suffix(1);
  return pattern;
}

namespace {

constexpr uint64_t HASH_PRIME = (uint64_t{1} << 61) - 1;

uint64_t random_base() {
  uint64_t v = 0;
  // Repeats until all 8 bytes are filled. The range below keeps the base off 0, which would hash
  // only the last byte, and off 1, which would ignore the order of bytes.
  while (getrandom(&v, sizeof v, 0) != static_cast<ssize_t>(sizeof v)) {}
  return 256 + v % (HASH_PRIME - 512);
}

}  // namespace

event_registry::event_registry(user_ledger &ledger) : ledger_(ledger), base_(random_base()) {}

// Returns the charges still held, so the ledger must outlive the registry.
event_registry::~event_registry() {
  for (const auto &[hash, b] : by_hash_)
    for (const pattern &p : b->patterns) ledger_.release(p.uid, p.cost);
}

uint64_t event_registry::hash_step(uint64_t h, unsigned char c) const {
  // h * base mod 2^61 - 1 in 64-bit pieces (no 128-bit type on 32-bit
  // targets): 2^64 is 8 and 2^61 is 1 modulo the prime.
  uint64_t a0 = h & 0xffffffffu, a1 = h >> 32, b0 = base_ & 0xffffffffu, b1 = base_ >> 32;
  // Both factors are below 2^61, so mid stays below 2^62 and the sum in r below 2^63: nothing
  // overflows. mid counts 2^32 times, so its bits from 29 up land on 2^61 and are added as they
  // are.
  uint64_t lo = a0 * b0, mid = a0 * b1 + a1 * b0, hi = a1 * b1;
  uint64_t r = (lo & HASH_PRIME) + (lo >> 61) + (hi << 3) + (mid >> 29) + ((mid & ((uint64_t{1} << 29) - 1)) << 32);
  r = (r & HASH_PRIME) + (r >> 61);
  // Adding c + 1 makes a NUL byte count: the empty string hashes to 0, a single NUL to 1.
  r += c + 1u;
  r = (r & HASH_PRIME) + (r >> 61);
  // Folding can leave the prime itself or slightly more; the subtraction gives each residue one
  // form, which lookup by equality needs.
  return r >= HASH_PRIME ? r - HASH_PRIME : r;
}

uint64_t event_registry::hash_of(std::string_view s) const {
  uint64_t h = 0;
  for (char c : s) h = hash_step(h, static_cast<unsigned char>(c));
  return h;
}

event_registry::bucket *event_registry::find_bucket(uint64_t hash, std::string_view key) const {
  auto range = by_hash_.equal_range(hash);
  for (auto it = range.first; it != range.second; ++it)
    if (it->second->key == key) return it->second.get();
  return nullptr;
}

// Counts buckets, not patterns: callers report only a bucket's first prefix pattern and the loss
// of its last.
void event_registry::prefix_length_used(size_t length, bool more) {
  if (more) {
    prefix_lengths_[length]++;
  } else if (auto it = prefix_lengths_.find(length); it != prefix_lengths_.end() && --it->second == 0) {
    prefix_lengths_.erase(it);
  }
}

add_result event_registry::add(uint32_t object, uint32_t owner, uid_t uid, std::string_view text) {
  bool prefix = false;
  std::string_view key = event_key(text, &prefix);
  size_t cost = REGISTRATION_COST + 2 * key.size();
  // Charged before anything is stored, so a refusal leaves the registry unchanged. The cost is
  // kept in the pattern so that exactly this amount is released later.
  if (!ledger_.charge(uid, cost)) return add_result::NO_MEMORY;
  uint64_t hash = hash_of(key);
  bucket *b = find_bucket(hash, key);
  if (!b) {
    auto fresh = std::make_unique<bucket>();
    fresh->key = std::string(key);
    fresh->hash = hash;
    b = fresh.get();
    by_hash_.emplace(hash, std::move(fresh));
  }
  b->patterns.push_back({object, owner, prefix, uid, cost});
  if (prefix && b->prefixes++ == 0) prefix_length_used(b->key.size(), true);
  // List iterators survive changes to other elements, so this one stays good until its own pattern
  // is erased.
  of_object_.emplace(object, placed{b, std::prev(b->patterns.end())});
  patterns_++;
  return add_result::OK;
}

void event_registry::remove_object(uint32_t object) {
  auto range = of_object_.equal_range(object);
  for (auto k = range.first; k != range.second; ++k) {
    bucket *b = k->second.in;
    const pattern &p = *k->second.at;
    ledger_.release(p.uid, p.cost);
    if (p.prefix && --b->prefixes == 0) prefix_length_used(b->key.size(), false);
    // p refers to the element erased here, so its uid, cost and prefix flag are used first.
    b->patterns.erase(k->second.at);
    patterns_--;
    if (!b->patterns.empty()) continue;
    // Different keys can share a hash, so the bucket is picked by address. No later entry in the
    // range can point to it, as it held no more patterns.
    auto same = by_hash_.equal_range(b->hash);
    for (auto it = same.first; it != same.second; ++it)
      if (it->second.get() == b) {
        by_hash_.erase(it);
        break;
      }
  }
  of_object_.erase(range.first, range.second);
}

size_t event_registry::match(std::string_view name,
                             const std::function<void(uint32_t object, uint32_t owner)> &f) const {
  size_t visited = 0;
  // A listener gets an event once, however many of its patterns match.
  std::unordered_set<uint32_t> told;
  auto visit = [&](const bucket &b, bool exact) {
    for (const pattern &p : b.patterns) {
      visited++;
      if ((exact || p.prefix) && told.insert(p.object).second) f(p.object, p.owner);
    }
  };
  // Keys that match are the name's prefixes that are keys of prefix
  // patterns, shortest (first in byte order) first, then the name itself.
  uint64_t h = 0;
  size_t hashed = 0;
  // For "ab.c" with patterns "*" and "ab.*", lengths 0 and 3 are tried, and the hash is carried on
  // from one to the next. A key as long as the name is left to the exact lookup. f must not change
  // the registry, since these loops hold iterators into it.
  for (auto it = prefix_lengths_.begin(); it != prefix_lengths_.end() && it->first < name.size(); ++it) {
    for (; hashed < it->first; hashed++) h = hash_step(h, static_cast<unsigned char>(name[hashed]));
    visited++;
    if (const bucket *b = find_bucket(h, name.substr(0, it->first)); b && b->prefixes) visit(*b, false);
  }
  for (; hashed < name.size(); hashed++) h = hash_step(h, static_cast<unsigned char>(name[hashed]));
  visited++;
  // The bucket of the full name matches whole, so "ab." and "ab.*" both receive the event "ab.",
  // while only the second receives "ab.c".
  if (const bucket *b = find_bucket(h, name)) visit(*b, true);
  return visited;
}

namespace {

// One copy per matching listener, as INVOKEs numbered by the bus-wide event
// counter; the connection that sent the event (if any) gets none.
void deliver(server &s, uint32_t sender, std::string_view name, blob_span data) {
  size_t visited = s.events().match(name, [&](uint32_t object, uint32_t owner) {
    if (owner == sender) return;
    client *to = s.find_client(owner);
    if (!to || to->dead) return;
    // Nothing is built for a client that would drop it, unless a monitor
    // is to see it; the copy still takes its number.
    uint16_t seq = s.next_event_seq();
    if (s.monitors().empty() && s.forward_dropped(*to, HEADER_LEN + name.size() + data.len)) return;
    frame_builder b(MSG_INVOKE, seq, 0);
    b.put_u32(ATTR_OBJID, object);
    b.put_string(ATTR_METHOD, name);
    b.put_bytes(ATTR_DATA, data.data, data.len);
    std::vector<uint8_t> copy = b.finish();
    if (!body_len_acceptable(static_cast<uint32_t>(copy.size() - HEADER_LEN))) return;
    s.send(*to, std::move(copy), delivery::FORWARD);
  });
  s.spend(visited);
}

void handle_register(server &s, client &c, const msg_header &h, blob_span args) {
  static const field_spec specs[] = {{"object", BLOBMSG_INT32}, {"pattern", BLOBMSG_STRING}};
  attr f[2];
  blobmsg_fields(args.data, args.len, specs, f, 2);
  if (!f[0] || !f[1]) return reply_status(s, c, h, STATUS_INVALID_ARGUMENT);
  uint32_t id = load_be32(blobmsg_value(f[0]).data);
  // The text is cut at its first NUL, so the checks and the stored pattern see the same string.
  blob_span text = blobmsg_value(f[1]);
  std::string_view pattern(reinterpret_cast<const char *>(text.data),
                           strnlen(reinterpret_cast<const char *>(text.data), text.len));
  if (id < FIRST_DYNAMIC_ID) return reply_status(s, c, h, STATUS_PERMISSION_DENIED);
  const bus_object *o = s.objects().find_object(id);
  if (!o) return reply_status(s, c, h, STATUS_NOT_FOUND);
  if (o->owner != c.id || pattern.empty()) return reply_status(s, c, h, STATUS_PERMISSION_DENIED);
  bool prefix = false;
  // The key is checked, not the pattern: a listen entry "net.*" covers "net.eth*", whose key is
  // "net.eth", but "net.eth*" does not cover "net.*", whose key is "net.".
  if (c.uid != 0 && !acl_may_listen(c.acl, event_key(pattern, &prefix)))
    return reply_status(s, c, h, STATUS_PERMISSION_DENIED);
  if (s.events().add(id, c.id, c.uid, pattern) != add_result::OK) return refuse_over_bound(s, c, h);
  reply_status(s, c, h, STATUS_OK);
}

void handle_send(server &s, client &c, const msg_header &h, blob_span args) {
  static const field_spec specs[] = {{"id", BLOBMSG_STRING}, {"data", BLOBMSG_TABLE}};
  attr f[2];
  blobmsg_fields(args.data, args.len, specs, f, 2);
  if (!f[0] || !f[1]) return reply_status(s, c, h, STATUS_INVALID_ARGUMENT);
  blob_span text = blobmsg_value(f[0]);
  std::string_view name(reinterpret_cast<const char *>(text.data),
                        strnlen(reinterpret_cast<const char *>(text.data), text.len));
  // The bus's own events cannot be forged, by root either.
  if (name.substr(0, 5) == "ubus.") return reply_status(s, c, h, STATUS_PERMISSION_DENIED);
  if (c.uid != 0 && !acl_may_send(c.acl, name)) return reply_status(s, c, h, STATUS_PERMISSION_DENIED);
  deliver(s, c.id, name, blobmsg_value(f[1]));
  // OK means the event was accepted; it is sent even if nobody listens or a copy was dropped.
  reply_status(s, c, h, STATUS_OK);
}

}  // namespace

void handle_events_invoke(server &s, client &c, const msg_header &h, const attr_table &tb) {
  attr data = tb[ATTR_DATA];
  if (!data) return reply_status(s, c, h, STATUS_INVALID_ARGUMENT);
  std::string_view method = attr_string(tb[ATTR_METHOD]);
  blob_span args{data.data(), data.len()};
  if (method == "register") return handle_register(s, c, h, args);
  if (method == "send") return handle_send(s, c, h, args);
  reply_status(s, c, h, STATUS_INVALID_COMMAND);
}

void send_system_event(server &s, std::string_view name, const std::vector<uint8_t> &data) {
  // Sender 0 stands for the bus, so deliver() leaves out no client as the sender.
  deliver(s, 0, name, {data.data(), data.size()});
}

void announce_object(server &s, bool added, uint32_t id, const std::string &path) {
  std::vector<uint8_t> data;
  put_blobmsg_int32(data, "id", static_cast<int32_t>(id));
  put_blobmsg_string(data, "path", path);
  send_system_event(s, added ? "ubus.object.add" : "ubus.object.remove", data);
}

}  // namespace ubusd
