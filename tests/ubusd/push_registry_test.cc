// The events, subscription and monitor registries on their own: order of
// delivery, and that everything they charge to a user is given back.
#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

#include "events.h"
#include "monitor.h"
#include "subscriptions.h"
#include "user_ledger.h"

namespace ubusd {
namespace {

// Drives the registries directly, with no daemon or socket, against a user_ledger that is built
// first and handed to each of them. One test reads the order of delivery through match; the other
// adds event, subscription and monitor entries for one user until the bound is hit, then watches
// the held bytes fall as entries are removed. The ledger sits outside the registries' scope, so it
// can still be read once they are destroyed.
constexpr uid_t ALICE = 2001;

std::vector<uint32_t> listeners_of(const event_registry &r, std::string_view name) {
  std::vector<uint32_t> out;
  r.match(name, [&](uint32_t object, uint32_t) { out.push_back(object); });
  return out;
}

TEST(EventRegistry, KeysInByteOrderThenRegistrationOrderOncePerObject) {
  user_ledger ledger;
  event_registry r(ledger);
  struct reg {
    uint32_t object;
    const char *pattern;
  } regs[] = {{10, "foo"},  {11, "*"}, {12, "foo"}, {13, "f*"},    {14, "foo"},
              {14, "foo*"}, {14, "*"}, {15, "fo"},  {16, "foo.*"}, {17, "foo**"}};
  for (const reg &g : regs) ASSERT_EQ(r.add(g.object, 1, 0, g.pattern), add_result::OK);
  struct row {
    const char *name;
    std::vector<uint32_t> objects;
  } rows[] = {
      {"foo", {11, 14, 13, 10, 12}},
      {"foo.bar", {11, 14, 13, 16}},
      {"foo*x", {11, 14, 13, 17}},
      {"fo", {11, 14, 13, 15}},
      {"", {11, 14}},
      {"g", {11, 14}},
  };
  for (const row &w : rows) EXPECT_EQ(listeners_of(r, w.name), w.objects) << "'" << w.name << "'";
  r.remove_object(14);
  EXPECT_EQ(listeners_of(r, "foo"), (std::vector<uint32_t>{11, 13, 10, 12}));
}

// Matching looks at the keys that match and at the prefix lengths in use,
// however many other patterns there are.
TEST(EventRegistry, MatchLooksOnlyAtKeysThatMatch) {
  struct row {
    const char *what;
    std::vector<std::string> others;  // registered 2000 times each, with a number
    size_t at_most;                   // patterns and keys looked at for "ev.z"
  } rows[] = {
      {"exact keys that sort before the name", {"ev.a"}, 3},
      {"prefix patterns that do not match", {"ev.b*", "ev.c.*"}, 4},
      {"exact keys that sort after the name", {"ev.zz"}, 3},
  };
  for (const row &w : rows) {
    user_ledger ledger;
    event_registry r(ledger);
    uint32_t object = 10;
    for (const std::string &other : w.others)
      for (int i = 0; i < 2000; i++) {
        std::string p = other;
        bool prefix = p.back() == '*';
        if (prefix) p.pop_back();
        ASSERT_EQ(r.add(object++, 1, 0, p + std::to_string(i) + (prefix ? "*" : "")), add_result::OK);
      }
    ASSERT_EQ(r.add(1, 1, 0, "ev.z"), add_result::OK);
    ASSERT_EQ(r.add(2, 1, 0, "ev.*"), add_result::OK);
    std::vector<uint32_t> got;
    size_t looked = r.match("ev.z", [&](uint32_t o, uint32_t) { got.push_back(o); });
    EXPECT_EQ(got, (std::vector<uint32_t>{2, 1})) << w.what;
    EXPECT_LE(looked, w.at_most + 2) << w.what;
  }
}

TEST(PushRegistries, GiveBackAllTheyCharge) {
  user_ledger ledger;
  ledger.set_bounds({10, 1000});
  {
    event_registry events(ledger);
    subscription_registry subs(ledger);
    monitor_set monitors(ledger);
    ASSERT_EQ(events.add(1, 1, ALICE, "a.*"), add_result::OK);
    ASSERT_EQ(events.add(1, 1, ALICE, "b"), add_result::OK);
    bool was_empty = false, now_empty = false;
    ASSERT_EQ(subs.add(100, 2, ALICE, &was_empty), add_result::OK);
    EXPECT_TRUE(was_empty);
    ASSERT_EQ(subs.add(100, 2, ALICE, &was_empty), add_result::OK);
    EXPECT_FALSE(was_empty);
    ASSERT_EQ(subs.add(101, 2, ALICE, &was_empty), add_result::OK);
    ASSERT_EQ(monitors.add(7, ALICE), add_result::OK);
    ASSERT_EQ(monitors.add(7, ALICE), add_result::OK);
    size_t held = ledger.usage(ALICE).bytes;
    EXPECT_EQ(held, 2 * REGISTRATION_COST + 2 * 2 + 2 * 1 + 4 * REGISTRATION_COST) << "a second monitor add is free";
    // Up to the bound, then no more, of any kind.
    while (events.add(1, 1, ALICE, "c") == add_result::OK) {}
    EXPECT_EQ(subs.add(102, 2, ALICE, &was_empty), add_result::NO_MEMORY);
    EXPECT_EQ(monitors.add(8, ALICE), add_result::NO_MEMORY);
    events.remove_object(1);
    EXPECT_EQ(ledger.usage(ALICE).bytes, 4 * REGISTRATION_COST);
    EXPECT_TRUE(subs.remove_one(100, 2, &now_empty));
    EXPECT_FALSE(now_empty);
    std::vector<uint32_t> emptied = subs.drop_subscriber(2);
    std::sort(emptied.begin(), emptied.end());
    EXPECT_EQ(emptied, (std::vector<uint32_t>{100, 101})) << "targets left without subscribers";
    EXPECT_EQ(ledger.usage(ALICE).bytes, REGISTRATION_COST) << "the monitor's";
    ASSERT_EQ(monitors.add(7, ALICE), add_result::OK);
  }
  // What is left when the registries go is given back as well.
  EXPECT_EQ(ledger.usage(ALICE).bytes, 0u);
}

}  // namespace
}  // namespace ubusd
