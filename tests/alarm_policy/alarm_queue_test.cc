// Who gets which alarm file when, against a fake clock: the alarm policy
// decides when an alarm is raised, the queue which recipient's file goes out
// next. Each row is a stream of input changes; the clock runs between them,
// writing each file exactly when the queue says it may.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "alarm_policy.h"
#include "alarm_queue.h"
#include "case_name.h"

namespace {

constexpr uint64_t S = 1000;
constexpr uint32_t PAUSE = 2 * S;

struct file {
  uint64_t at;
  std::string to;
  size_t slot;
  int version;  // which post of the slot it carries
};

// The queue with a fake clock and the texts of each slot as post numbers.
struct harness {
  alarm_queue q;
  uint64_t now = 0;
  int versions[ALARM_SLOTS] = {};
  std::vector<file> files;

  explicit harness(std::vector<const char *> numbers) {
    alarm_queue_init(&q, PAUSE);
    alarm_queue_set_recipients(&q, numbers.data(), numbers.size());
  }
  void post(size_t slot = ALARM_SLOT_INPUT) {
    versions[slot]++;
    alarm_queue_post(&q, slot);
  }
  // Writes every file that falls due up to t.
  void run_to(uint64_t t) {
    for (;;) {
      int64_t due = alarm_queue_due(&q, now);
      if (due < 0 || now + static_cast<uint64_t>(due) > t) break;
      now += static_cast<uint64_t>(due);
      size_t entry = 0, slot = 0;
      ASSERT_TRUE(alarm_queue_next(&q, &entry, &slot));
      files.push_back({now, alarm_queue_number(&q, entry), slot, versions[slot]});
      alarm_queue_written(&q, entry, slot, now);
    }
    now = t;
  }
  void drain() { run_to(now + 3600 * S); }
  std::vector<file> to(const std::string &number) const {
    std::vector<file> out;
    for (const file &f : files)
      if (f.to == number) out.push_back(f);
    return out;
  }
};

void expect_paced(const std::vector<file> &files) {
  for (size_t i = 1; i < files.size(); i++) EXPECT_GE(files[i].at - files[i - 1].at, PAUSE) << "file " << i;
}

struct stream_case {
  const char *name;
  uint32_t interval_s;
  size_t recipients;
  uint64_t every_ms;  // one change of the input this often
  size_t changes;
};

class AlarmStream : public ::testing::TestWithParam<stream_case> {};

// Every recipient gets the newest state in the end, the pause holds between
// any two files, and nobody waits more than one round behind the others.
TEST_P(AlarmStream, EveryRecipientIsServedInTurnWithTheNewestState) {
  const stream_case &c = GetParam();
  std::vector<std::string> names;
  for (size_t i = 0; i < c.recipients; i++) names.push_back("+10" + std::to_string(i));
  std::vector<const char *> numbers;
  for (const std::string &n : names) numbers.push_back(n.c_str());
  harness h(numbers);
  alarm_policy p;
  alarm_policy_init(&p, ALARM_ON_BOTH, c.interval_s);
  int value = 0;
  std::map<int, int> version_of_value;
  auto raise = [&](const alarm_decision &d) {
    if (d.send) h.post();
  };
  for (size_t i = 0; i < c.changes; i++) {
    uint64_t t = (i + 1) * c.every_ms;
    // The policy's held alarm falls due on the way.
    for (;;) {
      int64_t due = alarm_policy_due(&p, h.now);
      if (due < 0 || h.now + static_cast<uint64_t>(due) > t) break;
      h.run_to(h.now + static_cast<uint64_t>(due));
      raise(alarm_policy_expire(&p, h.now));
    }
    h.run_to(t);
    value ^= 1;
    raise(alarm_policy_change(&p, value, t, t));
  }
  for (;;) {
    int64_t due = alarm_policy_due(&p, h.now);
    if (due < 0) break;
    h.run_to(h.now + static_cast<uint64_t>(due));
    raise(alarm_policy_expire(&p, h.now));
  }
  h.drain();

  expect_paced(h.files);
  const int newest = h.versions[ALARM_SLOT_INPUT];
  for (const std::string &n : names) {
    std::vector<file> mine = h.to(n);
    ASSERT_FALSE(mine.empty()) << n;
    EXPECT_EQ(mine.back().version, newest) << n;
  }
  // In turn: between two files to one recipient, every other recipient
  // owed something got at most one.
  for (size_t i = 1; c.recipients > 1 && i < h.files.size(); i++)
    EXPECT_NE(h.files[i].to, h.files[i - 1].to) << "file " << i;
}

const stream_case STREAMS[] = {
    // 2000 changes in 2.5 s with no interval: they merge into the newest.
    {"chatter_interval_0_three_recipients", 0, 3, 1, 2000},
    {"chatter_interval_0_one_recipient", 0, 1, 1, 2000},
    // An alarm every 4 s, a round of four recipients takes 8 s.
    {"interval_4_four_recipients_five_alarms", 4, 4, 4 * S, 5},
    {"interval_4_sixteen_recipients", 4, 16, 1500, 40},
    {"interval_60_two_recipients_slow_changes", 60, 2, 70 * S, 6},
};

INSTANTIATE_TEST_SUITE_P(rows, AlarmStream, ::testing::ValuesIn(STREAMS), test_support::case_name());

TEST(AlarmQueue, TheFirstFileGoesAtOnceThenOneEachPause) {
  harness h({"+1", "+2", "+3"});
  EXPECT_EQ(alarm_queue_due(&h.q, 0), -1);
  h.post();
  EXPECT_EQ(alarm_queue_due(&h.q, 0), 0);
  h.drain();
  ASSERT_EQ(h.files.size(), 3u);
  EXPECT_EQ(h.files[0].at, 0u);
  EXPECT_EQ(h.files[1].at, PAUSE);
  EXPECT_EQ(h.files[2].at, 2 * PAUSE);
  EXPECT_EQ(alarm_queue_due(&h.q, h.now), -1);
}

TEST(AlarmQueue, ANewAlarmMidRoundGoesOnFromTheNextRecipient) {
  harness h({"+1", "+2", "+3"});
  h.post();
  h.run_to(PAUSE);  // +1 and +2 have version 1
  h.post();
  h.drain();
  std::vector<std::string> order;
  for (const file &f : h.files) order.push_back(f.to + ":" + std::to_string(f.version));
  EXPECT_EQ(order, (std::vector<std::string>{"+1:1", "+2:1", "+3:2", "+1:2", "+2:2"}));
}

TEST(AlarmQueue, ARecipientOwedTwoSlotsGetsTheOlderFirstAndOneATurn) {
  harness h({"+1", "+2"});
  h.post(3);
  h.post(ALARM_SLOT_INPUT);
  h.drain();
  std::vector<std::string> order;
  for (const file &f : h.files) order.push_back(f.to + ":" + std::to_string(f.slot));
  EXPECT_EQ(order, (std::vector<std::string>{"+1:3", "+2:3", "+1:0", "+2:0"}));
  expect_paced(h.files);
}

TEST(AlarmQueue, ANewListKeepsWhatTheLeavingAreOwedAndGivesTheNewOnesOnlyNewPosts) {
  harness h({"+1", "+2"});
  h.post();
  const char *next[] = {"+2", "+3"};
  alarm_queue_set_recipients(&h.q, next, 2);
  EXPECT_EQ(alarm_queue_recipients(&h.q), 2u);
  h.drain();
  std::vector<std::string> order;
  for (const file &f : h.files) order.push_back(f.to);
  EXPECT_EQ(order, (std::vector<std::string>{"+1", "+2"}));
  h.post();
  h.drain();
  order.clear();
  for (const file &f : h.files) order.push_back(f.to);
  EXPECT_EQ(order, (std::vector<std::string>{"+1", "+2", "+3", "+2"}));
}

TEST(AlarmQueue, ADroppedSlotIsOwedToNobody) {
  harness h({"+1", "+2"});
  h.post(2);
  h.run_to(0);
  alarm_queue_drop(&h.q, 2);
  EXPECT_EQ(alarm_queue_due(&h.q, h.now), -1);
  h.drain();
  EXPECT_EQ(h.files.size(), 1u);
}

}  // namespace
