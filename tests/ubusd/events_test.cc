// Events through the real daemon, byte by byte: the events object's
// "register" and "send", pattern matching and the order of delivery, the
// events the bus sends itself, and a listener that stops reading.
#include <string>
#include <vector>

#include "bus_harness.h"
#include "push_frames.h"

namespace bustest {
namespace {

using namespace push;

using Events = bus_test;

// An anonymous object: listeners and subscribers are these.
uint32_t anonymous(raw_client &c) { return c.add_object("", {}); }

// Frames are spelled out in hex here, so the layout is checked without the frame builders that the
// other tests rely on. Listener and sender are separate connections because a sender's own
// listeners get no copy.
TEST_F(Events, RegisterSendAndDeliverAsOnTheWire) {
  raw_client listener = client(), sender = client();
  uint32_t obj = anonymous(listener);
  // The bus picks the object id at run time, so its hex is spliced into the request and into the
  // expected delivery.
  const std::string o = hex32(obj);
  // Each length counts its own header but not the padding after it: "register" with its NUL is 9
  // bytes, plus 4 makes 0x0d, and the next attribute starts at 16. The body length counts its own
  // 4 bytes too: 4 + 8 + 16 + 48 = 0x4c.
  auto replies =
      listener.request(from_hex("00 05 0002 00000001 | 0000004c 03000008 00000001 0400000d 72656769 "
                                "73746572 00000000 07000030 85000014 00066f62 6a656374 00000000" +
                                o + " 83000015 00077061 74746572 6e000000 666f6f2a 00000000"));
  ASSERT_EQ(replies.size(), 1u);
  EXPECT_EQ(replies[0].raw, from_hex("00 01 0002 00000001 | 0000000c 01000008 00000000"));

  // ubus send foo.bar '{"a":1}'
  replies =
      sender.request(from_hex("00 05 0001 00000001 | 00000048 03000008 00000001 04000009 73656e64 00000000 "
                              "07000030 83000014 00026964 00000000 666f6f2e 62617200 "
                              "82000018 00046461 74610000 8500000c 00016100 00000001"));
  ASSERT_EQ(replies.size(), 1u);
  EXPECT_EQ(replies[0].raw, from_hex("00 01 0001 00000001 | 0000000c 01000008 00000000"));
  // The first copy the bus sends is numbered 1.
  EXPECT_EQ(listener.expect().raw, from_hex("00 05 0001 00000000 | 00000028 03000008" + o +
                                            " 0400000c 666f6f2e 62617200 07000010 8500000c 00016100 00000001"));
  // The listener's answer goes nowhere: the sender hears nothing more.
  listener.send(from_hex("00 01 0001 00000000 | 00000014 01000008 00000000 03000008" + o));
  // Both sides are checked: the STATUS sent by the listener must neither be passed on to the
  // sender nor earn the listener a reply.
  EXPECT_TRUE(sent_so_far(sender).empty());
  EXPECT_TRUE(sent_so_far(listener).empty());
}

TEST_F(Events, RegisterAnswers) {
  raw_client c = client(), other = client();
  // The second object belongs to a connection that stays open, so its row tests ownership (6) and
  // not a missing object (4).
  uint32_t mine = anonymous(c), theirs = anonymous(other);
  struct row {
    const char *what;
    bytes request;
    // In ubus numbering 1 is invalid command, 2 invalid argument, 4 not found and 6 permission
    // denied.
    int32_t status;
  } rows[] = {
      {"no object", system_call(1, EVENTS, "register", bm_string("pattern", "x")), 2},
      {"no pattern", system_call(1, EVENTS, "register", bm_int32("object", static_cast<int32_t>(mine))), 2},
      {"object as a string",
       system_call(1, EVENTS, "register", cat({bm_string("object", "1"), bm_string("pattern", "x")})), 2},
      {"no DATA", frame(INVOKE, 1, EVENTS, cat({attr_u32(A_OBJID, EVENTS), attr_str(A_METHOD, "register")})), 2},
      {"system object id", register_event(1, 3, "x"), 6},
      {"unknown object", register_event(1, 0x7ffffff0, "x"), 4},
      {"another connection's object", register_event(1, theirs, "x"), 6},
      {"empty pattern", register_event(1, mine, ""), 6},
      {"unknown method", system_call(1, EVENTS, "listen", {}), 1},
      {"registered", register_event(1, mine, "x"), 0},
      {"the same again", register_event(1, mine, "x"), 0},
  };
  // The rows run in order on one connection: "the same again" needs the row before it, and a
  // refused request must leave the connection usable for the next.
  for (const row &r : rows) EXPECT_EQ(status_of(c, r.request), r.status) << r.what;
}

TEST_F(Events, SendAnswers) {
  raw_client listener = client(), c = client();
  // With "*" this listener matches whatever name is sent, so an event that slipped out of a
  // refused request would show up here.
  ASSERT_EQ(status_of(listener, register_event(1, anonymous(listener), "*")), 0);
  struct row {
    const char *what;
    bytes request;
    int32_t status;
    bool delivered;
  } rows[] = {
      {"no id", system_call(1, EVENTS, "send", bm_table("data", {})), 2, false},
      {"no data", system_call(1, EVENTS, "send", bm_string("id", "x")), 2, false},
      {"data not a table", system_call(1, EVENTS, "send", cat({bm_string("id", "x"), bm_array("data", {})})), 2, false},
      {"a name of the bus's own", send_event(1, "ubus.object.add", {}), 6, false},
      {"nobody need listen", send_event(1, "anything", {}), 0, true},
      {"extra fields are passed over",
       system_call(1, EVENTS, "send", cat({bm_int32("n", 1), bm_string("id", "y"), bm_table("data", {})})), 0, true},
  };
  for (const row &r : rows) {
    EXPECT_EQ(status_of(c, r.request), r.status) << r.what;
    // The count covers this row alone, because earlier copies have been read by now; two
    // delivering rows in a row therefore expect 1 each, not 1 and then 2.
    EXPECT_EQ(sent_so_far(listener).size(), r.delivered ? 1u : 0u) << r.what;
  }
}

struct match_row {
  const char *pattern;
  std::vector<const char *> matched, not_matched;
};

// Only a star in last place is a wildcard; it is taken off and the rest is a prefix. "foo**" thus
// becomes the prefix "foo*", which matches "foo*x" but not "foo", while "f*o" is compared
// literally. "*" leaves an empty prefix, which matches even the empty name.
TEST_F(Events, PatternsMatchByKeyAndTrailingStar) {
  const match_row rows[] = {
      {"*", {"", "foo", "x.y"}, {}},
      {"foo", {"foo"}, {"foobar", "FOO", "fo"}},
      {"foo*", {"foo", "foobar", "foo.bar", "foo*", "foo*x"}, {"fo", "f"}},
      {"foo.*", {"foo.bar", "foo.bar.baz"}, {"foo", "foobar"}},
      {"f*o", {"f*o"}, {"foo"}},
      {"foo**", {"foo*", "foo*x"}, {"foo", "foobar"}},
  };
  raw_client sender = client();
  for (const match_row &r : rows) {
    // A new connection for each row: the previous listener closes at the end of its pass, so its
    // patterns cannot match the names of this one.
    raw_client listener = client();
    uint32_t obj = anonymous(listener);
    ASSERT_EQ(status_of(listener, register_event(1, obj, r.pattern)), 0);
    for (const char *name : r.matched) {
      ASSERT_EQ(status_of(sender, send_event(2, name, {})), 0);
      auto got = sent_so_far(listener);
      ASSERT_EQ(got.size(), 1u) << r.pattern << " should match '" << name << "'";
      EXPECT_EQ(got[0].u32(A_OBJID), obj);
      EXPECT_EQ(text(got[0], A_METHOD), name);
    }
    for (const char *name : r.not_matched) {
      // A send that matches no listener still succeeds, so the status says nothing about matching;
      // only the listener's silence does.
      ASSERT_EQ(status_of(sender, send_event(2, name, {})), 0);
      EXPECT_TRUE(sent_so_far(listener).empty()) << r.pattern << " should not match '" << name << "'";
    }
  }
}

TEST_F(Events, DeliveryOrderOncePerListenerAndNeverToTheSender) {
  raw_client listener = client(), sender = client();
  uint32_t first_foo = anonymous(listener), star = anonymous(listener), second_foo = anonymous(listener),
           f_star = anonymous(listener), many = anonymous(listener);
  // The order of this list matters, since it settles ties between equal keys. The object "many"
  // registers "*" last, yet is served through it second, right after "star", because the empty key
  // sorts first; its two "foo" keys are then skipped.
  for (auto [obj, pattern] : std::vector<std::pair<uint32_t, const char *>>{{first_foo, "foo"},
                                                                            {star, "*"},
                                                                            {second_foo, "foo"},
                                                                            {f_star, "f*"},
                                                                            {many, "foo"},
                                                                            {many, "foo*"},
                                                                            {many, "*"}})
    ASSERT_EQ(status_of(listener, register_event(1, obj, pattern)), 0);
  // The sender's own listener matches too, and gets nothing.
  uint32_t own = anonymous(sender);
  ASSERT_EQ(status_of(sender, register_event(1, own, "*")), 0);

  auto replies = sender.request(send_event(2, "foo", bm_int32("n", 7)));
  // A copy for the sender's own listener would arrive as an extra message ahead of the STATUS and
  // make this 2.
  ASSERT_EQ(replies.size(), 1u) << "nothing for the sender's own listener";
  auto got = sent_so_far(listener);
  std::vector<uint32_t> order;
  for (const msg &m : got) order.push_back(m.u32(A_OBJID));
  // Keys in byte order ("" before "f" before "foo"), equal keys in the order
  // registered; a listener once however many of its patterns match.
  EXPECT_EQ(order, (std::vector<uint32_t>{star, many, f_star, first_foo, second_foo}));
  for (size_t i = 1; i < got.size(); i++) EXPECT_EQ(got[i].seq, got[i - 1].seq + 1) << "one counter for every copy";
  for (const msg &m : got) EXPECT_EQ(m.find(A_DATA), bm_int32("n", 7));

  // Another connection of the same sender's process does get it.
  raw_client sibling = client();
  // Exclusion goes by connection: this one matches the same name and is served although the same
  // process opened it.
  uint32_t sib = anonymous(sibling);
  ASSERT_EQ(status_of(sibling, register_event(1, sib, "foo")), 0);
  ASSERT_EQ(status_of(sender, send_event(3, "foo", {})), 0);
  EXPECT_EQ(sent_so_far(sibling).size(), 1u);

  // Removing a listener object drops all its patterns.
  ASSERT_EQ(status_of(listener, frame(REMOVE_OBJECT, 4, 0, attr_u32(A_OBJID, many))), 0);
  ASSERT_EQ(status_of(sender, send_event(5, "foo", {})), 0);
  EXPECT_EQ(sent_so_far(listener).size(), 4u);
}

TEST_F(Events, TheBusAnnouncesObjectsWithAPath) {
  raw_client watcher = client(), owner = client();
  uint32_t w = anonymous(watcher), own = anonymous(owner);
  // The prefix covers both add and remove events, whereas the owner below registers for the exact
  // add name only.
  ASSERT_EQ(status_of(watcher, register_event(1, w, "ubus.object.*")), 0);
  // The owner listens too: events of the bus exclude nobody.
  ASSERT_EQ(status_of(owner, register_event(1, own, "ubus.object.add")), 0);

  auto replies = owner.request(frame(ADD_OBJECT, 7, 0, cat({attr_str(A_OBJPATH, "test"), signature({"m"})})));
  ASSERT_EQ(replies.size(), 3u);
  EXPECT_EQ(replies[0].type, INVOKE) << "the event comes before the registration's DATA";
  EXPECT_EQ(replies[1].type, DATA);
  uint32_t id = replies[1].u32(A_OBJID);
  // The event data is compared as bytes, so the order of the fields, id before path, is part of
  // what is checked.
  const bytes data = cat({bm_int32("id", static_cast<int32_t>(id)), bm_string("path", "test")});
  EXPECT_EQ(replies[0].find(A_DATA), data);
  EXPECT_EQ(text(replies[0], A_METHOD), "ubus.object.add");
  auto got = sent_so_far(watcher);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(text(got[0], A_METHOD), "ubus.object.add");
  EXPECT_EQ(got[0].find(A_DATA), data);

  // Anonymous objects and failed registrations are not announced.
  anonymous(owner);
  // The path "test" is still taken by the first object, which is what makes this registration
  // fail.
  EXPECT_NE(status_of(owner, frame(ADD_OBJECT, 8, 0, cat({attr_str(A_OBJPATH, "test"), signature({"m"})}))), 0);
  EXPECT_TRUE(sent_so_far(watcher).empty());

  // Removal: DATA, then the event, then STATUS.
  auto removed = owner.request(frame(REMOVE_OBJECT, 9, 0, attr_u32(A_OBJID, id)));
  // DATA and STATUS only: the owner listens for additions, so the removal event goes to the
  // watcher alone.
  ASSERT_EQ(removed.size(), 2u);
  EXPECT_EQ(removed[0].type, DATA);
  got = sent_so_far(watcher);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(text(got[0], A_METHOD), "ubus.object.remove");
  EXPECT_EQ(got[0].find(A_DATA), data);

  // An owner that goes takes its objects with it, each announced.
  uint32_t again = owner.add_object("test.two", signature({"m"}));
  // This reads the add event of "test.two"; left unread, it would be taken for the removal
  // expected below.
  ASSERT_EQ(sent_so_far(watcher).size(), 1u);
  owner.close_now();
  // The bus notices the hang-up in its own time, so this waits for the message instead of looking
  // at what has arrived so far.
  msg gone = watcher.expect();
  EXPECT_EQ(text(gone, A_METHOD), "ubus.object.remove");
  EXPECT_EQ(gone.find(A_DATA), cat({bm_int32("id", static_cast<int32_t>(again)), bm_string("path", "test.two")}));
}

// A listener that stops reading loses whole events beyond its 1 MiB queue;
// the sender is not held up and the bus does not grow without bound.
TEST_F(Events, AListenerThatStopsReadingLosesEventsAndHoldsUpNobody) {
  raw_client stalled = client(), awake = client(), sender = client();
  // Nothing reads from this connection again until the flood is over, so its copies pile up in the
  // bus.
  ASSERT_EQ(status_of(stalled, register_event(1, anonymous(stalled), "flood")), 0);
  uint32_t a = anonymous(awake);
  ASSERT_EQ(status_of(awake, register_event(1, a, "flood")), 0);
  const bytes payload = bm_string("blob", std::string(16384, 'x'));
  constexpr int events = 200;  // about 3.2 MiB
  for (int i = 0; i < events; i++) {
    // The number goes first in the data, at a fixed offset, so that the surviving events can be
    // identified later. Each send must return 0 even once copies for the stalled listener are
    // being dropped.
    ASSERT_EQ(status_of(sender, send_event(static_cast<uint16_t>(i), "flood", cat({bm_int32("i", i), payload}))), 0);
    // Reading after every 20 events keeps at most about 330 KiB waiting for this listener, well
    // under the limit, so it must lose none.
    if (i % 20 == 19) {
      EXPECT_EQ(sent_so_far(awake).size(), 20u) << "a reading listener gets every one";
    }
  }
  expect_bus_serves();

  auto got = sent_so_far(stalled);
  // The bounds are loose because socket buffers hold some events besides the queue; 1 MiB alone
  // has room for roughly 63 of them.
  EXPECT_GT(got.size(), 10u);
  EXPECT_LT(got.size(), static_cast<size_t>(events));
  int last = -1;
  for (const msg &m : got) {
    ASSERT_EQ(m.type, INVOKE);
    auto data = m.find(A_DATA);
    ASSERT_TRUE(data);
    ASSERT_EQ(data->size(), bm_int32("i", 0).size() + payload.size()) << "whole events only";
    // The value of "i" follows a 4-byte header and a 4-byte name part (two bytes of length, the
    // letter, a NUL), hence offset 8.
    int i = static_cast<int>(be32(data->data() + 8));
    // Gaps are allowed, since events were dropped, but a repeat or a step back is not. Starting
    // from -1 lets event 0 pass.
    EXPECT_GT(i, last) << "in the order they were sent";
    last = i;
  }
}

}  // namespace
}  // namespace bustest
