#include "subscriptions.h"

#include <algorithm>
#include <cstdint>

#include "server.h"

namespace ubusd {

subscription_registry::~subscription_registry() {
  for (auto &[target, subs] : by_target_)
    for (const auto &[serial, sub] : subs) ledger_.release(sub.uid, REGISTRATION_COST);
}

add_result subscription_registry::add(uint32_t target, uint32_t subscriber, uid_t uid, bool *was_empty) {
  if (!ledger_.charge(uid, REGISTRATION_COST)) return add_result::NO_MEMORY;
  list &subs = by_target_[target];
  *was_empty = subs.empty();
  uint64_t serial = ++serial_;
  subs.emplace_hint(subs.end(), serial, subscription{subscriber, uid});
  by_subscriber_[subscriber].emplace(target, serial);
  count_++;
  return add_result::OK;
}

bool subscription_registry::remove_one(uint32_t target, uint32_t subscriber, bool *now_empty) {
  auto own = by_subscriber_.find(subscriber);
  if (own == by_subscriber_.end()) return false;
  // The newest of its subscriptions to target sorts last among them.
  auto mine = own->second.upper_bound({target, UINT64_MAX});
  if (mine == own->second.begin()) return false;
  --mine;
  if (mine->first != target) return false;
  auto t = by_target_.find(target);
  if (t != by_target_.end()) {
    auto sub = t->second.find(mine->second);
    if (sub != t->second.end()) {
      ledger_.release(sub->second.uid, REGISTRATION_COST);
      t->second.erase(sub);
      count_--;
    }
    *now_empty = t->second.empty();
    if (t->second.empty()) by_target_.erase(t);
  }
  own->second.erase(mine);
  if (own->second.empty()) by_subscriber_.erase(own);
  return true;
}

const subscription_registry::list *subscription_registry::of(uint32_t target) const {
  auto it = by_target_.find(target);
  return it == by_target_.end() ? nullptr : &it->second;
}

std::vector<subscription_registry::subscription> subscription_registry::take_target(uint32_t target) {
  std::vector<subscription> taken;
  auto it = by_target_.find(target);
  if (it == by_target_.end()) return taken;
  taken.reserve(it->second.size());
  for (auto sub = it->second.rbegin(); sub != it->second.rend(); ++sub) {
    taken.push_back(sub->second);
    ledger_.release(sub->second.uid, REGISTRATION_COST);
    auto own = by_subscriber_.find(sub->second.subscriber);
    if (own != by_subscriber_.end()) {
      own->second.erase({target, sub->first});
      if (own->second.empty()) by_subscriber_.erase(own);
    }
  }
  count_ -= it->second.size();
  by_target_.erase(it);
  return taken;
}

std::vector<uint32_t> subscription_registry::drop_subscriber(uint32_t subscriber) {
  std::vector<uint32_t> emptied;
  auto own = by_subscriber_.find(subscriber);
  if (own == by_subscriber_.end()) return emptied;
  for (const auto &[target, serial] : own->second) {
    auto t = by_target_.find(target);
    if (t == by_target_.end()) continue;
    auto sub = t->second.find(serial);
    if (sub == t->second.end()) continue;
    ledger_.release(sub->second.uid, REGISTRATION_COST);
    t->second.erase(sub);
    count_--;
    if (t->second.empty()) {
      emptied.push_back(target);
      by_target_.erase(t);
    }
  }
  by_subscriber_.erase(own);
  return emptied;
}

namespace {

// NOTIFY {OBJID, ACTIVE} to the owner of target: it has subscribers or
// none now.
void tell_owner(server &s, uint32_t target, bool active) {
  const bus_object *o = s.objects().find_object(target);
  if (!o) return;
  client *owner = s.find_client(o->owner);
  if (!owner || owner->dead) return;
  frame_builder b(MSG_NOTIFY, s.subscriptions().next_seq(target), 0);
  b.put_u32(ATTR_OBJID, target);
  b.put_u8(ATTR_ACTIVE, active ? 1 : 0);
  s.send(*owner, b.finish(), delivery::FORWARD);
}

// The checks SUBSCRIBE and UNSUBSCRIBE share: the subscriber object must be
// the caller's own. Returns 0 or the status to answer.
int32_t check_subscriber(server &s, const client &c, const attr_table &tb) {
  if (!tb[ATTR_OBJID] || !tb[ATTR_TARGET]) return STATUS_INVALID_ARGUMENT;
  const bus_object *sub = s.objects().find_object(attr_u32(tb[ATTR_OBJID]));
  if (!sub) return STATUS_NOT_FOUND;
  if (sub->owner != c.id) return STATUS_INVALID_ARGUMENT;
  return STATUS_OK;
}

}  // namespace

void handle_subscribe(server &s, client &c, const msg_header &h, const attr_table &tb) {
  if (int32_t st = check_subscriber(s, c, tb)) return reply_status(s, c, h, st);
  uint32_t subscriber = attr_u32(tb[ATTR_OBJID]);
  const bus_object *target = s.objects().find_object(attr_u32(tb[ATTR_TARGET]));
  if (!target) return reply_status(s, c, h, STATUS_NOT_FOUND);
  if (target->owner == c.id) return reply_status(s, c, h, STATUS_INVALID_ARGUMENT);
  if (!target->has_path) {
    // An anonymous object may be watched only by its owner's user or group.
    const client *owner = s.find_client(target->owner);
    if (!owner || (owner->user != c.user && owner->group != c.group)) return reply_status(s, c, h, STATUS_NOT_FOUND);
  } else if (c.uid != 0 && !acl_may_subscribe(c.acl, target->path)) {
    // Refused as if the object were not there.
    return reply_status(s, c, h, STATUS_NOT_FOUND);
  }
  bool was_empty = false;
  uint32_t target_id = target->id;
  if (s.subscriptions().add(target_id, subscriber, c.uid, &was_empty) != add_result::OK)
    return refuse_over_bound(s, c, h);
  if (was_empty) tell_owner(s, target_id, true);
  reply_status(s, c, h, STATUS_OK);
}

void handle_unsubscribe(server &s, client &c, const msg_header &h, const attr_table &tb) {
  if (int32_t st = check_subscriber(s, c, tb)) return reply_status(s, c, h, st);
  uint32_t target = attr_u32(tb[ATTR_TARGET]);
  bool now_empty = false;
  if (!s.subscriptions().remove_one(target, attr_u32(tb[ATTR_OBJID]), &now_empty))
    return reply_status(s, c, h, STATUS_NOT_FOUND);
  if (now_empty) tell_owner(s, target, false);
  reply_status(s, c, h, STATUS_OK);
}

void handle_notify(server &s, client &c, const msg_header &h, const attr_table &tb) {
  attr method = tb[ATTR_METHOD];
  if (!tb[ATTR_OBJID] || !method) return reply_status(s, c, h, STATUS_INVALID_ARGUMENT);
  uint32_t id = attr_u32(tb[ATTR_OBJID]);
  const bus_object *o = s.objects().find_object(id);
  if (!o) return reply_status(s, c, h, STATUS_NOT_FOUND);
  if (o->owner != c.id) return reply_status(s, c, h, STATUS_PERMISSION_DENIED);
  bool no_reply = tb[ATTR_NO_REPLY] && tb[ATTR_NO_REPLY].len() >= 1 && tb[ATTR_NO_REPLY].data()[0];
  const subscription_registry::list *subs = s.subscriptions().of(id);

  if (!no_reply) {
    // The notifier learns first whom the notification goes to.
    frame_builder b(MSG_STATUS, h.seq, h.peer);
    b.put_u32(ATTR_OBJID, id);
    size_t list = b.open_nested(ATTR_SUBSCRIBERS);
    if (subs)
      for (auto sub = subs->rbegin(); sub != subs->rend(); ++sub) b.put_u32(0, sub->second.subscriber);
    b.close_nested(list);
    b.put_u32(ATTR_STATUS, STATUS_OK);
    if (subs) s.spend(subs->size());
    std::vector<uint8_t> status = b.finish();
    // A list too long for one message: the notifier is told nothing of
    // whom it reached.
    if (body_len_acceptable(static_cast<uint32_t>(status.size() - HEADER_LEN)))
      s.send(c, std::move(status), delivery::REPLY);
    else
      reply_status(s, c, h, STATUS_OK);
  }
  if (!subs) return;
  // The fan-out reaches the subscriptions made before it, newest first,
  // over as many turns as the notifier's share of work takes.
  auto a = std::make_unique<pending_answer>();
  a->what = pending_answer::kind::NOTIFY;
  a->h = h;
  a->target = id;
  a->below = s.subscriptions().next_serial();
  a->no_reply = no_reply;
  a->method.assign(method.data(), method.data() + method.len());
  if (attr data = tb[ATTR_DATA]) {
    a->has_data = true;
    a->data.assign(data.data(), data.data() + data.len());
  }
  s.begin_answer(c, std::move(a));
}

bool continue_notify(server &s, client &c, pending_answer &a) {
  for (;;) {
    if (c.dead) return true;
    if (!s.work_left()) return false;
    const subscription_registry::list *subs = s.subscriptions().of(a.target);
    if (!subs) return true;
    auto it = subs->lower_bound(a.below);
    if (it == subs->begin()) return true;
    --it;
    a.below = it->first;
    s.spend(1);
    uint32_t subscriber = it->second.subscriber;
    const bus_object *so = s.objects().find_object(subscriber);
    if (!so) continue;
    client *to = s.find_client(so->owner);
    if (!to || to->dead) continue;
    // Nothing is built for a client that would drop it, unless a monitor
    // is to see it.
    if (s.monitors().empty() && s.forward_dropped(*to, HEADER_LEN + a.method.size() + a.data.size())) continue;
    frame_builder b(MSG_INVOKE, a.h.seq, c.id);
    if (a.no_reply) b.put_u8(ATTR_NO_REPLY, 1);
    b.put_u32(ATTR_OBJID, subscriber);
    b.put_bytes(ATTR_METHOD, a.method.data(), a.method.size());
    b.put_string(ATTR_USER, c.user);
    b.put_string(ATTR_GROUP, c.group);
    if (a.has_data) b.put_bytes(ATTR_DATA, a.data.data(), a.data.size());
    std::vector<uint8_t> call = b.finish();
    if (!body_len_acceptable(static_cast<uint32_t>(call.size() - HEADER_LEN))) continue;
    s.send(*to, std::move(call), delivery::FORWARD);
  }
}

void subscriptions_object_gone(server &s, uint32_t object) {
  subscription_registry &reg = s.subscriptions();
  // As a target: each subscriber is told, newest first, then the owner.
  std::vector<subscription_registry::subscription> subs = reg.take_target(object);
  for (const auto &sub : subs) {
    const bus_object *so = s.objects().find_object(sub.subscriber);
    if (!so) continue;
    client *to = s.find_client(so->owner);
    if (!to || to->dead) continue;
    frame_builder b(MSG_UNSUBSCRIBE, reg.next_seq(sub.subscriber), 0);
    b.put_u32(ATTR_OBJID, sub.subscriber);
    b.put_u32(ATTR_TARGET, object);
    s.send(*to, b.finish(), delivery::FORWARD);
  }
  if (!subs.empty()) tell_owner(s, object, false);
  // As a subscriber: its subscriptions end without a word to it.
  for (uint32_t target : reg.drop_subscriber(object)) tell_owner(s, target, false);
  reg.forget(object);
}

}  // namespace ubusd
