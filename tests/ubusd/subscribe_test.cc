// Subscriptions through the real daemon, byte by byte: SUBSCRIBE and
// UNSUBSCRIBE, what the owner is told, NOTIFY fan-out with and without
// replies, and either side going away at any time.
#include <string>
#include <vector>

#include "bus_harness.h"
#include "push_frames.h"

namespace bustest {
namespace {

using namespace push;

// A target "test" with a method, its owner, and a subscriber connection
// with one anonymous subscriber object.
class Subscribe : public bus_test {
 protected:
  // No subscription is made here, so each test starts with the notice counters of both objects
  // unused: the first ACTIVE notice for target_ has sequence 1, and so has the first UNSUBSCRIBE
  // sent to subscriber_.
  void SetUp() override {
    bus_test::SetUp();
    owner_ = client();
    sub_ = client();
    target_ = owner_.add_object("test", signature({"m"}));
    subscriber_ = sub_.add_object("", {});
  }

  // An ACTIVE notice as the owner gets it.
  bytes active(uint16_t seq, bool on) const {
    // Callers compare whole frames, so the order of the attributes counts as much as their values.
    // The peer field is 0, and the object is named only by the attribute.
    return frame(NOTIFY, seq, 0, cat({attr_u32(A_OBJID, target_), u8_attr(A_ACTIVE, on ? 1 : 0)}));
  }

