// Reconnect pauses: quick first, doubling, capped at five seconds.
#include <gtest/gtest.h>

#include <vector>

#include "backoff.h"

// Draws nine pauses in a row to check that they double from 200 and hold at 5000, and that a reset
// or an all-zero struct starts again at 200.
TEST(Backoff, DoublesToTheCapAndStartsOverAfterAReset) {
  backoff b;
  backoff_reset(&b);
  std::vector<int> got;
  for (int i = 0; i < 9; ++i) got.push_back(backoff_next(&b));
  EXPECT_EQ(got, (std::vector<int>{200, 400, 800, 1600, 3200, 5000, 5000, 5000, 5000}));
  // The pause stood at the cap, so getting 200 next shows that the reset drops the whole run of
  // doublings.
  backoff_reset(&b);
  EXPECT_EQ(backoff_next(&b), 200);
  backoff zeroed = {};
  EXPECT_EQ(backoff_next(&zeroed), 200);
}
