// The bus's per-user accounting on its own: bounds, root, giving back, and
// the pace of its log lines, with the clock passed in.
#include <gtest/gtest.h>

#include "user_ledger.h"

namespace ubusd {
namespace {

// Calls the ledger directly, without a daemon, to check how it limits the connections and bytes of
// each user. Every test has its own ledger, and its calls build on one another, so their order
// matters. The bounds are a number of connections and a number of bytes, each applied per user. A
// refused request leaves the user's usage as it was, and uid 0 is neither refused nor counted.
TEST(UserLedger, ConnectionsStopAtTheBoundAndComeBack) {
  user_ledger l;
  l.set_bounds({2, 1000});
  EXPECT_TRUE(l.open_connection(7));
  EXPECT_TRUE(l.open_connection(7));
  EXPECT_FALSE(l.open_connection(7));
  EXPECT_TRUE(l.open_connection(8)) << "each user has its own bound";
  EXPECT_EQ(l.usage(7).connections, 2u);
  l.close_connection(7);
  EXPECT_TRUE(l.open_connection(7));
  for (int i = 0; i < 100; i++) EXPECT_TRUE(l.open_connection(0)) << "root is not bounded";
  EXPECT_EQ(l.usage(0).connections, 0u);
}

// The steps share one ledger. User 5 takes 600 and then 400 and holds exactly 1000, which is
// allowed; one byte more is refused and leaves 1000. Releasing 5000 while holding 1000 stops at 0
// instead of wrapping around.
TEST(UserLedger, ChargesUpToTheBoundExactly) {
  struct step {
    uid_t uid;
    size_t bytes;
    bool charge;  // else release
    bool ok;
    size_t held_after;
  } steps[] = {
      {5, 600, true, true, 600},    {5, 400, true, true, 1000}, {5, 1, true, false, 1000},
      {6, 1000, true, true, 1000},  {5, 400, false, true, 600}, {5, 401, true, false, 600},
      {5, 400, true, true, 1000},   {5, 5000, false, true, 0},  {5, ~size_t{0}, true, false, 0},
      {0, 1u << 30, true, true, 0},
  };
  user_ledger l;
  l.set_bounds({10, 1000});
  int i = 0;
  for (const step &s : steps) {
    // release() reports nothing, so ok stays true for those steps, and only the amount held is
    // really tested.
    bool ok = true;
    if (s.charge)
      ok = l.charge(s.uid, s.bytes);
    else
      l.release(s.uid, s.bytes);
    EXPECT_EQ(ok, s.ok) << "step " << i;
    EXPECT_EQ(l.usage(s.uid).bytes, s.held_after) << "step " << i;
    i++;
  }
}

TEST(UserLedger, OneLogLinePerUserAndKindPerInterval) {
  user_ledger l;
  // Starts at 99 so that the 0 expected after the first call proves that the ledger wrote it.
  unsigned suppressed = 99;
  EXPECT_TRUE(l.may_log(5, bound_kind::MEMORY, 1000, &suppressed));
  EXPECT_EQ(suppressed, 0u);
  EXPECT_FALSE(l.may_log(5, bound_kind::MEMORY, 1001, &suppressed));
  EXPECT_FALSE(l.may_log(5, bound_kind::MEMORY, 1009, &suppressed));
  EXPECT_TRUE(l.may_log(5, bound_kind::CONNECTIONS, 1009, &suppressed)) << "kinds are paced apart";
  EXPECT_TRUE(l.may_log(6, bound_kind::MEMORY, 1009, &suppressed)) << "users are paced apart";
  EXPECT_TRUE(l.may_log(5, bound_kind::MEMORY, 1000 + user_ledger::LOG_INTERVAL, &suppressed));
  // Counts the refusals at 1001 and 1009. The lines allowed for the other kind and the other user
  // do not add to it.
  EXPECT_EQ(suppressed, 2u);
  // A clock that steps back does not silence the log.
  EXPECT_TRUE(l.may_log(5, bound_kind::MEMORY, 10, &suppressed));
}

}  // namespace
}  // namespace ubusd
