/*
 * Records which objects watch which targets and sends the messages that follow from it. A
 * SUBSCRIBE or UNSUBSCRIBE is checked for ownership, changes the registry, and leads to a notice
 * to the target's owner when the first subscriber arrives or the last one leaves. The registry
 * keeps subscription lists by target and a count by subscriber, and charges each subscription to a
 * user in the ledger. These three must change together, and a target without subscriptions has no
 * list at all.
 */
#include "subscriptions.h"

#include <algorithm>

#include "server.h"

namespace ubusd {

namespace {

// Lets of() return a reference even for a target that has no list.
const std::deque<subscription_registry::subscription> NONE;

}  // namespace

// Gives back the charges still held. The ledger must outlive the registry, which server ensures by
// declaring ledger_ before subscriptions_.
subscription_registry::~subscription_registry() {
  for (auto& [target, list] : by_target_)
    for (const subscription& sub : list) ledger_.release(sub.uid, REGISTRATION_COST);
}

add_result subscription_registry::add(uint32_t target, uint32_t subscriber, uid_t uid, bool* was_empty) {
  // The charge comes before the lookup below, which creates a missing list: a refused subscription
  // must not leave an empty one behind.
  if (!ledger_.charge(uid, REGISTRATION_COST)) return add_result::NO_MEMORY;
  std::deque<subscription>& list = by_target_[target];
  *was_empty = list.empty();
  // The uid is stored so that the release later goes to the user who was charged, whoever causes
  // the removal.
  list.push_front({subscriber, uid});
  held_by_[subscriber]++;
  return add_result::OK;
}

bool subscription_registry::remove_one(uint32_t target, uint32_t subscriber, bool* now_empty) {
  auto it = by_target_.find(target);
  if (it == by_target_.end()) return false;
  std::deque<subscription>& list = it->second;
  // With two equal subscriptions this finds the newer one; the other stays, and the subscriber's
  // count falls from 2 to 1.
  auto sub = std::find_if(list.begin(), list.end(), [&](const subscription& x) { return x.subscriber == subscriber; });
  if (sub == list.end()) return false;
  // The uid must be read before erase() invalidates sub.
  ledger_.release(sub->uid, REGISTRATION_COST);
  list.erase(sub);
  if (--held_by_[subscriber] == 0) held_by_.erase(subscriber);
  *now_empty = list.empty();
  if (list.empty()) by_target_.erase(it);
  return true;
}

// The reference is good only until the target's list is removed; a caller that changes
// subscriptions while walking it needs a copy.
const std::deque<subscription_registry::subscription>& subscription_registry::of(uint32_t target) const {
  auto it = by_target_.find(target);
  return it == by_target_.end() ? NONE : it->second;
}

// The list is moved out and the charges and counts are settled before returning, so the caller can
// send messages about subscriptions the registry no longer holds.
std::deque<subscription_registry::subscription> subscription_registry::take_target(uint32_t target) {
  std::deque<subscription> list;
  auto it = by_target_.find(target);
  if (it == by_target_.end()) return list;
  list.swap(it->second);
  by_target_.erase(it);
  for (const subscription& sub : list) {
    ledger_.release(sub.uid, REGISTRATION_COST);
    if (--held_by_[sub.subscriber] == 0) held_by_.erase(sub.subscriber);
  }
  return list;
}

std::vector<uint32_t> subscription_registry::drop_subscriber(uint32_t subscriber) {
  std::vector<uint32_t> emptied;
  // No index leads from a subscriber to its targets, so the loop below walks every list. The count
  // spares that walk for objects that subscribe to nothing.
  if (held_by_.find(subscriber) == held_by_.end()) return emptied;
  for (auto it = by_target_.begin(); it != by_target_.end();) {
    std::deque<subscription>& list = it->second;
    for (auto sub = list.begin(); sub != list.end();) {
      if (sub->subscriber == subscriber) {
        ledger_.release(sub->uid, REGISTRATION_COST);
        sub = list.erase(sub);
      } else {
        ++sub;
      }
    }
    if (list.empty()) {
      // The key has to be copied before the entry is erased.
      emptied.push_back(it->first);
      it = by_target_.erase(it);
    } else {
      ++it;
    }
  }
  held_by_.erase(subscriber);
  return emptied;
}

size_t subscription_registry::size() const {
  size_t n = 0;
  for (const auto& [target, list] : by_target_) n += list.size();
  return n;
}

namespace {

// NOTIFY {OBJID, ACTIVE} to the owner of target: it has subscribers or
// none now.
void tell_owner(server& s, uint32_t target, bool active) {
  // A missing object or owner, or a dead one, ends this silently, before a sequence number is used
  // up.
  const bus_object* o = s.objects().find_object(target);
  if (!o) return;
  client* owner = s.find_client(o->owner);
  if (!owner || owner->dead) return;
  frame_builder b(MSG_NOTIFY, s.subscriptions().next_seq(target), 0);
  b.put_u32(ATTR_OBJID, target);
  b.put_u8(ATTR_ACTIVE, active ? 1 : 0);
  s.send(*owner, b.finish(), delivery::FORWARD);
}

// The checks SUBSCRIBE and UNSUBSCRIBE share: the subscriber object must be
// the caller's own. Returns 0 or the status to answer.
int32_t check_subscriber(server& s, const client& c, const attr_table& tb) {
  // parse_body fills these two slots only with 4-byte values, which is what attr_u32 needs.
  if (!tb[ATTR_OBJID] || !tb[ATTR_TARGET]) return STATUS_INVALID_ARGUMENT;
  const bus_object* sub = s.objects().find_object(attr_u32(tb[ATTR_OBJID]));
  if (!sub) return STATUS_NOT_FOUND;
  if (sub->owner != c.id) return STATUS_INVALID_ARGUMENT;
  return STATUS_OK;
}

}  // namespace

void handle_subscribe(server& s, client& c, const msg_header& h, const attr_table& tb) {
  if (int32_t st = check_subscriber(s, c, tb)) return reply_status(s, c, h, st);
  uint32_t subscriber = attr_u32(tb[ATTR_OBJID]);
  const bus_object* target = s.objects().find_object(attr_u32(tb[ATTR_TARGET]));
  if (!target) return reply_status(s, c, h, STATUS_NOT_FOUND);
  if (target->owner == c.id) return reply_status(s, c, h, STATUS_INVALID_ARGUMENT);
  // Either match is enough, user or group. The exemption for uid 0 covers only objects with a
  // path.
  if (!target->has_path) {
    // An anonymous object may be watched only by its owner's user or group.
    const client* owner = s.find_client(target->owner);
    if (!owner || (owner->user != c.user && owner->group != c.group)) return reply_status(s, c, h, STATUS_NOT_FOUND);
  } else if (c.uid != 0 && !acl_may_subscribe(c.acl, target->path)) {
    // Refused as if the object were not there.
    return reply_status(s, c, h, STATUS_NOT_FOUND);
  }
  bool was_empty = false;
  uint32_t target_id = target->id;
  if (s.subscriptions().add(target_id, subscriber, c.uid, &was_empty) != add_result::OK)
    return refuse_over_bound(s, c, h);
  // Only the step from none to one is announced: a second subscriber gets its status, but the
  // owner hears nothing new.
  if (was_empty) tell_owner(s, target_id, true);
  reply_status(s, c, h, STATUS_OK);
}

void handle_unsubscribe(server& s, client& c, const msg_header& h, const attr_table& tb) {
  if (int32_t st = check_subscriber(s, c, tb)) return reply_status(s, c, h, st);
  // The target is not looked up as an object: an unknown id has no list, so remove_one fails and
  // the answer is NOT_FOUND.
  uint32_t target = attr_u32(tb[ATTR_TARGET]);
  bool now_empty = false;
  if (!s.subscriptions().remove_one(target, attr_u32(tb[ATTR_OBJID]), &now_empty))
    return reply_status(s, c, h, STATUS_NOT_FOUND);
  if (now_empty) tell_owner(s, target, false);
  reply_status(s, c, h, STATUS_OK);
}

// Turns one NOTIFY from an object's owner into an INVOKE for each subscription, so an object
// subscribed twice is called twice.
void handle_notify(server& s, client& c, const msg_header& h, const attr_table& tb) {
  attr method = tb[ATTR_METHOD];
  if (!tb[ATTR_OBJID] || !method) return reply_status(s, c, h, STATUS_INVALID_ARGUMENT);
  uint32_t id = attr_u32(tb[ATTR_OBJID]);
  const bus_object* o = s.objects().find_object(id);
  if (!o) return reply_status(s, c, h, STATUS_NOT_FOUND);
  if (o->owner != c.id) return reply_status(s, c, h, STATUS_PERMISSION_DENIED);
  // The slot is tested first because len() and data() would dereference the null head of an absent
  // attribute.
  bool no_reply = tb[ATTR_NO_REPLY] && tb[ATTR_NO_REPLY].len() >= 1 && tb[ATTR_NO_REPLY].data()[0];
  // Copied: sending may not change the list, but a copy keeps that so.
  std::deque<subscription_registry::subscription> subs = s.subscriptions().of(id);

  if (!no_reply) {
    // The notifier learns first whom the notification goes to.
    frame_builder b(MSG_STATUS, h.seq, h.peer);
    b.put_u32(ATTR_OBJID, id);
    size_t list = b.open_nested(ATTR_SUBSCRIBERS);
    for (const auto& sub : subs) b.put_u32(0, sub.subscriber);
    b.close_nested(list);
    b.put_u32(ATTR_STATUS, STATUS_OK);
    // Each subscriber takes 8 bytes and the rest of the body 24, so 131069 subscribers just fit:
    // 24 + 8 * 131069 = 1048576.
    std::vector<uint8_t> status = b.finish();
    // A list too long for one message: the notifier is told nothing of
    // whom it reached.
    if (body_len_acceptable(static_cast<uint32_t>(status.size() - HEADER_LEN)))
      s.send(c, std::move(status), delivery::REPLY);
    else
      reply_status(s, c, h, STATUS_OK);
  }
  for (const auto& sub : subs) {
    const bus_object* so = s.objects().find_object(sub.subscriber);
    if (!so) continue;
    client* to = s.find_client(so->owner);
    if (!to || to->dead) continue;
    // The call carries the notifier's sequence number and client id, not numbers of the bus's own.
    frame_builder b(MSG_INVOKE, h.seq, c.id);
    if (no_reply) b.put_u8(ATTR_NO_REPLY, 1);
    b.put_u32(ATTR_OBJID, sub.subscriber);
    b.put_bytes(ATTR_METHOD, method.data(), method.len());
    b.put_string(ATTR_USER, c.user);
    b.put_string(ATTR_GROUP, c.group);
    if (attr data = tb[ATTR_DATA]) b.put_bytes(ATTR_DATA, data.data(), data.len());
    std::vector<uint8_t> call = b.finish();
    // USER and GROUP are added here, so a call can exceed the limit even if the request did not.
    // That subscriber is skipped, though the status above may have listed it.
    if (!body_len_acceptable(static_cast<uint32_t>(call.size() - HEADER_LEN))) continue;
    s.send(*to, std::move(call), delivery::FORWARD);
  }
}

// Must run while the object is still registered, since tell_owner finds the owner through it.
void subscriptions_object_gone(server& s, uint32_t object) {
  subscription_registry& reg = s.subscriptions();
  // As a target: each subscriber is told, newest first, then the owner.
  std::deque<subscription_registry::subscription> subs = reg.take_target(object);
  for (const auto& sub : subs) {
    const bus_object* so = s.objects().find_object(sub.subscriber);
    if (!so) continue;
    client* to = s.find_client(so->owner);
    if (!to || to->dead) continue;
    frame_builder b(MSG_UNSUBSCRIBE, reg.next_seq(sub.subscriber), 0);
    b.put_u32(ATTR_OBJID, sub.subscriber);
    b.put_u32(ATTR_TARGET, object);
    s.send(*to, b.finish(), delivery::FORWARD);
  }
  if (!subs.empty()) tell_owner(s, object, false);
  // As a subscriber: its subscriptions end without a word to it.
  for (uint32_t target : reg.drop_subscriber(object)) tell_owner(s, target, false);
  // Comes last because tell_owner above may call next_seq for this object, which would create the
  // counter again.
  reg.forget(object);
}

}  // namespace ubusd
