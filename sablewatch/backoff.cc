// Doubling pauses with a ceiling.
#include "backoff.h"

void backoff_reset(backoff *b) { b->next_ms = BACKOFF_FIRST_MS; }

int backoff_next(backoff *b) {
  // A zeroed record also starts at 200, without a reset.
  if (b->next_ms < BACKOFF_FIRST_MS) b->next_ms = BACKOFF_FIRST_MS;
  int pause = b->next_ms;
  // From 2500 up the ceiling replaces doubling: 1600, 3200, then 5000.
  b->next_ms = pause >= BACKOFF_MAX_MS / 2 ? BACKOFF_MAX_MS : pause * 2;
  return pause;
}
