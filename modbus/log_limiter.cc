#include "log_limiter.h"

#include <string.h>

void log_limiter_init(log_limiter *l) { memset(l, 0, sizeof *l); }

bool log_limiter_allow(log_limiter *l, const client_address *a, int64_t now_ms) {
  size_t slot = LIMITER_ADDRESSES, oldest = 0;
  for (size_t i = 0; i < LIMITER_ADDRESSES; i++) {
    if (l->used[i] && !memcmp(&l->address[i], a, sizeof *a)) {
      slot = i;
      break;
    }
    if (!l->used[i] || (l->used[oldest] && l->logged_ms[i] < l->logged_ms[oldest])) oldest = i;
  }
  if (slot < LIMITER_ADDRESSES) {
    if (now_ms - l->logged_ms[slot] < LIMITER_PERIOD_MS) return false;
    l->logged_ms[slot] = now_ms;
    return true;
  }
  // A new address takes a free slot, else the one logged longest ago.
  l->used[oldest] = true;
  l->address[oldest] = *a;
  l->logged_ms[oldest] = now_ms;
  return true;
}
