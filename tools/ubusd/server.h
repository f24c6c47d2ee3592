// The bus daemon's sockets, clients and event loop. One thread, epoll,
// non-blocking sockets: no client can hold up another.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "acl.h"
#include "events.h"
#include "monitor.h"
#include "registry.h"
#include "subscriptions.h"
#include "user_ledger.h"

namespace ubusd {

// Bytes queued for one client beyond which (a) its own requests are not read
// until it takes the replies to them and (b) messages others send it are
// dropped. Only replies count for (a): a server is always read, however many
// calls wait for it, or its answers could get stuck behind those calls.
constexpr size_t OUT_QUEUE_CAP = 1048576;
// Work each user may have done in one turn of the loop, in frames built plus
// subscriptions, patterns and objects looked at (and one for each message
// read): a user's long fan-out or listing goes on in later turns, and other
// users are served in between.
constexpr size_t WORK_PER_TURN = 2048;
// What the bus keeps around each queued message besides its bytes: counted
// against its user's bound (a flood of small messages costs more than
// their bytes), not against the queue's cap.
constexpr size_t QUEUED_FRAME_COST = 64;
// Output is written once this much waits, or at the end of the turn: one
// system call for many small frames.
constexpr size_t FLUSH_AT = 65536;

struct queued_frame {
  std::vector<uint8_t> bytes;
  bool reply = false;  // answers the client's own request
};

// An answer a client's request is still owed, given out over later turns:
// a listing (only as fast as the client reads it) or the fan-out of a
// notification. The client's next request waits for it.
struct pending_answer {
  enum class kind { LISTING, NOTIFY };
  kind what = kind::LISTING;
  msg_header h{};
  // A listing: paths starting with prefix (or exactly it), in order; after
  // is the last path looked at.
  std::string prefix;
  bool exact = false;
  bool named = false;  // a path was asked for: nothing found answers 4
  bool started = false;
  bool found = false;
  std::string after;
  size_t next_len = 0;  // the frame that found no room in the queue
  // A fan-out: the subscriptions to target made before the NOTIFY that have
  // serial numbers below this are still to be served.
  uint32_t target = 0;
  uint64_t below = 0;
  bool no_reply = false;
  bool has_data = false;
  std::vector<uint8_t> method;
  std::vector<uint8_t> data;
};

// The ids of the objects a client owns, in the order it registered them;
// any of them goes in constant time.
class owned_ids {
 public:
  void add(uint32_t id);
  void remove(uint32_t id);
  template <typename F>
  void for_each(F f) const {
    for (uint32_t id : ids_)
      if (id) f(id);
  }

 private:
  std::vector<uint32_t> ids_;  // 0: removed
  std::unordered_map<uint32_t, size_t> at_;
};

struct client {
  int fd = -1;
  uint32_t id = 0;
  uid_t uid = 0;
  gid_t gid = 0;  // primary group
  std::string user;
  std::string group;
  std::vector<gid_t> gids;            // primary and supplementary, at connect
  std::vector<const acl_file *> acl;  // the ACL files that speak for it

  std::vector<uint8_t> in;  // received bytes not yet handled
  size_t in_charged = 0;    // what in is charged to the user
  bool eof = false;
  bool in_ready = false;  // listed in ready_

  std::deque<queued_frame> out;  // whole frames waiting to be written
  size_t out_off = 0;            // written part of out.front()
  size_t out_bytes = 0;          // unwritten bytes in out
  size_t reply_bytes = 0;        // the part of out_bytes that are replies
  size_t out_charged = 0;        // what out is charged to the user
  bool unflushed = false;        // listed in unflushed_
  uint32_t events = 0;           // current epoll interest
  bool dead = false;
  bool overflow_noted = false;

  owned_ids objects;            // object ids it owns
  std::vector<uint32_t> types;  // type ids it declared
  std::unique_ptr<pending_answer> answer;
};

// Whether a message answers the client's own request (always queued: the
// client is not read while it is behind) or comes from someone else (dropped
// when the client is behind).
enum class delivery { REPLY, FORWARD };

class in_process_driver;

class server {
  // Feeds a fake client's bytes through the same paths as the event loop
  // (the fuzz harness); defined only there.
  friend class in_process_driver;

 public:
  server() = default;
  server(const server &) = delete;
  server &operator=(const server &) = delete;
  ~server();

  // Creates the socket directory and the listening socket, and takes over
  // SIGINT/SIGTERM. Returns false with a message on stderr.
  bool open(const std::string &socket_path);
  // Serves until SIGINT or SIGTERM, then removes the socket. SIGHUP reads
  // the ACL files again.
  int run();

