// Subscriptions: subscriber objects watching target objects, the NOTIFY an
// owner sends them, and what the bus tells each side when the other comes
// or goes.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <map>
#include <set>
#include <unordered_map>
#include <vector>

#include "registry.h"
#include "user_ledger.h"
#include "wire.h"

namespace ubusd {

class server;
struct client;

class subscription_registry {
 public:
  explicit subscription_registry(user_ledger &ledger) : ledger_(ledger) {}
  subscription_registry(const subscription_registry &) = delete;
  subscription_registry &operator=(const subscription_registry &) = delete;
  ~subscription_registry();

  struct subscription {
    uint32_t subscriber;  // object id
    uid_t uid;            // charged
  };
  // A target's subscriptions by serial number: the newest last.
  using list = std::map<uint64_t, subscription>;

  // A new subscription, the target's newest; *was_empty tells whether the
  // target had none before. Subscribing twice makes two.
  add_result add(uint32_t target, uint32_t subscriber, uid_t uid, bool *was_empty);
  // Removes the newest subscription of subscriber to target; false if there
  // is none. *now_empty: the target has none left.
  bool remove_one(uint32_t target, uint32_t subscriber, bool *now_empty);
  // The target's subscriptions (null if none).
  const list *of(uint32_t target) const;
  // The serial number the next subscription will get.
  uint64_t next_serial() const { return serial_ + 1; }
  // Takes every subscription to target away and returns them, newest first.
  std::vector<subscription> take_target(uint32_t target);
  // Removes every subscription the subscriber object holds, in proportion
  // to those alone; returns the targets left without any.
  std::vector<uint32_t> drop_subscriber(uint32_t subscriber);

  // The per-object counter that numbers what the bus sends about an object
  // (ACTIVE notices to its owner, UNSUBSCRIBE to a subscriber): 1, 2, ...
  uint16_t next_seq(uint32_t object) { return ++seqs_[object]; }
  void forget(uint32_t object) { seqs_.erase(object); }
  size_t size() const { return count_; }

 private:
  user_ledger &ledger_;
  uint64_t serial_ = 0;
  size_t count_ = 0;
  std::unordered_map<uint32_t, list> by_target_;
  // Each subscriber object's own subscriptions: (target, serial).
  std::unordered_map<uint32_t, std::set<std::pair<uint32_t, uint64_t>>> by_subscriber_;
  std::unordered_map<uint32_t, uint16_t> seqs_;
};

void handle_subscribe(server &s, client &c, const msg_header &h, const attr_table &tb);
void handle_unsubscribe(server &s, client &c, const msg_header &h, const attr_table &tb);
void handle_notify(server &s, client &c, const msg_header &h, const attr_table &tb);

// What goes with an object that is freed: its subscribers are told (target),
// its own subscriptions end (subscriber), and owners left without
// subscribers are told.
void subscriptions_object_gone(server &s, uint32_t object);

}  // namespace ubusd
