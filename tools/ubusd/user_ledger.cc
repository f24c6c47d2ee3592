/*
 * Keeps counts of connections, bytes and queued output per uid and refuses what would pass the
 * bounds. An entry appears on first use, and a close or release drops it again once it is idle.
 * Uid 0 skips the accounting altogether. What was charged or held must later be released with the
 * same size, output through release_output so that both of its counters fall.
 */
#include "user_ledger.h"

namespace ubusd {

bool user_ledger::open_connection(uid_t uid) {
  if (uid == 0) return true;
  entry &e = users_[uid];
  if (e.use.connections >= bounds_.connections) return false;
  e.use.connections++;
  return true;
}

void user_ledger::close_connection(uid_t uid) {
  if (uid == 0) return;
  auto it = users_.find(uid);
  if (it == users_.end() || it->second.use.connections == 0) return;
  it->second.use.connections--;
  forget_if_idle(uid);
}

bool user_ledger::charge(uid_t uid, size_t bytes) {
  if (uid == 0) return true;
  entry &e = users_[uid];
  // The first test keeps the subtraction from wrapping. With a bound of 100 and 90 held, 10 more
  // bytes pass and 11 are refused.
  if (bytes > bounds_.bytes || e.use.bytes > bounds_.bytes - bytes) return false;
  e.use.bytes += bytes;
  return true;
}

void user_ledger::hold(uid_t uid, size_t bytes) {
  if (uid == 0) return;
  users_[uid].use.bytes += bytes;
}

bool user_ledger::fits(uid_t uid, size_t bytes) const {
  if (uid == 0) return true;
  size_t held = usage(uid).bytes;
  return bytes <= bounds_.bytes && held <= bounds_.bytes - bytes;
}

bool user_ledger::charge_output(uid_t uid, size_t bytes, bool hold_anyway) {
  if (uid == 0) return true;
  if (hold_anyway)
    hold(uid, bytes);
  else if (!charge(uid, bytes))
    return false;
  users_[uid].use.queued += bytes;
  return true;
}

void user_ledger::release_output(uid_t uid, size_t bytes) {
  if (uid == 0) return;
  auto it = users_.find(uid);
  if (it == users_.end()) return;
  size_t &queued = it->second.use.queued;
  // This must come before release(), which may erase the entry and checks queued to decide. An
  // excess release stops at zero.
  queued = bytes < queued ? queued - bytes : 0;
  release(uid, bytes);
}

void user_ledger::release(uid_t uid, size_t bytes) {
  if (uid == 0) return;
  auto it = users_.find(uid);
  if (it == users_.end()) return;
  size_t &held = it->second.use.bytes;
  held = bytes < held ? held - bytes : 0;
  forget_if_idle(uid);
}

user_usage user_ledger::usage(uid_t uid) const {
  auto it = users_.find(uid);
  return it == users_.end() ? user_usage{} : it->second.use;
}

bool user_ledger::may_log(uid_t uid, bound_kind kind, time_t now, unsigned *suppressed) {
  entry &e = users_[uid];
  int k = kind == bound_kind::CONNECTIONS ? 0 : 1;
  // A first refusal logs whatever the time. After a line at 100, one at 109 is held back and one
  // at 110 logs; so does one at 95, after the clock was set back.
  if (e.ever_logged[k] && now - e.logged[k] < LOG_INTERVAL && now >= e.logged[k]) {
    e.unlogged[k]++;
    return false;
  }
  *suppressed = e.unlogged[k];
  e.unlogged[k] = 0;
  e.logged[k] = now;
  e.ever_logged[k] = true;
  return true;
}

// A user that holds nothing is dropped from the table, unless a recent log
// line must still hold back the next one.
void user_ledger::forget_if_idle(uid_t uid) {
  auto it = users_.find(uid);
  if (it == users_.end()) return;
  const entry &e = it->second;
  if (e.use.connections == 0 && e.use.bytes == 0 && e.use.queued == 0 && !e.ever_logged[0] && !e.ever_logged[1])
    users_.erase(it);
}

}  // namespace ubusd
