/*
 * Holds the next nominal pause in the caller's struct, so init must run before the first next.
 */
#include "jittered_backoff.h"

void jittered_backoff_init(jittered_backoff *b, int first_ms, int max_ms) {
  b->first_ms = first_ms;
  b->max_ms = max_ms;
  b->nominal_ms = 0;
}

void jittered_backoff_reset(jittered_backoff *b) { b->nominal_ms = 0; }

int jittered_backoff_next(jittered_backoff *b, uint32_t random) {
  int nominal = b->nominal_ms < b->first_ms ? b->first_ms : b->nominal_ms;
  // Testing against half the ceiling keeps the doubling from overflowing: with max_ms 60000, 32000
  // becomes 60000.
  b->nominal_ms = nominal >= b->max_ms / 2 ? b->max_ms : nominal * 2;
  int spread = nominal / 2;  // the width of +-25 %
  int pause = nominal - nominal / 4 + (spread > 0 ? static_cast<int>(random % static_cast<uint32_t>(spread + 1)) : 0);
  return pause > b->max_ms ? b->max_ms : pause;
}
