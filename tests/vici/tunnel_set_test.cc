// Up/down edges of the tunnel set: charon's events, a lost connection, a
// re-list that finds changes, and rekeys that keep SAs up under new ids.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "tunnel_events.h"
#include "tunnel_set.h"

extern "C" {
#include <libubox/blobmsg_json.h>
}

namespace vici_test {
namespace {

// Drives a tunnel_set with up, down, rekey, re-list and lost-connection calls and compares the
// edges it announces with the expected ones. The set reports through a tunnel_sink, whose two
// callbacks append one line of text per edge to this vector, in the order of the calls. Tests
// clear the vector after their setup steps when only the later edges matter. The last test needs
// no set: it checks the JSON form of the event bodies.
std::vector<std::string> edges;

// The state comes from the record handed to the sink, so a line such as "ike site#1 down DELETING"
// also shows which record the set passed on.
void record_ike(void *, const tunnel_ike *ike, bool up) {
  edges.push_back("ike " + std::string(ike->name) + "#" + std::to_string(ike->uniqueid) + (up ? " up " : " down ") +
                  ike->state);
}

void record_child(void *, const tunnel_child *child, bool up) {
  edges.push_back("child " + std::string(child->ike) + "/" + child->name + "#" + std::to_string(child->uniqueid) +
                  (up ? " up " : " down ") + child->state);
}

tunnel_ike ike(uint32_t id, const char *state, const char *name = "site") {
  // Zeroing the record leaves the texts that are not set empty and terminated. strcpy checks no
  // length, so the names given here must be shorter than the fields.
  tunnel_ike r = {};
  r.uniqueid = id;
  strcpy(r.name, name);
  strcpy(r.state, state);
  strcpy(r.remote_host, "192.0.2.2");
  return r;
}

tunnel_child child(uint32_t ike_id, uint32_t id, const char *state, const char *name = "net") {
  tunnel_child r = {};
  r.ike_uniqueid = ike_id;
  // The connection name is fixed whatever ike_id is: a child of IKE SA 2 still prints as "child
  // site/net#2", even where that IKE SA is called "other".
  strcpy(r.ike, "site");
  strcpy(r.name, name);
  r.uniqueid = id;
  r.reqid = 1;
  strcpy(r.state, state);
  return r;
}

class TunnelSet : public ::testing::Test {
 protected:
  void SetUp() override {
    // The vector is global and outlives each test, so edges of an earlier test would otherwise
    // remain.
    edges.clear();
    set_ = new tunnel_set;
    // The context is null because the recorders ignore it and write to the global vector.
    tunnel_set_init(set_, tunnel_sink{record_ike, record_child, nullptr});
  }
  void TearDown() override { delete set_; }
  tunnel_set *set_;
};

TEST_F(TunnelSet, EventsGiveOneEdgeEachWay) {
  tunnel_ike i = ike(1, "ESTABLISHED");
  tunnel_child c = child(1, 1, "INSTALLED");
  tunnel_set_ike_up(set_, &i);
  tunnel_set_ike_up(set_, &i);  // repeated: no second edge
  tunnel_set_child_up(set_, &c);
  tunnel_ike going = ike(1, "DELETING");
  // Taking the IKE SA down first announces its child's down, then its own with the state of the
  // record given here. The later child downs find nothing left and add no edge.
  tunnel_set_ike_down(set_, &going);
  tunnel_set_ike_down(set_, &going);
  tunnel_set_child_down(set_, &c);
  tunnel_set_child_down(set_, &c);
  EXPECT_EQ(edges, (std::vector<std::string>{"ike site#1 up ESTABLISHED", "child site/net#1 up INSTALLED",
                                             "child site/net#1 down INSTALLED", "ike site#1 down DELETING"}));
  EXPECT_EQ(tunnel_set_ike_count(set_), 0u);
  EXPECT_EQ(tunnel_set_child_count(set_), 0u);
}

TEST_F(TunnelSet, LostConnectionTakesEverythingDownChildrenFirst) {
  tunnel_ike a = ike(1, "ESTABLISHED"), b = ike(2, "ESTABLISHED", "other");
  tunnel_child c1 = child(1, 1, "INSTALLED"), c2 = child(2, 2, "INSTALLED");
  tunnel_set_ike_up(set_, &a);
  tunnel_set_ike_up(set_, &b);
  tunnel_set_child_up(set_, &c1);
  tunnel_set_child_up(set_, &c2);
  edges.clear();
  tunnel_set_lost(set_);
  // Both children come before either IKE SA, rather than each pair together.
  EXPECT_EQ(edges, (std::vector<std::string>{"child site/net#1 down INSTALLED", "child site/net#2 down INSTALLED",
                                             "ike site#1 down ESTABLISHED", "ike other#2 down ESTABLISHED"}));
  edges.clear();
  // The set is empty by now, so a second loss announces nothing.
  tunnel_set_lost(set_);
  EXPECT_TRUE(edges.empty());
}

TEST_F(TunnelSet, RelistAnnouncesOnlyTheDifference) {
  tunnel_ike a = ike(1, "ESTABLISHED"), b = ike(2, "ESTABLISHED", "other");
  tunnel_child c1 = child(1, 1, "INSTALLED");
  tunnel_set_ike_up(set_, &a);
  tunnel_set_ike_up(set_, &b);
  tunnel_set_child_up(set_, &c1);
  edges.clear();

  // Listed: site still up with its child, other gone, a new third, and one
  // still connecting (not up, so not announced).
  tunnel_set_relist_begin(set_);
  tunnel_set_listed_ike(set_, &a);
  tunnel_set_listed_child(set_, &c1);
  tunnel_ike third = ike(5, "ESTABLISHED", "third");
  tunnel_set_listed_ike(set_, &third);
  // A ROUTED child is not up: it gives no edge and is not counted, though its IKE SA is.
  tunnel_child routed = child(5, 6, "ROUTED", "trap");
  tunnel_set_listed_child(set_, &routed);
  tunnel_ike connecting = ike(7, "CONNECTING", "far");
  tunnel_set_listed_ike(set_, &connecting);
  // Only here can the set know that "other" was not listed, so its down follows the up of "third",
  // which went out while listing.
  tunnel_set_relist_end(set_);
  EXPECT_EQ(edges, (std::vector<std::string>{"ike third#5 up ESTABLISHED", "ike other#2 down ESTABLISHED"}));
  EXPECT_EQ(tunnel_set_ike_count(set_), 2u);
  EXPECT_EQ(tunnel_set_child_count(set_), 1u);
}

TEST_F(TunnelSet, RekeysFollowUniqueIdsWithoutEdges) {
  tunnel_ike a = ike(1, "ESTABLISHED");
  tunnel_child c = child(1, 1, "INSTALLED");
  tunnel_set_ike_up(set_, &a);
  tunnel_set_child_up(set_, &c);
  edges.clear();
  tunnel_ike a2 = ike(3, "ESTABLISHED");
  // The second argument is the old unique id; the record carries the new one. Id 1 becomes 3 in
  // place, with no down and up.
  tunnel_set_ike_rekey(set_, 1, &a2);
  tunnel_child c2 = child(3, 2, "INSTALLED");
  tunnel_set_child_rekey(set_, 1, &c2);
  EXPECT_TRUE(edges.empty());
  // Down events name the new ids.
  tunnel_ike down = ike(3, "DELETING");
  tunnel_set_ike_down(set_, &down);
  // The child already went down with IKE SA 3, so this call must add no edge.
  tunnel_set_child_down(set_, &c2);
  EXPECT_EQ(edges, (std::vector<std::string>{"child site/net#2 down INSTALLED", "ike site#3 down DELETING"}));
}

// Charon's downs for one IKE SA with two CHILD SAs, in the orders it may
// send them: a real charon sends the IKE SA's first; some SAs end with no
// child-updown at all. Each CHILD SA goes down once, before its IKE SA, and
// the other IKE SA's child is left alone.
TEST_F(TunnelSet, EachChildSaGoesDownOnceBeforeItsIkeSaWhateverTheOrder) {
  const struct {
    const char *name;
    std::vector<std::string> downs;  // "ike", "child1", "child2" in charon's order
  } orders[] = {
      {"IKE SA first", {"ike", "child1", "child2"}},
      {"children first", {"child1", "child2", "ike"}},
      {"IKE SA between", {"child2", "ike", "child1"}},
      {"no child-updown", {"ike"}},
      {"repeated", {"ike", "child1", "ike", "child2", "child1"}},
  };
  for (const auto &order : orders) {
    SCOPED_TRACE(order.name);
    // Starting the set anew drops IKE SA 2 and its child, which the previous order left up.
    tunnel_set_init(set_, tunnel_sink{record_ike, record_child, nullptr});
    tunnel_ike a = ike(1, "ESTABLISHED"), b = ike(2, "ESTABLISHED", "other");
    tunnel_child c1 = child(1, 1, "INSTALLED"), c2 = child(1, 2, "INSTALLED", "lan"), c3 = child(2, 3, "INSTALLED");
    for (const tunnel_ike *x : {&a, &b}) tunnel_set_ike_up(set_, x);
    for (const tunnel_child *x : {&c1, &c2, &c3}) tunnel_set_child_up(set_, x);
    edges.clear();
    tunnel_ike going = ike(1, "DELETING");
    for (const std::string &down : order.downs) {
      if (down == "ike")
        tunnel_set_ike_down(set_, &going);
      else
        tunnel_set_child_down(set_, down == "child1" ? &c1 : &c2);
    }
    // ASSERT, because back() and end() - 1 below need a vector that is not empty.
    ASSERT_EQ(edges.size(), 3u);
    EXPECT_EQ(edges.back(), "ike site#1 down DELETING");
    std::vector<std::string> children(edges.begin(), edges.end() - 1);
    // The children's order follows charon's downs, as with "child2" first in one case, so it is
    // sorted away; only their place before the IKE SA is fixed.
    std::sort(children.begin(), children.end());
    EXPECT_EQ(children,
              (std::vector<std::string>{"child site/lan#2 down INSTALLED", "child site/net#1 down INSTALLED"}));
    // IKE SA 2 and its child c3 remain.
    EXPECT_EQ(tunnel_set_ike_count(set_), 1u);
    EXPECT_EQ(tunnel_set_child_count(set_), 1u);
  }
}

TEST_F(TunnelSet, FullTablesDropNewSasButKeepCounting) {
  for (uint32_t i = 1; i <= TUNNEL_IKE_MAX + 5; ++i) {
    tunnel_ike x = ike(i, "ESTABLISHED");
    tunnel_set_ike_up(set_, &x);
  }
  EXPECT_EQ(tunnel_set_ike_count(set_), TUNNEL_IKE_MAX);
  // The last five SAs find no room and are not announced either, so the edges match the count.
  EXPECT_EQ(edges.size(), TUNNEL_IKE_MAX);
}

TEST(TunnelEvents, BodiesAreFlatTables) {
  blob_buf buf = {};
  tunnel_ike i = ike(4, "ESTABLISHED");
  tunnel_events_ike_body(&buf, &i, true);
  char *text = blobmsg_format_json(buf.head, true);
  // The whole text is compared, so the order of the fields counts too.
  EXPECT_STREQ(
      text, "{\"name\":\"site\",\"uniqueid\":4,\"up\":true,\"state\":\"ESTABLISHED\",\"remote_host\":\"192.0.2.2\"}");
  free(text);
  tunnel_child c = child(4, 9, "INSTALLED");
  // The same buffer is used again; the text below shows that nothing of the IKE body stays in it.
  tunnel_events_child_body(&buf, &c, false);
  text = blobmsg_format_json(buf.head, true);
  EXPECT_STREQ(text,
               "{\"ike\":\"site\",\"name\":\"net\",\"uniqueid\":9,\"up\":false,\"state\":\"INSTALLED\",\"reqid\":1}");
  free(text);
  blob_buf_free(&buf);
}

}  // namespace
}  // namespace vici_test
