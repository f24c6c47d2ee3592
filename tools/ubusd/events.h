// Events: the system object 1, with which clients register listener
// objects for event name patterns and send events; and the events the bus
// sends itself (objects added and removed, ACL files read).
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "registry.h"
#include "user_ledger.h"
#include "wire.h"

namespace ubusd {

class server;
struct client;

// A pattern ending in '*' (one '*' taken off) matches every name that
// begins with the rest, its key; any other pattern only itself.
std::string_view event_key(std::string_view pattern, bool* prefix);

class event_registry {
 public:
  explicit event_registry(user_ledger& ledger) : ledger_(ledger) {}
  event_registry(const event_registry&) = delete;
  event_registry& operator=(const event_registry&) = delete;
  ~event_registry();

  // Registers a pattern for a listener object of client owner, charged to
  // uid. The same pattern may be registered any number of times.
  add_result add(uint32_t object, uint32_t owner, uid_t uid, std::string_view pattern);
  // Drops every pattern of the object.
  void remove_object(uint32_t object);
  // Calls f once for each listener object with a pattern that matches name:
  // in byte order of the keys, and in registration order for equal keys.
  void match(std::string_view name, const std::function<void(uint32_t object, uint32_t owner)>& f) const;
  size_t size() const { return by_key_.size(); }

 private:
  struct pattern {
    uint32_t object;
    uint32_t owner;
    bool prefix;
    uid_t uid;
    size_t cost;
  };
  user_ledger& ledger_;
  // A multimap keeps equal keys in the order they were inserted.
  std::multimap<std::string, pattern, std::less<>> by_key_;
  std::multimap<uint32_t, std::string> keys_of_;  // object -> its keys, to drop them
};

// INVOKE of the events object: "register" and "send".
void handle_events_invoke(server& s, client& c, const msg_header& h, const attr_table& tb);

// An event from the bus itself: every matching listener gets it, the client
// that caused it too. data: a blobmsg table body.
void send_system_event(server& s, std::string_view name, const std::vector<uint8_t>& data);
// ubus.object.add / ubus.object.remove for an object with a path.
void announce_object(server& s, bool added, uint32_t id, const std::string& path);

}  // namespace ubusd
