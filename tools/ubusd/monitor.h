// Monitor: the system object 3, with which root makes a connection see a
// copy of every message the bus reads or queues.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <vector>

#include "registry.h"
#include "user_ledger.h"
#include "wire.h"

namespace ubusd {

class server;
struct client;

// Attribute ids of a MONITOR message body (their own id space).
enum monitor_attr : uint8_t {
  MONITOR_CLIENT = 0,
  MONITOR_PEER = 1,
  MONITOR_SEND = 2,
  MONITOR_SEQ = 3,
  MONITOR_TYPE = 4,
  MONITOR_DATA = 5,
};

class monitor_set {
 public:
  explicit monitor_set(user_ledger &ledger) : ledger_(ledger) {}
  monitor_set(const monitor_set &) = delete;
  monitor_set &operator=(const monitor_set &) = delete;
  ~monitor_set();

  // Makes a client a monitor, charged to uid; adding it again keeps the one
  // registration.
  add_result add(uint32_t client, uid_t uid);
  void remove(uint32_t client);
  bool empty() const { return list_.empty(); }
  size_t size() const { return list_.size(); }

  // Sends each monitor its copy of a message the bus read from (sent false)
  // or queued to (sent true) a client.
  void capture(server &s, uint32_t client, const uint8_t *frame, size_t len, bool sent);

 private:
  struct monitor {
    uint32_t client;
    uid_t uid;
    uint16_t seq;  // numbers this monitor's copies: 1, 2, ...
  };
  user_ledger &ledger_;
  std::vector<monitor> list_;
};

// INVOKE of the monitor object: "add" and "remove", for root only.
void handle_monitor_invoke(server &s, client &c, const msg_header &h, const attr_table &tb);

}  // namespace ubusd
