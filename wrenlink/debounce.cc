#include "debounce.h"

void debounce_init(debounce *d, uint32_t hold_ms, int start_value) {
  d->hold_ms = hold_ms;
  d->settled = start_value ? 1 : 0;
  d->raw = d->settled;
  d->raw_since = 0;
}

int debounce_seen(debounce *d, int value, uint64_t now) {
  value = value ? 1 : 0;
  // A read that repeats the level keeps its start: a contact that holds
  // still is what the hold time measures.
  if (value != d->raw) {
    d->raw = value;
    d->raw_since = now;
  }
  if (d->hold_ms == 0 && d->raw != d->settled) {
    d->settled = d->raw;
    return 1;
  }
  return 0;
}

int64_t debounce_due(const debounce *d, uint64_t now) {
  if (d->raw == d->settled) return -1;
  uint64_t end = d->raw_since + d->hold_ms;
  return end > now ? static_cast<int64_t>(end - now) : 0;
}

int debounce_expire(debounce *d, uint64_t now) {
  if (d->raw == d->settled || now < d->raw_since + d->hold_ms) return 0;
  d->settled = d->raw;
  return 1;
}
