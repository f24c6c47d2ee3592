// The bus's objects and object types, and the random ids that name them and
// the clients.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "user_ledger.h"

namespace ubusd {

// Ids below this are reserved for the system objects (1 events, 2 ACL,
// 3 monitor); every id the bus hands out is random and at least this.
constexpr uint32_t FIRST_DYNAMIC_ID = 1024;
constexpr uint32_t SYSTEM_OBJECT_EVENTS = 1;
constexpr uint32_t SYSTEM_OBJECT_ACL = 2;
constexpr uint32_t SYSTEM_OBJECT_MONITOR = 3;

// A random id >= FIRST_DYNAMIC_ID for which in_use() is false.
uint32_t random_id(const std::function<bool(uint32_t)> &in_use);

struct object_type {
  uint32_t id = 0;
  // The method entries of the signature, each padded, as they are sent back
  // in a LOOKUP reply.
  std::vector<uint8_t> signature;
  size_t n_methods = 0;
  // Objects of this type plus one while the client that declared it is
  // connected, so that a client may drop its last object and register a new
  // one by type id.
  unsigned refs = 0;
  unsigned objects = 0;  // objects of this type alone
  uid_t uid = 0;         // the user charged for it
  size_t cost = 0;       // what was charged
};

struct bus_object {
  uint32_t id = 0;
  uint32_t owner = 0;  // client id
  bool has_path = false;
  std::string path;
  uint32_t type = 0;  // 0: none
  uid_t uid = 0;      // the owner's user, charged for it
  size_t cost = 0;
};

// Why adding a type or an object failed.
enum class add_result { OK, INVALID, NO_MEMORY };

class registry {
 public:
  // Each object and type is charged to its user in ledger, and released
  // when it goes.
  explicit registry(user_ledger &ledger) : ledger_(ledger) {}

  // Creates a type from a signature's payload, charged to uid: INVALID if a
  // method entry is not a named blobmsg attribute, NO_MEMORY if uid is at
  // its bound.
  add_result add_type(const uint8_t *sig, size_t len, uid_t uid, uint32_t *id);
  const object_type *find_type(uint32_t id) const;
  void ref_type(uint32_t id);
  void unref_type(uint32_t id);

  bool path_taken(std::string_view path) const;
  // Adds an object charged to uid, with extra bytes (a signature it uses
  // that another object declared); the path must be free and the type (if
  // any) known. NO_MEMORY if uid is at its bound.
  add_result add_object(uint32_t owner, uid_t uid, const std::string *path, uint32_t type, size_t extra, uint32_t *id);
  const bus_object *find_object(uint32_t id) const;
  void remove_object(uint32_t id);

  // Objects with a path, in strcmp order of their paths, with their type
  // (null if none). prefix: every path starting with it; otherwise exactly
  // that path. Starts after the path *after when given; stops when f
  // returns false. True when no object was left to visit.
  bool visit_paths(std::string_view path, bool prefix, const std::string *after,
                   const std::function<bool(const bus_object &, const object_type *)> &f) const;

  size_t object_count() const { return objects_.size(); }
  size_t type_count() const { return types_.size(); }

 private:
  user_ledger &ledger_;
  std::unordered_map<uint32_t, bus_object> objects_;
  std::map<std::string, uint32_t, std::less<>> by_path_;
  std::unordered_map<uint32_t, object_type> types_;
};

}  // namespace ubusd
