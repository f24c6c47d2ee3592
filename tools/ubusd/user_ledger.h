// What the bus holds for each non-root user: its connections and the memory
// of its objects, types and registrations, each against a bound. One local
// user must not be able to starve the bus for everyone else; root is never
// bounded (the system's own services run as root).
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <ctime>
#include <unordered_map>

namespace ubusd {

struct user_bounds {
  size_t connections;
  size_t bytes;
};

// Far above what a legitimate service holds (a few connections, objects of a
// few kilobytes) and small enough that a hostile user stays well within tens
// of megabytes.
constexpr user_bounds DEFAULT_USER_BOUNDS{64, 16u << 20};

// What the bus counts for each piece of state it keeps for a client: the
// record itself and the bookkeeping around it, plus its variable part.
constexpr size_t OBJECT_COST = 160;
constexpr size_t TYPE_COST = 128;
constexpr size_t REGISTRATION_COST = 96;

enum class bound_kind { CONNECTIONS, MEMORY };

struct user_usage {
  size_t connections = 0;
  size_t bytes = 0;   // everything held, the queued output included
  size_t queued = 0;  // output queued for the user's clients
};

class user_ledger {
 public:
  void set_bounds(user_bounds b) { bounds_ = b; }
  const user_bounds &bounds() const { return bounds_; }

  // Counts a new connection of uid; false, counting nothing, when the user
  // is at its bound.
  bool open_connection(uid_t uid);
  void close_connection(uid_t uid);
  // Charges bytes of state to uid; false, charging nothing, when that would
  // take the user past its bound.
  bool charge(uid_t uid, size_t bytes);
  // Counts bytes even past the bound: what the bus keeps whatever the bound
  // says (answers to the user's own requests, whole messages it sent).
  void hold(uid_t uid, size_t bytes);
  void release(uid_t uid, size_t bytes);
  // Whether charge(uid, bytes) would succeed.
  bool fits(uid_t uid, size_t bytes) const;
  // Output: charged or held like the rest, and counted apart as well.
  bool charge_output(uid_t uid, size_t bytes, bool hold_anyway);
  void release_output(uid_t uid, size_t bytes);
  user_usage usage(uid_t uid) const;

  // Whether a refusal of this kind for uid may be logged at time now: one
  // line per user and kind per LOG_INTERVAL seconds. *suppressed gets the
  // refusals left unlogged since the last line.
  static constexpr time_t LOG_INTERVAL = 10;
  bool may_log(uid_t uid, bound_kind kind, time_t now, unsigned *suppressed);

 private:
  struct entry {
    user_usage use;
    time_t logged[2] = {0, 0};
    bool ever_logged[2] = {false, false};
    unsigned unlogged[2] = {0, 0};
  };
  void forget_if_idle(uid_t uid);

  user_bounds bounds_ = DEFAULT_USER_BOUNDS;
  std::unordered_map<uid_t, entry> users_;
};

}  // namespace ubusd
