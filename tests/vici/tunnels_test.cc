// SA records read out of each shape of message charon sends.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "vici_tunnels.h"

#include "vici_bytes.h"

namespace vici_test {
namespace {

// Walks VICI messages with vici_tunnels_walk and compares what its visitor was shown, as lines of
// text in call order. Each table row gives a message, the expected return value, the expected "up"
// flag and those lines. The callbacks append to a vector passed as the visitor's context, and
// role_name marks the two sides of a rekey, giving an empty text for other roles.
const char *role_name(vici_role role) { return role == VICI_ROLE_OLD ? " old" : role == VICI_ROLE_NEW ? " new" : ""; }

void seen_ike(void *context, const tunnel_ike *ike, vici_role role) {
  static_cast<std::vector<std::string> *>(context)->push_back("ike " + std::string(ike->name) + "#" +
                                                              std::to_string(ike->uniqueid) + " " + ike->state + " " +
                                                              ike->remote_host + role_name(role));
}

// Prints the parent's name and id as well, so a line such as "child site#1/net#1" proves that the
// child was tied to the right IKE SA.
void seen_child(void *context, const tunnel_child *child, vici_role role) {
  static_cast<std::vector<std::string> *>(context)->push_back(
      "child " + std::string(child->ike) + "#" + std::to_string(child->ike_uniqueid) + "/" + child->name + "#" +
      std::to_string(child->uniqueid) + " reqid " + std::to_string(child->reqid) + " " + child->state +
      role_name(role));
}

struct walk_case {
  const char *name;
  std::string message;
  // Expected return value: 0, or -1 for the malformed message.
  int result;
  bool up;
  std::vector<std::string> seen;
};

// Holds no name, because an IKE SA's name is that of the section around these keys.
std::string ike_keys(const char *id, const char *state) {
  return kv("uniqueid", id) + kv("version", "2") + kv("state", state) + kv("remote-host", "192.0.2.2");
}

// The "name" value is what the walk reports: the section "net-2" still gives "net".
std::string child_keys(const char *id, const char *state) {
  return kv("name", "net") + kv("uniqueid", id) + kv("reqid", "1") + kv("state", state);
}

TEST(ViciTunnels, WalkTable) {
  // In the row with long values, 99999999999 is above 4294967295, the largest 32-bit id, and is
  // read as 0. The absent remote host stays empty, so that line ends in a space.
  const walk_case cases[] = {
      {"list-sa of the lab",
       lab_list_sa(),
       0,
       false,
       {"ike site#1 ESTABLISHED 192.0.2.2", "child site#1/net#1 reqid 1 INSTALLED"}},
      {"ike-updown up",
       kv("up", "yes") + section("site", ike_keys("1", "ESTABLISHED")),
       0,
       true,
       {"ike site#1 ESTABLISHED 192.0.2.2"}},
      {"ike-updown down", section("site", ike_keys("1", "DELETING")), 0, false, {"ike site#1 DELETING 192.0.2.2"}},
      {"child-updown up",
       kv("up", "yes") + section("site", ike_keys("1", "ESTABLISHED") +
                                             section("child-sas", section("net-2", child_keys("2", "INSTALLED")))),
       0,
       true,
       {"ike site#1 ESTABLISHED 192.0.2.2", "child site#1/net#2 reqid 1 INSTALLED"}},
      {"ike-rekey",
       section("site", section("old", ike_keys("1", "REKEYING")) + section("new", ike_keys("3", "ESTABLISHED"))),
       0,
       false,
       {"ike site#1 REKEYING 192.0.2.2 old", "ike site#3 ESTABLISHED 192.0.2.2 new"}},
      {"child-rekey",
       section("site", ike_keys("1", "ESTABLISHED") +
                           section("child-sas", section("net", section("old", child_keys("1", "REKEYED")) +
                                                                   section("new", child_keys("2", "INSTALLED"))))),
       0,
       false,
       {"ike site#1 ESTABLISHED 192.0.2.2", "child site#1/net#1 reqid 1 REKEYED old",
        "child site#1/net#2 reqid 1 INSTALLED new"}},
      {"two IKE SAs of one connection",
       section("rw", ike_keys("4", "ESTABLISHED") + section("child-sas", "")) +
           section("rw", ike_keys("5", "CONNECTING") + section("child-sas", "")),
       0,
       false,
       {"ike rw#4 ESTABLISHED 192.0.2.2", "ike rw#5 CONNECTING 192.0.2.2"}},
      {"names kept whole, long values cut, not overrun",
       section(std::string(255, 'n'), kv("uniqueid", "99999999999") + kv("state", std::string(100, 'S'))),
       0,
       false,
       {"ike " + std::string(TUNNEL_NAME_SIZE - 1, 'n') + "#0 " + std::string(TUNNEL_STATE_SIZE - 1, 'S') + " "}},
      {"malformed after one SA",
       section("site", ike_keys("1", "ESTABLISHED")) + "\x02",
       -1,
       false,
       {"ike site#1 ESTABLISHED 192.0.2.2"}},
  };
  for (const walk_case &c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> seen;
    vici_sa_visitor v = {seen_ike, seen_child, &seen};
    // Starts as the opposite of the expected value, so the check passes only if the walk sets it,
    // also when it returns -1.
    bool up = !c.up;
    EXPECT_EQ(vici_tunnels_walk(bytes(c.message), c.message.size(), &v, &up), c.result);
    EXPECT_EQ(up, c.up);
    // The malformed row still lists one SA: records are handed over as they are read, before the
    // stray section end is reached.
    EXPECT_EQ(seen, c.seen);
  }
}

}  // namespace
}  // namespace vici_test