  raw_client owner_, sub_;
  uint32_t target_ = 0, subscriber_ = 0;
};

// The frames are spelled out in hex instead of being built by frame(), so an encoding mistake
// shared by the helper functions and the expectations cannot hide here.
TEST_F(Subscribe, SubscribeAsOnTheWire) {
  const std::string s = hex32(subscriber_), t = hex32(target_);
  auto replies = sub_.request(from_hex("00 08 0003 00000000 | 00000014 03000008" + s + " 08000008" + t));
  ASSERT_EQ(replies.size(), 1u);
  EXPECT_EQ(replies[0].raw, from_hex("00 01 0003 00000000 | 0000000c 01000008 00000000"));
  // The request had sequence 3, but the notice has 1, because it is numbered by the target's own
  // counter. Its length 0x14 is 20 bytes: 4 for the outer header, 8 for the object id, and 5 for
  // the flag padded to 8.
  EXPECT_EQ(owner_.expect().raw, from_hex("00 0a 0001 00000000 | 00000014 03000008" + t + " 09000005 01000000"));
}

TEST_F(Subscribe, SubscribeAndUnsubscribeAnswers) {
  // These three ids set up the ownership cases: anon_of_root and others_subscriber belong to
  // owner_, while own_target belongs to the connection that sends every request below.
  uint32_t anon_of_root = owner_.add_object("", {});
  uint32_t own_target = sub_.add_object("own", signature({"m"}));
  uint32_t others_subscriber = owner_.add_object("", {});
  struct row {
    const char *what;
    uint8_t type;
    bytes attrs;
    int32_t status;
  } rows[] = {
      {"no subscriber", SUBSCRIBE, attr_u32(A_TARGET, target_), 2},
      {"no target", SUBSCRIBE, attr_u32(A_OBJID, subscriber_), 2},
      {"unknown subscriber", SUBSCRIBE, cat({attr_u32(A_OBJID, 0x7ffffff0), attr_u32(A_TARGET, target_)}), 4},
      {"another's subscriber", SUBSCRIBE, cat({attr_u32(A_OBJID, others_subscriber), attr_u32(A_TARGET, target_)}), 2},
      {"unknown target", SUBSCRIBE, cat({attr_u32(A_OBJID, subscriber_), attr_u32(A_TARGET, 0x7ffffff0)}), 4},
      {"system object", SUBSCRIBE, cat({attr_u32(A_OBJID, subscriber_), attr_u32(A_TARGET, 1)}), 4},
      {"own target", SUBSCRIBE, cat({attr_u32(A_OBJID, subscriber_), attr_u32(A_TARGET, own_target)}), 2},
      {"anonymous, same user", SUBSCRIBE, cat({attr_u32(A_OBJID, subscriber_), attr_u32(A_TARGET, anon_of_root)}), 0},
      {"not subscribed", UNSUBSCRIBE, cat({attr_u32(A_OBJID, subscriber_), attr_u32(A_TARGET, target_)}), 4},
      {"another's subscriber", UNSUBSCRIBE, cat({attr_u32(A_OBJID, others_subscriber), attr_u32(A_TARGET, target_)}),
       2},
      {"subscribed", SUBSCRIBE, cat({attr_u32(A_OBJID, subscriber_), attr_u32(A_TARGET, target_)}), 0},
      {"unsubscribed", UNSUBSCRIBE, cat({attr_u32(A_OBJID, subscriber_), attr_u32(A_TARGET, target_)}), 0},
      {"again", UNSUBSCRIBE, cat({attr_u32(A_OBJID, subscriber_), attr_u32(A_TARGET, target_)}), 4},
  };
  // The rows run in order against one daemon and build on each other: UNSUBSCRIBE gives 4 before
  // the pair is subscribed, 0 once after it, and 4 again when repeated. A row moved or added in
  // between can change the answers that follow.
  for (const row &r : rows) EXPECT_EQ(status_of(sub_, frame(r.type, 5, 0, r.attrs)), r.status) << r.what;
}

// The owner hears of transitions only, numbered by the object's counter;
// subscriptions are not merged, and the newest is notified first.
TEST_F(Subscribe, OwnerToldOfTransitionsAndDuplicatesCount) {
  raw_client sub2 = client();
  uint32_t second = sub2.add_object("", {});
  ASSERT_EQ(status_of(sub_, subscribe(1, subscriber_, target_)), 0);
  ASSERT_EQ(status_of(sub_, subscribe(2, subscriber_, target_)), 0);
  ASSERT_EQ(status_of(sub2, subscribe(3, second, target_)), 0);
  // The owner has read nothing since the three subscriptions, so the single notice caused by the
  // first of them is still waiting and comes out ahead of the STATUS.
  auto replies = owner_.request(notify(0x21, target_, "hello", bm_string("k", "v"), false));
  ASSERT_EQ(replies.size(), 2u) << "one ACTIVE notice, then the answer";
  EXPECT_EQ(replies[0].raw, active(1, true));
  // The list runs from newest to oldest: second subscribed last and comes first, then subscriber_
  // twice for its two subscriptions. The answer repeats the request's sequence 0x21.
  EXPECT_EQ(
      replies[1].raw,
      frame(STATUS, 0x21, target_,
            cat({attr_u32(A_OBJID, target_),
                 attr(A_SUBSCRIBERS, cat({attr_u32(0, second), attr_u32(0, subscriber_), attr_u32(0, subscriber_)})),
                 attr_u32(A_STATUS, 0)})));
  EXPECT_EQ(sent_so_far(sub_).size(), 2u) << "one copy per subscription";
  EXPECT_EQ(sent_so_far(sub2).size(), 1u);

  // Each UNSUBSCRIBE takes away one subscription. Requests 4 and 5 use up the two that subscriber_
  // holds, and request 6 finds none and gets status 4. The owner is told nothing yet, because
  // second is still subscribed.
  for (uint16_t seq : {4, 5, 6})
    ASSERT_EQ(status_of(sub_, subscribe(seq, subscriber_, target_, UNSUBSCRIBE)), seq < 6 ? 0 : 4);
  // This removes the last subscription, which gives notice 2 with ACTIVE 0; subscribing again on
  // the next line gives notice 3 with ACTIVE 1.
  ASSERT_EQ(status_of(sub2, subscribe(7, second, target_, UNSUBSCRIBE)), 0);
  ASSERT_EQ(status_of(sub_, subscribe(8, subscriber_, target_)), 0);
  // The owner reads what it was told only now, with its removal's replies.
  std::vector<bytes> expected{active(2, false), active(3, true), active(4, false)};
  std::vector<bytes> got;
  // Removing the target while it has a subscriber adds notice 4. The removal's other replies are
  // passed over by type, so only the notices are compared, in the order they arrived.
  for (const msg &m : owner_.request(frame(REMOVE_OBJECT, 9, 0, attr_u32(A_OBJID, target_))))
    if (m.type == NOTIFY) got.push_back(m.raw);
  EXPECT_EQ(got, expected);
}

TEST_F(Subscribe, NotifyFanOutWithReplies) {
  raw_client sub2 = client();
  uint32_t second = sub2.add_object("", {});
  ASSERT_EQ(status_of(sub_, subscribe(1, subscriber_, target_)), 0);
  ASSERT_EQ(status_of(sub2, subscribe(2, second, target_)), 0);
  // Takes the ACTIVE notice off the owner's connection, so that the replies to the notify below
  // hold nothing but its STATUS.
  ASSERT_EQ(owner_.expect().type, NOTIFY);

  const bytes data = cat({bm_string("k", "v"), bm_int32("n", 42)});
  // The STATUS comes back at once, before any subscriber has answered; it lists who was notified,
  // and their own answers follow later as separate frames.
  auto replies = owner_.request(notify(2, target_, "hello", data, false));
  ASSERT_EQ(replies.size(), 1u);
  EXPECT_EQ(replies[0].raw, frame(STATUS, 2, target_,
                                  cat({attr_u32(A_OBJID, target_),
                                       attr(A_SUBSCRIBERS, cat({attr_u32(0, second), attr_u32(0, subscriber_)})),
                                       attr_u32(A_STATUS, 0)})));
  // Pairs each connection with the subscriber object it owns, since the INVOKE names the
  // subscriber's object and not the target.
  for (auto [c, obj] : std::vector<std::pair<raw_client *, uint32_t>>{{&sub2, second}, {&sub_, subscriber_}}) {
    msg call = c->expect();
    // The notify's sequence 2 is kept, the peer is the notifier's client id, and the daemon adds
    // the notifier's user and group. The data passes through unchanged.
    EXPECT_EQ(call.raw, frame(INVOKE, 2, owner_.id(),
                              cat({attr_u32(A_OBJID, obj), attr_str(A_METHOD, "hello"), attr_str(A_USER, "root"),
                                   attr_str(A_GROUP, "root"), attr(A_DATA, data)})));
    // The subscriber answers; the owner gets it from the subscriber object.
    c->send(frame(DATA, call.seq, call.peer, cat({attr_u32(A_OBJID, obj), attr(A_DATA, bm_int32("r", 1))})));
    // The subscriber sends to call.peer, the owner's client id. What the owner reads has the
    // subscriber object's id in that field instead, which tells it who answered. Status 3 is an
    // arbitrary non-zero result, there to show that it is handed on as it is.
    c->send(frame(STATUS, call.seq, call.peer, cat({attr_u32(A_STATUS, 3), attr_u32(A_OBJID, obj)})));
    msg d = owner_.expect(), st = owner_.expect();
    EXPECT_EQ(d.raw, frame(DATA, 2, obj, cat({attr_u32(A_OBJID, obj), attr(A_DATA, bm_int32("r", 1))})));
    EXPECT_EQ(st.raw, frame(STATUS, 2, obj, cat({attr_u32(A_STATUS, 3), attr_u32(A_OBJID, obj)})));
  }
}

TEST_F(Subscribe, NotifyWithoutRepliesAndNotifyAnswers) {
  ASSERT_EQ(status_of(sub_, subscribe(1, subscriber_, target_)), 0);
  ASSERT_EQ(owner_.expect().type, NOTIFY);
  // Sent without waiting for replies, because a notify with the no-reply flag gets no STATUS
  // either.
  owner_.send(notify(3, target_, "nr", bm_string("k", "v"), true));
  EXPECT_TRUE(sent_so_far(owner_).empty()) << "nothing at all for the notifier";
  // The flag travels on to the subscriber as the first attribute, so that it knows not to answer.
  EXPECT_EQ(sub_.expect().raw,
            frame(INVOKE, 3, owner_.id(),
                  cat({u8_attr(A_NO_REPLY, 1), attr_u32(A_OBJID, subscriber_), attr_str(A_METHOD, "nr"),
                       attr_str(A_USER, "root"), attr_str(A_GROUP, "root"), attr(A_DATA, bm_string("k", "v"))})));

  // No subscribers: an empty list.
  uint32_t lonely = owner_.add_object("lonely", signature({"m"}));
  auto replies = owner_.request(notify(4, lonely, "x", {}, false));
  ASSERT_EQ(replies.size(), 1u);
  // With nobody subscribed the list attribute is still sent, only empty, and the status is 0:
  // notifying no one is not an error.
  EXPECT_EQ(replies[0].raw,
            frame(STATUS, 4, lonely, cat({attr_u32(A_OBJID, lonely), attr(A_SUBSCRIBERS, {}), attr_u32(A_STATUS, 0)})));
  struct row {
    const char *what;
    bytes request;
    int32_t status;
  } rows[] = {
      {"no method", frame(NOTIFY, 5, target_, attr_u32(A_OBJID, target_)), 2},
      {"no object", frame(NOTIFY, 5, target_, attr_str(A_METHOD, "x")), 2},
      {"unknown object", notify(5, 0x7ffffff0, "x", {}, false), 4},
      {"another's object", notify(5, subscriber_, "x", {}, false), 6},
  };
  // In the "no object" row the frame's peer field holds target_, yet the answer is 2: the peer
  // field does not stand in for a missing object attribute.
  for (const row &r : rows) EXPECT_EQ(status_of(owner_, r.request), r.status) << r.what;
  EXPECT_TRUE(sent_so_far(sub_).empty()) << "nothing reached the subscriber";
}

// A target that goes: each subscriber gets UNSUBSCRIBE, numbered by its own
// object's counter, the owner ACTIVE 0, then listeners the removal; the
// owner's STATUS last.
TEST_F(Subscribe, RemovingTheTarget) {
  raw_client sub2 = client();
  uint32_t second = sub2.add_object("", {});
  uint32_t listener = owner_.add_object("", {});
  // The listener belongs to the owner's own connection, so the removal event arrives in the same
  // stream as the notice and the answer, and their order can be checked.
  ASSERT_EQ(status_of(owner_, register_event(2, listener, "ubus.object.remove")), 0);
  ASSERT_EQ(status_of(sub_, subscribe(1, subscriber_, target_)), 0);
  ASSERT_EQ(status_of(sub2, subscribe(1, second, target_)), 0);
  // Notice 1 is read here, which leaves the removal's own four frames for the reply list below and
  // makes the next notice number 2.
  ASSERT_EQ(owner_.expect().type, NOTIFY);

  const std::string t = hex32(target_);
  auto replies = owner_.request(frame(REMOVE_OBJECT, 3, 0, attr_u32(A_OBJID, target_)));
  ASSERT_EQ(replies.size(), 4u);
  EXPECT_EQ(replies[0].type, DATA);
  EXPECT_EQ(replies[1].raw, active(2, false));
  EXPECT_EQ(replies[2].type, INVOKE);
  EXPECT_EQ(text(replies[2], A_METHOD), "ubus.object.remove");
  EXPECT_EQ(replies[3].status(), 0);
  // Both subscribers see sequence 1, since each subscriber object counts its own notices. The
  // target's counter has reached 2 by then.
  EXPECT_EQ(sub_.expect().raw,
            from_hex("00 09 0001 00000000 | 00000014 03000008" + hex32(subscriber_) + " 08000008" + t));
  EXPECT_EQ(sub2.expect().raw, from_hex("00 09 0001 00000000 | 00000014 03000008" + hex32(second) + " 08000008" + t));
  // The subscriber object stays, and its counter goes on.
  uint32_t next = owner_.add_object("next", signature({"m"}));
  ASSERT_EQ(status_of(sub_, subscribe(4, subscriber_, next)), 0);
  // Hanging up removes the owner's objects just as REMOVE_OBJECT does, so the subscriber is told
  // in the same way. The sequence is 2 because the first target's removal used 1, and the counter
  // belongs to the subscriber object, not to the subscription.
  owner_.close_now();
  msg unsub = sub_.expect();
  EXPECT_EQ(unsub.type, UNSUBSCRIBE);
  EXPECT_EQ(unsub.seq, 2);
  EXPECT_EQ(unsub.u32(A_TARGET), next);
}

// Subscribers that go, by REMOVE_OBJECT or by hanging up, end their
// subscriptions without a word; the owner hears ACTIVE 0 once none is left.
TEST_F(Subscribe, SubscribersThatGo) {
  raw_client sub2 = client();
  uint32_t second = sub2.add_object("", {});
  ASSERT_EQ(status_of(sub_, subscribe(1, subscriber_, target_)), 0);
  ASSERT_EQ(status_of(sub2, subscribe(1, second, target_)), 0);
  ASSERT_EQ(owner_.expect().raw, active(1, true));
  // Removing one of two subscribers is no transition for the target, so the owner must hear
  // nothing until the second one hangs up.
  ASSERT_EQ(status_of(sub_, frame(REMOVE_OBJECT, 2, 0, attr_u32(A_OBJID, subscriber_))), 0);
  EXPECT_TRUE(sent_so_far(owner_).empty()) << "one subscriber is left";
  sub2.close_now();
  EXPECT_EQ(owner_.expect().raw, active(2, false));
  // The target outlives its subscribers: a notify on it is still accepted, and its answer carries
  // an empty list.
  auto replies = owner_.request(notify(3, target_, "x", {}, false));
  ASSERT_EQ(replies.size(), 1u);
  EXPECT_EQ(replies[0].find(A_SUBSCRIBERS), bytes{});
  EXPECT_TRUE(sent_so_far(sub_).empty());
}

// A subscriber that never answers a notify, or never reads at all, holds up
// nobody: the owner notifies on, and everyone else is served.
TEST_F(Subscribe, ASubscriberThatNeverAnswersOrReads) {
  ASSERT_EQ(status_of(sub_, subscribe(1, subscriber_, target_)), 0);
  ASSERT_EQ(owner_.expect().type, NOTIFY);
  // A hundred notifies of 32 KiB make about 3.1 MiB, well above the 1 MiB that the daemon queues
  // for one client, so some of them have to be dropped.
  const bytes payload = bm_string("blob", std::string(32768, 'x'));
  for (int i = 0; i < 100; i++) {
    // Rounds alternate between the two kinds of notify. Even ones expect no answer; odd ones must
    // get status 0 even when the subscriber's queue is already full.
    bool no_reply = i % 2 == 0;
    bytes request = notify(static_cast<uint16_t>(i), target_, "flood", payload, no_reply);
    if (no_reply) {
      owner_.send(request);
      continue;
    }
    auto replies = owner_.request(request);
    ASSERT_EQ(replies.size(), 1u);
    EXPECT_EQ(replies[0].status(), 0);
  }
  // Checked before sub_ is read, while its queue is still full. Reading first would relieve the
  // daemon of the very state under test.
  expect_bus_serves();
  // Some copies must have arrived, but fewer than were sent: what did not fit was dropped for this
  // subscriber alone.
  size_t got = sent_so_far(sub_).size();
  EXPECT_GT(got, 0u);
  EXPECT_LT(got, 100u) << "a stalled subscriber's queue stays near 1 MiB";
}

}  // namespace
}  // namespace bustest