  // Where the ACL files are; read by open() and on every SIGHUP. Empty (the
  // default): no files, only root may publish and call.
  void set_acl_dir(std::string dir) { acl_dir_ = std::move(dir); }
  void load_acl();

  // Bounds for each non-root user; before open().
  void set_user_bounds(user_bounds b) { ledger_.set_bounds(b); }
  user_ledger &ledger() { return ledger_; }
  // One log line, at most every few seconds per user and kind, for a
  // connection or request refused because uid is at a bound.
  void note_refusal(uid_t uid, const std::string *user, bound_kind kind, const char *what);

  registry &objects() { return registry_; }
  event_registry &events() { return events_; }
  subscription_registry &subscriptions() { return subscriptions_; }
  monitor_set &monitors() { return monitors_; }
  // Numbers every event copy the bus sends: 1, 2, ...
  uint16_t next_event_seq() { return ++event_seq_; }
  // Frees an object and all that goes with it: its subscriptions either
  // way, its event patterns, and for a path the ubus.object.remove event.
  void free_object(uint32_t id);
  client *find_client(uint32_t id);
  void send(client &c, std::vector<uint8_t> frame, delivery d);
  // Whether a message from someone else of at least min_len bytes would be
  // dropped for c now: the frame need not be built.
  bool forward_dropped(const client &c, size_t min_len) const;
  // Whether the next frame of a listing, len bytes, may be queued for c: it
  // fits its queue, and its user's bound or the user has nothing queued.
  bool room_for_listing(const client &c, size_t len) const;

  // Work of the user whose request is being handled: frames built are
  // counted by send(), what else is looked at by the caller.
  void spend(size_t units) {
    if (acting_) *acting_ += units;
  }
  bool work_left() const { return !acting_ || *acting_ < WORK_PER_TURN; }
  // Starts an answer that may go on in later turns; it may end at once.
  void begin_answer(client &c, std::unique_ptr<pending_answer> a);

 private:
  void accept_clients();
  void add_client(int fd);
  void raise_fd_limit();
  // One turn of the loop: waits for events at most timeout_ms (-1: no
  // limit), serves them and the work left from earlier turns. False once a
  // signal asked to stop. *busy: something was done or is left to do.
  bool turn(int timeout_ms, bool *busy);
  bool work_waiting() const;
  void on_client_event(client &c, uint32_t events);
  void read_some(client &c);
  void handle_input(client &c);
  void charge_input(client &c);
  void continue_answers();
  bool answer_runnable(const client &c) const;
  bool may_serve(const client &c) const;
  void flush_all();
  void flush(client &c);
  void act_as(uid_t uid);
  bool user_has_work_left(uid_t uid);
  void update_interest(client &c);
  void drop(client &c);
  void reap();

  std::string socket_path_;
  std::string acl_dir_;
  std::vector<acl_file> acl_files_;
  int listen_fd_ = -1;
  int epoll_fd_ = -1;
  int signal_fd_ = -1;
  int spare_fd_ = -1;  // given up to accept and shed a client when out of fds
  user_ledger ledger_;
  registry registry_{ledger_};
  event_registry events_{ledger_};
  subscription_registry subscriptions_{ledger_};
  monitor_set monitors_{ledger_};
  uint16_t event_seq_ = 0;
  int32_t acl_loads_ = 0;  // loads that found ACL files
  // Descriptors that clients of users other than root may hold together;
  // the rest is kept so that root and the bus's own lookups always find one.
  size_t nonroot_fd_cap_ = 0;
  size_t nonroot_clients_ = 0;
  std::unordered_map<uint32_t, std::unique_ptr<client>> clients_;
  std::vector<uint32_t> doomed_;
  std::vector<uint32_t> ready_;                  // clients with unhandled input and no event to come
  std::vector<uint32_t> answering_;              // clients with a pending answer
  std::vector<uint32_t> unflushed_;              // clients with output not yet written
  std::unordered_map<uid_t, size_t> work_done_;  // this turn, by user
  size_t *acting_ = nullptr;
};

// Goes on with a pending answer of c (handlers.cc, subscriptions.cc): true
// when it is complete.
bool continue_listing(server &s, client &c, pending_answer &a);
bool continue_notify(server &s, client &c, pending_answer &a);

// Handles one complete frame received from c (handlers.cc).
void handle_message(server &s, client &c, const uint8_t *frame, size_t len);
// Answers a request of c with a STATUS of the bus's own.
void reply_status(server &s, client &c, const msg_header &h, int32_t status);
// A request that would take c's user over its memory bound: status 11, and
// the log line.
void refuse_over_bound(server &s, client &c, const msg_header &h);

}  // namespace ubusd
