#include "monitor.h"

#include <algorithm>

#include "server.h"

namespace ubusd {

monitor_set::~monitor_set() {
  for (const monitor &m : list_) ledger_.release(m.uid, REGISTRATION_COST);
}

add_result monitor_set::add(uint32_t client, uid_t uid) {
  for (const monitor &m : list_)
    if (m.client == client) return add_result::OK;
  if (!ledger_.charge(uid, REGISTRATION_COST)) return add_result::NO_MEMORY;
  list_.push_back({client, uid, 0});
  return add_result::OK;
}

void monitor_set::remove(uint32_t client) {
  auto it = std::find_if(list_.begin(), list_.end(), [&](const monitor &m) { return m.client == client; });
  if (it == list_.end()) return;
  ledger_.release(it->uid, REGISTRATION_COST);
  list_.erase(it);
}

void monitor_set::capture(server &s, uint32_t client, const uint8_t *frame, size_t len, bool sent) {
  msg_header h = read_header(frame);
  // Copies of copies would never end.
  if (h.type == MSG_MONITOR || list_.empty()) return;
  const uint8_t *body = frame + FRAME_PREFIX_LEN;
  size_t body_len = len - FRAME_PREFIX_LEN;
  // Sending a copy may drop a monitor that stopped reading, but only marks
  // it: the list stays as it is while it is walked.
  for (size_t i = 0; i < list_.size(); i++) {
    monitor &m = list_[i];
    ::ubusd::client *to = s.find_client(m.client);
    if (!to || to->dead) continue;
    frame_builder b(MSG_MONITOR, ++m.seq, 0);
    b.put_u32(MONITOR_CLIENT, client);
    b.put_u32(MONITOR_PEER, h.peer);
    b.put_u32(MONITOR_SEQ, h.seq);
    b.put_u32(MONITOR_TYPE, h.type);
    b.put_u8(MONITOR_SEND, sent ? 1 : 0);
    b.put_bytes(MONITOR_DATA, body, body_len);
    std::vector<uint8_t> copy = b.finish();
    // A copy of a message near the size limit would not fit in one.
    if (!body_len_acceptable(static_cast<uint32_t>(copy.size() - HEADER_LEN))) continue;
    s.send(*to, std::move(copy), delivery::FORWARD);
  }
}

void handle_monitor_invoke(server &s, client &c, const msg_header &h, const attr_table &tb) {
  if (c.uid != 0 || c.gid != 0) return reply_status(s, c, h, STATUS_PERMISSION_DENIED);
  std::string_view method = attr_string(tb[ATTR_METHOD]);
  if (method == "add") {
    if (s.monitors().add(c.id, c.uid) != add_result::OK) return refuse_over_bound(s, c, h);
    return reply_status(s, c, h, STATUS_OK);
  }
  if (method == "remove") {
    s.monitors().remove(c.id);
    return reply_status(s, c, h, STATUS_OK);
  }
  reply_status(s, c, h, STATUS_METHOD_NOT_FOUND);
}

}  // namespace ubusd
