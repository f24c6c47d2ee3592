// One line per address per minute, with a fake clock.
#include <gtest/gtest.h>

#include "log_limiter.h"

namespace {

// Writes n high byte first into the last two bytes, so nth(1000) ends in 03 e8. Numbers up to
// 65535 give distinct addresses.
client_address nth(unsigned n) {
  client_address a{};
  a.bytes[14] = static_cast<uint8_t>(n >> 8);
  a.bytes[15] = static_cast<uint8_t>(n);
  return a;
}

TEST(LogLimiter, OncePerMinutePerAddress) {
  log_limiter l;
  log_limiter_init(&l);
  client_address a = nth(1), b = nth(2);
  // Times are in milliseconds. The minute runs from the last allowed line and a refused try does
  // not extend it: a is allowed at 1000, refused at 60999 and allowed again at 61000.
  struct step {
    const client_address *who;
    int64_t at;
    bool allowed;
  } steps[] = {
      {&a, 1000, true},   {&a, 1001, false}, {&b, 1002, true},    {&a, 60999, false}, {&a, 61000, true},
      {&b, 61001, false}, {&b, 61002, true}, {&a, 120999, false}, {&a, 121000, true},
  };
  for (const auto &s : steps) EXPECT_EQ(log_limiter_allow(&l, s.who, s.at), s.allowed) << s.at;
}

TEST(LogLimiter, ManyAddressesForgetTheOldest) {
  log_limiter l;
  log_limiter_init(&l);
  for (unsigned i = 0; i < LIMITER_ADDRESSES; i++) {
    client_address a = nth(i);
    EXPECT_TRUE(log_limiter_allow(&l, &a, 1000 + i));
  }
  for (unsigned i = 0; i < LIMITER_ADDRESSES; i++) {
    client_address a = nth(i);
    EXPECT_FALSE(log_limiter_allow(&l, &a, 2000)) << i;
  }
  client_address fresh = nth(1000);
  EXPECT_TRUE(log_limiter_allow(&l, &fresh, 3000));
  client_address first = nth(0);
  EXPECT_TRUE(log_limiter_allow(&l, &first, 3001)) << "the oldest made room";
  // The first address, coming back, pushed out nth(1), by then the oldest. So nth(2) is the one to
  // ask: its line at 1002 is still remembered.
  client_address second = nth(2);
  EXPECT_FALSE(log_limiter_allow(&l, &second, 3002));
}

}  // namespace
