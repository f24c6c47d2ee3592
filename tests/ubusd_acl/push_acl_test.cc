// The ACL files' listen, send and subscribe sections, who may monitor, and
// the event that tells listeners the files were read again: the real daemon
// with clients of test users.
#include <unistd.h>

#include "acl_fixture.h"
#include "push_frames.h"

namespace acltest {
namespace {

using namespace bustest::push;
using bustest::attr_u32;
using bustest::bm_int32;
using bustest::bytes;
using bustest::cat;
using bustest::frame;
using bustest::signature;

class PushAcl : public acl_bus {
 protected:
  // Status of registering a pattern on a new listener object of c.
  int32_t listen(raw_client &c, const std::string &pattern) {
    uint32_t obj = c.add_object("", {});
    return status_of(c, register_event(2, obj, pattern));
  }
};

TEST_F(PushAcl, ListenAndSendEntries) {
  write_acl("alice.json", R"({"user": "alice", "listen": ["foo.*", "bar"], "send": ["foo.x*"]})");
  write_acl("ops.json", R"({"group": "ops", "listen": ["ops.*"], "send": ["ops"]})");
  start_bus();
  struct row {
    const identity *who;
    bool send;  // else listen
    const char *what;
    int32_t status;
  } rows[] = {
      {&ALICE, false, "foo.a", 0},  {&ALICE, false, "foo.*", 0},
      {&ALICE, false, "foo.a*", 0}, {&ALICE, false, "bar", 0},
      {&ALICE, false, "bar*", 0},   {&ALICE, false, "ops.b", 0},
      {&ALICE, false, "foo*", 6},   {&ALICE, false, "barx", 6},
      {&ALICE, false, "*", 6},      {&ALICE, false, "ubus.object.add", 6},
      {&ALICE, true, "foo.x", 0},   {&ALICE, true, "foo.x1", 0},
      {&ALICE, true, "ops", 0},     {&ALICE, true, "foo.y", 6},
      {&ALICE, true, "bar", 6},     {&ALICE, true, "ubus.x", 6},
      {&CAROL, false, "foo.a", 6},  {&CAROL, true, "foo.x", 6},
  };
  for (const row &r : rows) {
    raw_client c = as(*r.who);
    int32_t st = r.send ? status_of(c, send_event(3, r.what, {})) : listen(c, r.what);
    EXPECT_EQ(st, r.status) << r.who->name << (r.send ? " sending " : " listening for ") << r.what;
  }

  // Deliveries are not checked: alice gets root's event on her pattern.
  raw_client alice = as(ALICE), admin = root();
  uint32_t obj = alice.add_object("", {});
  ASSERT_EQ(status_of(alice, register_event(2, obj, "foo.*")), 0);
  ASSERT_EQ(status_of(admin, send_event(3, "foo.z", bm_int32("n", 1))), 0);
  msg got = alice.expect();
  EXPECT_EQ(got.type, INVOKE);
  EXPECT_EQ(text(got, A_METHOD), "foo.z");
  // Root may listen to anything and send anything but the bus's own names.
  EXPECT_EQ(listen(admin, "*"), 0);
  EXPECT_EQ(status_of(admin, send_event(4, "any.thing", {})), 0);
  EXPECT_EQ(status_of(admin, send_event(5, "ubus.acl.sequence", {})), 6);
}

TEST_F(PushAcl, SubscribeEntriesAndAnonymousTargets) {
  write_acl("alice.json", R"({"user": "alice", "access": {"svc": {"methods": ["m"]}}})");
  write_acl("bob.json", R"({"user": "bob", "access": {"svc": {"methods": ["m"]}}, "subscribe": ["sv*"]})");
  start_bus();
  raw_client owner = root();
  uint32_t svc = publish_as_root(owner, "svc", {"m"});
  uint32_t anon_of_root = owner.add_object("", {});
  raw_client alice_owner = as(ALICE);
  uint32_t anon_of_alice = alice_owner.add_object("", {});
  struct row {
    const identity *who;
    uint32_t target;
    int32_t status;
  } rows[] = {
      {&ALICE, svc, 4},           // access but no subscribe entry: as if not there
      {&BOB, svc, 0},             // both
      {&CAROL, svc, 4},           // neither
      {&ALICE, anon_of_root, 4},  // anonymous: only its owner's user or group
      {&BOB, anon_of_alice, 4},
      {&ALICE, anon_of_alice, 0},
  };
  for (const row &r : rows) {
    raw_client c = as(*r.who);
    uint32_t subscriber = c.add_object("", {});
    EXPECT_EQ(status_of(c, subscribe(3, subscriber, r.target)), r.status) << r.who->name << " " << r.target;
  }
  // Notifying is not checked; alice may notify her own object.
  EXPECT_EQ(status_of(alice_owner, notify(4, anon_of_alice, "x", {}, false)), 0);
}

TEST_F(PushAcl, OnlyRootMayMonitor) {
  write_acl("alice.json", R"({"user": "alice", "access": {"*": {"methods": ["*"]}}})");
  start_bus();
  const identity ROOT_OTHER_GROUP{"root", 0, 2001, {}};
  for (const identity *who : {&ALICE, &ROOT_OTHER_GROUP}) {
    raw_client c = as(*who);
    for (const char *method : {"add", "remove", "other"})
      EXPECT_EQ(status_of(c, system_call(2, MONITOR_OBJ, method, {})), 6)
          << who->name << " gid " << who->gid << " " << method;
  }
  raw_client admin = root();
  EXPECT_EQ(status_of(admin, system_call(2, MONITOR_OBJ, "add", {})), 0);
}

TEST_F(PushAcl, EachLoadOfFilesIsAnnounced) {
  write_acl("alice.json", R"({"user": "alice", "listen": ["*"]})");
  start_bus();
  raw_client admin = root();
  uint32_t obj = admin.add_object("", {});
  ASSERT_EQ(status_of(admin, register_event(1, obj, "ubus.acl.sequence")), 0);
  auto sequence = [&] {
    msg m = admin.expect();
    EXPECT_EQ(text(m, A_METHOD), "ubus.acl.sequence");
    auto data = m.find(A_DATA);
    return data && data->size() == bm_int32("sequence", 0).size() ? static_cast<int32_t>(bustest::be32(&(*data)[16]))
                                                                  : -1;
  };
  reload();
  EXPECT_EQ(sequence(), 2) << "the load at start was the first";
  remove_acl("alice.json");
  reload();  // no files: no event
  write_acl("alice.json", R"({"user": "alice", "listen": ["*"]})");
  reload();
  EXPECT_EQ(sequence(), 3);
  EXPECT_TRUE(sent_so_far(admin).empty());
}

}  // namespace
}  // namespace acltest
