// One log line per client address per minute: a client refused again and
// again (not on the allow-list, over the connection bound) must not fill
// the log. Remembers the most recent addresses; the clock is passed in.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "address_filter.h"

constexpr size_t LIMITER_ADDRESSES = 32;
constexpr int64_t LIMITER_PERIOD_MS = 60000;

struct log_limiter {
  client_address address[LIMITER_ADDRESSES];
  int64_t logged_ms[LIMITER_ADDRESSES];
  bool used[LIMITER_ADDRESSES];
};

void log_limiter_init(log_limiter *l);

// Whether a line about this address may be written now; true also counts
// as having written it.
bool log_limiter_allow(log_limiter *l, const client_address *a, int64_t now_ms);
