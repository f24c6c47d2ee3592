/*
 * Keeps objects and types in maps by id, with a second map from path to object id for ordered
 * listings. Adding charges the user's ledger before anything is stored, and the cost kept in the
 * entry is what removal releases. A type lives by its reference count, so removing an object may
 * end its type too.
 */
#include "registry.h"

#include <sys/random.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>

#include "wire.h"

namespace ubusd {

uint32_t random_id(const std::function<bool(uint32_t)> &in_use) {
  for (;;) {
    uint32_t v = 0;
    ssize_t n = getrandom(&v, sizeof v, 0);
    if (n != static_cast<ssize_t>(sizeof v)) {
      if (n < 0 && errno == EINTR) continue;
      perror("ubusd: getrandom");
      abort();
    }
    // Reserved and taken values are drawn again: 700 is below 1024, so it is not returned.
    if (v >= FIRST_DYNAMIC_ID && !in_use(v)) return v;
  }
}

add_result registry::add_type(const uint8_t *sig, size_t len, uid_t uid, uint32_t *id) {
  object_type t;
  bool ok = true;
  for_each_attr(sig, len, [&](attr a) {
    if (!blobmsg_attr_valid(a, true)) {
      ok = false;
      return false;
    }
    size_t at = t.signature.size();
    // The resize zero-fills the padding: an entry of 13 bytes takes 16, the last three zero.
    t.signature.resize(at + pad4(a.raw_len()), 0);
    std::copy(a.head, a.head + a.raw_len(), t.signature.begin() + static_cast<ptrdiff_t>(at));
    t.n_methods++;
    return true;
  });
  if (!ok) return add_result::INVALID;
  t.uid = uid;
  t.cost = TYPE_COST + t.signature.size();
  if (!ledger_.charge(uid, t.cost)) return add_result::NO_MEMORY;
  t.id = random_id([this](uint32_t v) { return types_.count(v) != 0; });
  *id = t.id;
  // Stored with refs at 0: the caller takes the first reference with ref_type(), as unref_type()
  // counts down before it tests for 0.
  types_.emplace(t.id, std::move(t));
  return add_result::OK;
}

const object_type *registry::find_type(uint32_t id) const {
  auto it = types_.find(id);
  return it == types_.end() ? nullptr : &it->second;
}

void registry::ref_type(uint32_t id) {
  auto it = types_.find(id);
  if (it != types_.end()) it->second.refs++;
}

void registry::unref_type(uint32_t id) {
  auto it = types_.find(id);
  if (it == types_.end() || --it->second.refs != 0) return;
  ledger_.release(it->second.uid, it->second.cost);
  types_.erase(it);
}

bool registry::path_taken(std::string_view path) const { return by_path_.find(path) != by_path_.end(); }

add_result registry::add_object(uint32_t owner, uid_t uid, const std::string *path, uint32_t type, size_t extra,
                                uint32_t *id) {
  bus_object o;
  o.uid = uid;
  o.cost = OBJECT_COST + (path ? path->size() * 2 : 0) + extra;  // the path is kept twice
  if (!ledger_.charge(uid, o.cost)) return add_result::NO_MEMORY;
  o.id = random_id([this](uint32_t v) { return objects_.count(v) != 0; });
  o.owner = owner;
  o.type = type;
  if (path) {
    o.has_path = true;
    o.path = *path;
    // emplace() keeps an existing entry, so the caller checks path_taken() first; otherwise two
    // objects would share one path entry.
    by_path_.emplace(o.path, o.id);
  }
  if (type) {
    ref_type(type);
    types_.at(type).objects++;
  }
  *id = o.id;
  objects_.emplace(o.id, std::move(o));
  return add_result::OK;
}

const bus_object *registry::find_object(uint32_t id) const {
  auto it = objects_.find(id);
  return it == objects_.end() ? nullptr : &it->second;
}

void registry::remove_object(uint32_t id) {
  auto it = objects_.find(id);
  if (it == objects_.end()) return;
  if (it->second.has_path) by_path_.erase(it->second.path);
  uint32_t type = it->second.type;
  ledger_.release(it->second.uid, it->second.cost);
  objects_.erase(it);
  // The count drops before unref_type(), which may erase the type.
  if (auto t = types_.find(type); type && t != types_.end()) t->second.objects--;
  if (type) unref_type(type);
}

bool registry::visit_paths(std::string_view path, bool prefix, const std::string *after,
                           const std::function<bool(const bus_object &, const object_type *)> &f) const {
  auto visit = [&](uint32_t id) {
    const bus_object &o = objects_.at(id);
    return f(o, o.type ? find_type(o.type) : nullptr);
  };
  if (!prefix) {
    if (after) return true;
    auto it = by_path_.find(path);
    return it == by_path_.end() || visit(it->second);
  }
  // Resuming goes by path, not by iterator, so the map may change between calls: after "net.a" the
  // walk goes on at the next greater path even if "net.a" is gone.
  auto it = after && *after >= path ? by_path_.upper_bound(*after) : by_path_.lower_bound(path);
  for (; it != by_path_.end(); ++it) {
    // Paths sharing a prefix lie together in the sorted map, so the first mismatch ends the walk.
    if (it->first.compare(0, path.size(), path) != 0) break;
    if (!visit(it->second)) return false;
  }
  return true;
}

}  // namespace ubusd
