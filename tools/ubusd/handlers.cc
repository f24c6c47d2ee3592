// What the bus does with each kind of message a client sends.
#include <algorithm>
#include <string>

#include "server.h"
#include "wire.h"

namespace ubusd {

namespace {

// Root passes every check; everyone else needs an ACL file that allows it.
bool privileged(const client &c) { return c.uid == 0; }

// The method entries of a signature that c may call, padded as they are
// sent. False for an object that has methods but none c may call.
bool callable_methods(const client &c, const bus_object &o, const object_type &t, std::vector<uint8_t> *out) {
  std::vector<const acl_access *> entries = acl_access_for(c.acl, o.path);
  if (entries.empty()) return false;
  bool any = false;
  for_each_attr(t.signature.data(), t.signature.size(), [&](attr m) {
    if (acl_allows_method(entries, blobmsg_name(m))) {
      out->insert(out->end(), m.head, m.head + pad4(m.raw_len()));
      any = true;
    }
    return true;
  });
  return any;
}

void handle_ping(server &s, client &c, const msg_header &h, const uint8_t *frame, size_t len) {
  std::vector<uint8_t> echo(frame, frame + len);
  echo[1] = MSG_DATA;
  s.send(c, std::move(echo), delivery::REPLY);
  reply_status(s, c, h, STATUS_OK);
}

// The length of an object's entry in a LOOKUP reply, as frame_builder
// lays it out.
size_t listing_len(const bus_object &o, size_t signature_len) {
  return HEADER_LEN + (4 + pad4(static_cast<uint32_t>(o.path.size() + 1))) + 8 + 8 + 4 + signature_len;
}

void handle_lookup(server &s, client &c, const msg_header &h, const attr_table &tb) {
  auto a = std::make_unique<pending_answer>();
  a->what = pending_answer::kind::LISTING;
  a->h = h;
  if (tb[ATTR_OBJPATH]) {
    std::string_view path = attr_string(tb[ATTR_OBJPATH]);
    if (path.empty()) return reply_status(s, c, h, STATUS_INVALID_ARGUMENT);
    a->named = true;
    a->exact = path.back() != '*';
    if (!a->exact) path.remove_suffix(1);
    a->prefix = std::string(path);
  }
  s.begin_answer(c, std::move(a));
}

}  // namespace

// One DATA per object, produced only while the client's queue has room for
// it and its user has work left this turn; then the STATUS.
bool continue_listing(server &s, client &c, pending_answer &a) {
  std::vector<uint8_t> allowed;
  auto passed = [&](const bus_object &o) {
    a.after = o.path;
    a.started = true;
  };
  bool complete = s.objects().visit_paths(a.prefix, !a.exact, a.started ? &a.after : nullptr,
                                          [&](const bus_object &o, const object_type *t) {
                                            if (c.dead || !s.work_left()) return false;
                                            s.spend(1);
                                            if (!t) return passed(o), true;
                                            const std::vector<uint8_t> *methods = &t->signature;
                                            if (!privileged(c) && t->n_methods > 0) {
                                              allowed.clear();
                                              if (!callable_methods(c, o, *t, &allowed)) return passed(o), true;
                                              methods = &allowed;
                                            }
                                            size_t len = listing_len(o, methods->size());
                                            if (!s.room_for_listing(c, len)) {
                                              a.next_len = len;
                                              return false;
                                            }
                                            a.next_len = 0;
                                            frame_builder b(MSG_DATA, a.h.seq, a.h.peer);
                                            b.put_string(ATTR_OBJPATH, o.path);
                                            b.put_u32(ATTR_OBJID, o.id);
                                            b.put_u32(ATTR_OBJTYPE, t->id);
                                            size_t sig = b.open_nested(ATTR_SIGNATURE);
                                            b.put_raw(methods->data(), methods->size());
                                            b.close_nested(sig);
                                            s.send(c, b.finish(), delivery::REPLY);
                                            a.found = true;
                                            passed(o);
                                            return true;
                                          });
  if (c.dead) return true;
  if (!complete) return false;
  reply_status(s, c, a.h, a.found || !a.named ? STATUS_OK : STATUS_NOT_FOUND);
  return true;
}

namespace {

// Whether the object's entry in a LOOKUP reply (path, id, type id and
// signature) fits in one message. An object that could not be listed would
// cost every client that lists all objects its link to the bus.
bool listable(const std::string &path, size_t signature_len) {
  size_t body = 4 + (4 + pad4(static_cast<uint32_t>(path.size() + 1))) + 8 + 8 + (4 + signature_len);
  return body <= MAX_MSGLEN;
}

void handle_add_object(server &s, client &c, const msg_header &h, const attr_table &tb) {
  registry &reg = s.objects();
  std::string path;
  attr path_attr = tb[ATTR_OBJPATH];
  if (path_attr) {
    path = attr_string(path_attr);
    if (!privileged(c) && !acl_may_publish(c.acl, path)) return reply_status(s, c, h, STATUS_INVALID_ARGUMENT);
    if (reg.path_taken(path)) return reply_status(s, c, h, STATUS_INVALID_ARGUMENT);
  }
  uint32_t type = 0;
  size_t borrowed = 0;
  bool new_type = false;
  if (tb[ATTR_OBJTYPE]) {
    type = attr_u32(tb[ATTR_OBJTYPE]);
    const object_type *t = reg.find_type(type);
    if (!t) return reply_status(s, c, h, STATUS_INVALID_ARGUMENT);
    if (path_attr && !listable(path, t->signature.size())) return reply_status(s, c, h, STATUS_INVALID_ARGUMENT);
    // An object of a type declared before holds it as much as the first:
    // it makes every listing that long again.
    borrowed = t->signature.size();
  } else if (attr sig = tb[ATTR_SIGNATURE]) {
    if (path_attr && !listable(path, pad4(sig.len()))) return reply_status(s, c, h, STATUS_INVALID_ARGUMENT);
    add_result r = reg.add_type(sig.data(), sig.len(), c.uid, &type);
    if (r == add_result::NO_MEMORY) return refuse_over_bound(s, c, h);
    if (r != add_result::OK) return reply_status(s, c, h, STATUS_INVALID_ARGUMENT);
    reg.ref_type(type);
    c.types.push_back(type);
    new_type = true;
  }
  uint32_t id = 0;
  if (reg.add_object(c.id, c.uid, path_attr ? &path : nullptr, type, borrowed, &id) != add_result::OK) {
    if (new_type) {
      c.types.pop_back();
      reg.unref_type(type);
    }
    return refuse_over_bound(s, c, h);
  }
  c.objects.add(id);
  if (path_attr) announce_object(s, true, id, path);

  frame_builder b(MSG_DATA, h.seq, h.peer);
  b.put_u32(ATTR_OBJID, id);
  if (new_type) b.put_u32(ATTR_OBJTYPE, type);
  s.send(c, b.finish(), delivery::REPLY);
  reply_status(s, c, h, STATUS_OK);
}

void handle_remove_object(server &s, client &c, const msg_header &h, const attr_table &tb) {
  if (!tb[ATTR_OBJID]) return reply_status(s, c, h, STATUS_INVALID_ARGUMENT);
  uint32_t id = attr_u32(tb[ATTR_OBJID]);
  const bus_object *o = s.objects().find_object(id);
  if (!o) return reply_status(s, c, h, STATUS_NOT_FOUND);
  if (o->owner != c.id) return reply_status(s, c, h, STATUS_PERMISSION_DENIED);

  frame_builder b(MSG_DATA, h.seq, h.peer);
  b.put_u32(ATTR_OBJID, id);
  // The type is named when this was the last object of it.
  const object_type *t = o->type ? s.objects().find_type(o->type) : nullptr;
  if (t && t->objects == 1) b.put_u32(ATTR_OBJTYPE, o->type);
  s.send(c, b.finish(), delivery::REPLY);
  // Subscribers and listeners hear of it before the owner's STATUS.
  s.free_object(id);
  c.objects.remove(id);
  reply_status(s, c, h, STATUS_OK);
}

void handle_invoke(server &s, client &c, const msg_header &h, const attr_table &tb) {
  attr method = tb[ATTR_METHOD];
  if (!tb[ATTR_OBJID] || !method) return reply_status(s, c, h, STATUS_INVALID_ARGUMENT);
  uint32_t id = attr_u32(tb[ATTR_OBJID]);
  const bus_object *o = s.objects().find_object(id);
  if (!o) {
    // The system objects have no owner and no path: the bus answers them.
    if (id == SYSTEM_OBJECT_EVENTS) return handle_events_invoke(s, c, h, tb);
    if (id == SYSTEM_OBJECT_MONITOR) return handle_monitor_invoke(s, c, h, tb);
    // The ACL object is not served by this bus.
    if (id == SYSTEM_OBJECT_ACL)
      return reply_status(s, c, h, privileged(c) ? STATUS_NOT_SUPPORTED : STATUS_PERMISSION_DENIED);
    return reply_status(s, c, h, STATUS_NOT_FOUND);
  }
  if (!privileged(c) && !acl_may_call(c.acl, o->path, attr_string(method)))
    return reply_status(s, c, h, STATUS_PERMISSION_DENIED);
  client *owner = s.find_client(o->owner);
  if (!owner) return;

  // The owner answers to the caller's id; the bus names the caller.
  frame_builder b(MSG_INVOKE, h.seq, c.id);
  b.put_u32(ATTR_OBJID, id);
  b.put_bytes(ATTR_METHOD, method.data(), method.len());
  b.put_string(ATTR_USER, c.user);
  b.put_string(ATTR_GROUP, c.group);
  if (attr data = tb[ATTR_DATA]) b.put_bytes(ATTR_DATA, data.data(), data.len());
  std::vector<uint8_t> call = b.finish();
  // The caller's names make the call longer than the one it sent. Past the
  // limit the owner's library would take it for a broken stream and drop its
  // link to the bus, so the caller is refused instead.
  if (!body_len_acceptable(static_cast<uint32_t>(call.size() - HEADER_LEN)))
    return reply_status(s, c, h, STATUS_INVALID_ARGUMENT);
  s.send(*owner, std::move(call), delivery::FORWARD);
}

// DATA and STATUS from an object's owner answer a call: they go to the
// caller named in the header, as coming from the object. Anything that does
// not fit is dropped without a word.
void forward_reply(server &s, client &c, const msg_header &h, const uint8_t *frame, size_t len, const attr_table &tb) {
  if (!tb[ATTR_OBJID]) return;
  uint32_t id = attr_u32(tb[ATTR_OBJID]);
  const bus_object *o = s.objects().find_object(id);
  if (!o || o->owner != c.id) return;
  if (h.type == MSG_DATA && !tb[ATTR_DATA]) return;
  if (h.type == MSG_STATUS && !tb[ATTR_STATUS]) return;
  client *caller = s.find_client(h.peer);
  if (!caller || caller->dead) return;
  std::vector<uint8_t> out(frame, frame + len);
  store_be32(&out[4], id);
  s.send(*caller, std::move(out), delivery::FORWARD);
}

}  // namespace

void reply_status(server &s, client &c, const msg_header &h, int32_t status) {
  s.send(c, make_status(h.seq, h.peer, status), delivery::REPLY);
}

void refuse_over_bound(server &s, client &c, const msg_header &h) {
  s.note_refusal(c.uid, &c.user, bound_kind::MEMORY, "request refused");
  reply_status(s, c, h, STATUS_NO_MEMORY);
}

void handle_message(server &s, client &c, const uint8_t *frame, size_t len) {
  // Monitors see every message as it was read, before it is handled.
  s.monitors().capture(s, c.id, frame, len, false);
  msg_header h = read_header(frame);
  attr_table tb = parse_body(frame, len);
  switch (h.type) {
    case MSG_PING:
      return handle_ping(s, c, h, frame, len);
    case MSG_LOOKUP:
      return handle_lookup(s, c, h, tb);
    case MSG_ADD_OBJECT:
      return handle_add_object(s, c, h, tb);
    case MSG_REMOVE_OBJECT:
      return handle_remove_object(s, c, h, tb);
    case MSG_INVOKE:
      return handle_invoke(s, c, h, tb);
    case MSG_DATA:
    case MSG_STATUS:
      return forward_reply(s, c, h, frame, len, tb);
    case MSG_NOTIFY:
      return handle_notify(s, c, h, tb);
    case MSG_SUBSCRIBE:
      return handle_subscribe(s, c, h, tb);
    case MSG_UNSUBSCRIBE:
      return handle_unsubscribe(s, c, h, tb);
    default:
      return reply_status(s, c, h, STATUS_INVALID_COMMAND);
  }
}

}  // namespace ubusd
