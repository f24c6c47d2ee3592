// Pauses between attempts to reach a peer that may stay away for long (an
// MQTT broker): from a first pause doubling to a ceiling, each drawn within
// +-25 % of its nominal value so that a fleet of gateways that lost the same
// broker does not come back in step. Pure: the caller passes the random
// number, the tests pass their own.
#pragma once

#include <stdint.h>

struct jittered_backoff {
  int first_ms;
  int max_ms;
  int nominal_ms;  // the next pause before jitter; 0 after a reset
};

void jittered_backoff_init(jittered_backoff *b, int first_ms, int max_ms);
// After a success: the next pause is the first again.
void jittered_backoff_reset(jittered_backoff *b);
// The next pause, in [0.75, 1.25] x nominal and never above max_ms;
// RANDOM is any 32-bit random number.
int jittered_backoff_next(jittered_backoff *b, uint32_t random);
