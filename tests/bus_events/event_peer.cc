// A bus client built on the library, driven line by line for the event
// scenarios: it publishes objects, notifies, sends, listens and subscribes
// as its commands say, and prints one line per result and per callback.
// Usage: event_peer COMMAND_FIFO
//   publish PATH | unpublish PATH
//   notify PATH TYPE JSON TIMEOUT_MS | notify_async PATH TYPE JSON
//   send NAME JSON | listen PATTERN | unlisten
//   subscribe PATH | unsubscribe PATH | unsubscriber | answer STATUS|defer
//   flood NAME COUNT SIZE (COUNT events with a SIZE-byte string; prints how many failed)
//   stall | resume (stops and restarts reading the bus)
//   quit
#include <fcntl.h>

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <sstream>
#include <string>

#include <libubus.h>

extern "C" {
#include <libubox/blobmsg_json.h>
}

namespace {

ubus_context *ctx;

void say(const std::string &line) {
  printf("%s\n", line.c_str());
  fflush(stdout);
}

// Long values (floods) are shown by their size only.
std::string json(blob_attr *msg) {
  char *text = msg ? blobmsg_format_json(msg, true) : nullptr;
  std::string s = text ? text : "-";
  free(text);
  return s.size() > 200 ? "<" + std::to_string(s.size()) + " bytes>" : s;
}

// Always eight digits, the width mask_ids() looks for when it replaces random ids.
std::string hex_id(uint32_t id) {
  char text[16];
  snprintf(text, sizeof(text), "%08x", id);
  return text;
}

// Published objects: one type with one method, telling of subscriber changes.
int ping(ubus_context *, ubus_object *, ubus_request_data *, const char *, blob_attr *) { return 0; }
const ubus_method methods[] = {UBUS_METHOD_NOARG("ping", ping)};
ubus_object_type type = UBUS_OBJECT_TYPE("peer", methods);

void subscribers_changed(ubus_context *, ubus_object *obj) {
  say(std::string("subscribers ") + obj->name + " " + (obj->has_subscribers ? "1" : "0"));
}

// Keeps the path next to the object because obj.name points into it; the string must not change or
// go away while the object is registered.
struct published {
  std::string path;
  ubus_object obj = {};
};
// Held by pointer so that an object's address stays the same when the map changes; the library
// keeps that address after ubus_add_object.
std::map<std::string, std::unique_ptr<published>> objects;

ubus_object *object_of(const std::string &path) {
  auto it = objects.find(path);
  return it == objects.end() ? nullptr : &it->second->obj;
}

// One event handler for every pattern.
ubus_event_handler listener;
void on_event(ubus_context *, ubus_event_handler *, const char *type, blob_attr *msg) {
  say(std::string("event ") + type + " " + json(msg));
}

// One subscriber for every target; how it answers is set by "answer".
ubus_subscriber subscriber;
int answer_status;
bool answer_defer;
// Used as a ring: the 65th deferred request takes the slot of the first. None of them is ever
// completed, so a notifier that waits for the answer runs into its timeout.
ubus_request_data deferred[64];
int deferred_count;

int on_notification(ubus_context *c, ubus_object *, ubus_request_data *req, const char *type, blob_attr *msg) {
  say(std::string("notification ") + type + " " + json(msg) + " user " + (req->acl.user ? req->acl.user : "-"));
  if (answer_defer) ubus_defer_request(c, req, &deferred[deferred_count++ % 64]);
  return answer_status;
}

void on_remove(ubus_context *, ubus_subscriber *, uint32_t id) { say("removed " + hex_id(id)); }

void on_status(ubus_notify_request *, int idx, int ret) {
  say("status " + std::to_string(idx) + " " + std::to_string(ret));
}
void on_complete(ubus_notify_request *req, int idx, int ret) {
  say("complete " + std::to_string(idx) + " " + std::to_string(ret));
  delete req;
}

bool parse_json(const std::string &text, blob_buf *b) {
  blob_buf_init(b, 0);
  return text == "-" || blobmsg_add_json_from_string(b, text.c_str());
}

void run(const std::string &line) {
  std::istringstream in(line);
  std::string cmd, a, b, c, d;
  in >> cmd >> a >> b >> c >> d;
  blob_buf buf = {};
  int ret = 0;

  if (cmd == "publish") {
    auto p = std::make_unique<published>();
    p->path = a;
    p->obj.name = p->path.c_str();
    p->obj.type = &type;
    p->obj.methods = methods;
    p->obj.n_methods = 1;
    p->obj.subscribe_cb = subscribers_changed;
    ret = ubus_add_object(ctx, &p->obj);
    if (!ret) objects[a] = std::move(p);
    say("publish " + a + " " + std::to_string(ret));
  } else if (cmd == "unpublish") {
    ubus_object *obj = object_of(a);
    ret = obj ? ubus_remove_object(ctx, obj) : -1;
    say("unpublish " + a + " " + std::to_string(ret));
    // Callbacks for it may still be on their way: it stays allocated.
  } else if (cmd == "notify") {
    if (!parse_json(c, &buf))
      ret = UBUS_STATUS_PARSE_ERROR;
    else
      ret = ubus_notify(ctx, object_of(a), b.c_str(), buf.head, atoi(d.c_str()));
    say("notify " + b + " " + std::to_string(ret));
  } else if (cmd == "notify_async") {
    auto *req = new ubus_notify_request;
    if (!parse_json(c, &buf) || (ret = ubus_notify_async(ctx, object_of(a), b.c_str(), buf.head, req))) {
      say("notify_async " + b + " " + std::to_string(ret));
      delete req;
    } else {
      req->status_cb = on_status;
      req->complete_cb = on_complete;
      ubus_complete_request_async(ctx, &req->req);
      say("notify_async " + b + " sent");
    }
  } else if (cmd == "send") {
    ret = parse_json(b, &buf) ? ubus_send_event(ctx, a.c_str(), buf.head) : UBUS_STATUS_PARSE_ERROR;
    say("send " + a + " " + std::to_string(ret));
  } else if (cmd == "listen") {
    listener.cb = on_event;
    ret = ubus_register_event_handler(ctx, &listener, a.c_str());
    say("listen " + a + " " + std::to_string(ret));
  } else if (cmd == "unlisten") {
    ret = ubus_unregister_event_handler(ctx, &listener);
    say("unlisten " + std::to_string(ret));
  } else if (cmd == "subscribe" || cmd == "unsubscribe") {
    uint32_t id = 0;
    if (!subscriber.obj.id) {
      subscriber.cb = on_notification;
      subscriber.remove_cb = on_remove;
      ret = ubus_register_subscriber(ctx, &subscriber);
    }
    if (!ret) ret = ubus_lookup_id(ctx, a.c_str(), &id);
    if (!ret) ret = cmd == "subscribe" ? ubus_subscribe(ctx, &subscriber, id) : ubus_unsubscribe(ctx, &subscriber, id);
    say(cmd + " " + a + " " + std::to_string(ret));
  } else if (cmd == "unsubscriber") {
    ret = ubus_unregister_subscriber(ctx, &subscriber);
    say("unsubscriber " + std::to_string(ret));
  } else if (cmd == "answer") {
    answer_defer = a == "defer";
    answer_status = answer_defer ? 0 : atoi(a.c_str());
    say("answer " + a);
  } else if (cmd == "flood") {
    int failed = 0;
    blob_buf_init(&buf, 0);
    blobmsg_add_string(&buf, "s", std::string(atoi(c.c_str()), 'x').c_str());
    for (int i = atoi(b.c_str()); i > 0; i--) failed += ubus_send_event(ctx, a.c_str(), buf.head) != 0;
    say("flood " + a + " " + std::to_string(failed));
  } else if (cmd == "stall") {
    uloop_fd_delete(&ctx->sock);
    say("stall 0");
  } else if (cmd == "resume") {
    ubus_add_uloop(ctx);
    say("resume 0");
  } else if (cmd == "quit") {
    uloop_end();
  } else {
    say("unknown " + cmd);
  }
  blob_buf_free(&buf);
}

// Holds the unfinished end of the input between reads. If "send a {}\nlis" arrives, the send runs
// and "lis" waits for its rest.
std::string pending_input;
uloop_fd commands;

void read_commands(uloop_fd *u, unsigned int) {
  char chunk[512];
  ssize_t n = read(u->fd, chunk, sizeof(chunk));
  if (n <= 0) return;
  pending_input.append(chunk, n);
  size_t nl;
  while ((nl = pending_input.find('\n')) != std::string::npos) {
    std::string line = pending_input.substr(0, nl);
    pending_input.erase(0, nl + 1);
    run(line);
  }
}

}  // namespace

int main(int argc, char **argv) {
  if (argc != 2) {
    fprintf(stderr, "usage: event_peer COMMAND_FIFO\n");
    return 2;
  }
  ctx = ubus_connect(nullptr);
  if (!ctx) {
    fprintf(stderr, "Failed to connect to ubus\n");
    return 1;
  }
  ctx->connection_lost = [](ubus_context *) {
    say("lost");
    uloop_end();
  };
  ubus_add_uloop(ctx);

  // Read and write: the fifo never reads as ended between two writers.
  commands.fd = open(argv[1], O_RDWR | O_CLOEXEC);
  if (commands.fd < 0) {
    perror(argv[1]);
    return 1;
  }
  commands.cb = read_commands;
  uloop_fd_add(&commands, ULOOP_READ);
  say("ready");
  uloop_run();
  ubus_free(ctx);
  uloop_done();
  return 0;
}
