// A storm of one SA's up/down edges coalesced into its last state, with
// every other edge at once and the order of edges kept.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "tunnel_pace.h"

namespace vici_test {
namespace {

std::vector<std::string> sent;

void record_ike(void *, const tunnel_ike *ike, bool up) {
  sent.push_back("ike#" + std::to_string(ike->uniqueid) + (up ? " up" : " down") + " " + ike->state);
}

void record_child(void *, const tunnel_child *child, bool up) {
  sent.push_back("child#" + std::to_string(child->uniqueid) + (up ? " up" : " down"));
}

tunnel_ike ike(uint32_t id, const char *state = "ESTABLISHED") {
  tunnel_ike r = {};
  r.uniqueid = id;
  strcpy(r.name, "site");
  strcpy(r.state, state);
  return r;
}

tunnel_child child(uint32_t id) {
  tunnel_child r = {};
  r.uniqueid = id;
  r.ike_uniqueid = 1;
  strcpy(r.name, "net");
  return r;
}

class TunnelPace : public ::testing::Test {
 protected:
  void SetUp() override {
    sent.clear();
    pace_ = new tunnel_pace;
    tunnel_pace_init(pace_, tunnel_sink{record_ike, record_child, nullptr});
  }
  void TearDown() override { delete pace_; }
  tunnel_pace *pace_;
};

constexpr int64_t W = TUNNEL_PACE_WINDOW_MS;

TEST_F(TunnelPace, EdgesApartFromEachOtherGoAtOnce) {
  tunnel_ike a = ike(1), b = ike(2);
  tunnel_pace_ike(pace_, &a, true, 1000);
  tunnel_pace_ike(pace_, &b, true, 1001);       // another SA: at once
  tunnel_pace_ike(pace_, &a, false, 1000 + W);  // the window has passed
  EXPECT_EQ(sent, (std::vector<std::string>{"ike#1 up ESTABLISHED", "ike#2 up ESTABLISHED", "ike#1 down ESTABLISHED"}));
  EXPECT_EQ(tunnel_pace_next(pace_), -1);
}

TEST_F(TunnelPace, AStormOfOneSaGivesItsLastStateOnceTheWindowHasPassed) {
  const struct {
    const char *name;
    int flips;  // edges after the first up, alternating down, up, ...
    std::vector<std::string> after_window;
  } cases[] = {
      {"ends down", 1001, {"ike#1 down DELETING"}},
      {"ends up as it began", 1000, {}},
      {"one down", 1, {"ike#1 down DELETING"}},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    sent.clear();
    tunnel_pace_init(pace_, tunnel_sink{record_ike, record_child, nullptr});
    tunnel_ike up = ike(1), down = ike(1, "DELETING");
    tunnel_pace_ike(pace_, &up, true, 5000);
    for (int i = 1; i <= c.flips; ++i) tunnel_pace_ike(pace_, i % 2 ? &down : &up, i % 2 == 0, 5000 + i % W);
    EXPECT_EQ(sent, std::vector<std::string>{"ike#1 up ESTABLISHED"});
    EXPECT_EQ(tunnel_pace_next(pace_), 5000 + W);
    sent.clear();
    tunnel_pace_flush(pace_, 5000 + W);
    EXPECT_EQ(sent, c.after_window);
    EXPECT_EQ(tunnel_pace_next(pace_), -1);
  }
}

// Terminate, then initiate: the new IKE SA has a new unique id, so both go.
TEST_F(TunnelPace, ANewUniqueIdIsNeverHeld) {
  tunnel_ike old_sa = ike(1), new_sa = ike(2);
  tunnel_pace_ike(pace_, &old_sa, true, 100);
  tunnel_pace_ike(pace_, &old_sa, false, 100 + W);
  tunnel_pace_ike(pace_, &new_sa, true, 101 + W);
  EXPECT_EQ(sent, (std::vector<std::string>{"ike#1 up ESTABLISHED", "ike#1 down ESTABLISHED", "ike#2 up ESTABLISHED"}));
}

// A held CHILD SA's down goes out before an IKE SA's down that is not held.
TEST_F(TunnelPace, HeldEdgesGoBeforeTheNextEdgeSoTheOrderHolds) {
  tunnel_ike a = ike(1);
  tunnel_child c = child(7);
  tunnel_pace_ike(pace_, &a, true, 0);
  tunnel_pace_child(pace_, &c, true, 10 * W);
  tunnel_pace_child(pace_, &c, false, 10 * W + 1);  // held
  tunnel_pace_ike(pace_, &a, false, 10 * W + 2);    // not held: the child's first
  EXPECT_EQ(sent,
            (std::vector<std::string>{"ike#1 up ESTABLISHED", "child#7 up", "child#7 down", "ike#1 down ESTABLISHED"}));
  EXPECT_EQ(tunnel_pace_next(pace_), -1);
}

// More SAs than slots: the quietest is forgotten, nothing is lost.
TEST_F(TunnelPace, MoreSasThanSlotsLoseNoEdge) {
  for (uint32_t id = 1; id <= 3 * TUNNEL_PACE_SLOTS; ++id) {
    tunnel_ike x = ike(id);
    tunnel_pace_ike(pace_, &x, true, id);
    tunnel_pace_ike(pace_, &x, false, id);  // held
  }
  tunnel_pace_flush(pace_, 10 * W);
  EXPECT_EQ(sent.size(), 6 * TUNNEL_PACE_SLOTS);
  size_t downs = 0;
  for (const std::string &s : sent) downs += s.find(" down") != std::string::npos;
  EXPECT_EQ(downs, 3 * TUNNEL_PACE_SLOTS);
}

}  // namespace
}  // namespace vici_test
