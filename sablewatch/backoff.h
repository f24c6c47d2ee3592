// Pauses between attempts to reach charon again: short at first so a
// restarted daemon is found quickly, doubling, never above BACKOFF_MAX_MS.
#pragma once

constexpr int BACKOFF_FIRST_MS = 200;
constexpr int BACKOFF_MAX_MS = 5000;

struct backoff {
  int next_ms;
};

void backoff_reset(backoff *b);
// The pause before the next attempt; each call doubles the one after it.
int backoff_next(backoff *b);
