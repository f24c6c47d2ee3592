// Events: the system object 1, with which clients register listener
// objects for event name patterns and send events; and the events the bus
// sends itself (objects added and removed, ACL files read).
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "registry.h"
#include "user_ledger.h"
#include "wire.h"

namespace ubusd {

class server;
struct client;

// A pattern ending in '*' (one '*' taken off) matches every name that
// begins with the rest, its key; any other pattern only itself.
std::string_view event_key(std::string_view pattern, bool *prefix);

class event_registry {
 public:
  explicit event_registry(user_ledger &ledger);
  event_registry(const event_registry &) = delete;
  event_registry &operator=(const event_registry &) = delete;
  ~event_registry();

  // Registers a pattern for a listener object of client owner, charged to
  // uid. The same pattern may be registered any number of times.
  add_result add(uint32_t object, uint32_t owner, uid_t uid, std::string_view pattern);
  // Drops every pattern of the object, in proportion to its own patterns.
  void remove_object(uint32_t object);
  // Calls f once for each listener object with a pattern that matches name:
  // in byte order of the keys, and in registration order for equal keys.
  // Looks only at keys that match (the name and its prefixes that are keys
  // of prefix patterns); returns the patterns and keys it looked at.
  size_t match(std::string_view name, const std::function<void(uint32_t object, uint32_t owner)> &f) const;
  size_t size() const { return patterns_; }

 private:
  struct pattern {
    uint32_t object;
    uint32_t owner;
    bool prefix;
    uid_t uid;
    size_t cost;
  };
  // Every pattern with the same key, in registration order.
  struct bucket {
    std::string key;
    uint64_t hash = 0;
    std::list<pattern> patterns;
    size_t prefixes = 0;  // how many of them are prefix patterns
  };
  struct placed {
    bucket *in;
    std::list<pattern>::iterator at;
  };
  uint64_t hash_step(uint64_t h, unsigned char c) const;
  uint64_t hash_of(std::string_view s) const;
  bucket *find_bucket(uint64_t hash, std::string_view key) const;
  void prefix_length_used(size_t length, bool more);

  user_ledger &ledger_;
  uint64_t base_;  // of the rolling hash, random: names cannot be chosen to collide
  size_t patterns_ = 0;
  // Every bucket by the hash of its key: an exact name and each of its
  // prefixes are looked up with one pass over the name.
  std::unordered_multimap<uint64_t, std::unique_ptr<bucket>> by_hash_;
  // Lengths of the keys of buckets holding prefix patterns, with how many
  // buckets have each: a name is looked up only at these lengths.
  std::map<size_t, size_t> prefix_lengths_;
  std::unordered_multimap<uint32_t, placed> of_object_;  // to drop an object's patterns
};

// INVOKE of the events object: "register" and "send".
void handle_events_invoke(server &s, client &c, const msg_header &h, const attr_table &tb);

// An event from the bus itself: every matching listener gets it, the client
// that caused it too. data: a blobmsg table body.
void send_system_event(server &s, std::string_view name, const std::vector<uint8_t> &data);
// ubus.object.add / ubus.object.remove for an object with a path.
void announce_object(server &s, bool added, uint32_t id, const std::string &path);

}  // namespace ubusd
