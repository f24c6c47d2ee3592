// Runs each event scenario against a fresh bus daemon (inside a private
// mount namespace, so the default socket is the test's own) and compares
// every transcript exactly, ids masked.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <memory>

#include "scenario.h"
#include "subprocess.h"

namespace {

using namespace std::chrono_literals;
using scenario::mask_ids;
using scenario::step;
using scenario::USAGE;
using test_support::eventually;
using test_support::process;

const std::string SOCKET = "/var/run/ubus/ubus.sock";
const std::string ACL_DIR = "/run/bus-events-acl";
const std::string NOBODY_DIR = "/run/bus-events-bin";

std::vector<std::string> tool_argv(const std::vector<std::string> &args, bool as_nobody) {
  std::vector<std::string> argv;
  if (as_nobody)
    argv = {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups",
            test_support::copy_for_anyone(test_support::built(UBUS_CLI_BIN), NOBODY_DIR)};
  else
    argv = {test_support::built(UBUS_CLI_BIN)};
  argv.insert(argv.end(), args.begin(), args.end());
  return argv;
}

// In its loop: blocked in epoll_wait, which the tool reaches only after every
// registration was answered.
bool serving(pid_t pid) {
  std::ifstream wchan("/proc/" + std::to_string(pid) + "/wchan");
  std::string where;
  wchan >> where;
  return where == "do_epoll_wait" || where == "ep_poll";
}

struct peer {
  std::string fifo;
  std::unique_ptr<process> proc;
  size_t seen = 0;  // transcript offset already waited past

  void command(const std::string &line) {
    int fd = open(fifo.c_str(), O_WRONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    std::string l = line + "\n";
    ASSERT_EQ(write(fd, l.data(), l.size()), (ssize_t)l.size());
    close(fd);
  }
};

// A peer's result line begins with the command's word (no callback line
// does): the text to wait for, from the end of the line before.
std::string result_start(const std::string &cmd) { return "\n" + cmd.substr(0, cmd.find(' ')) + " "; }

class event_scenario : public ::testing::TestWithParam<scenario::scenario> {
 protected:
  // Everything gone before the next test of this process starts its own bus.
  void TearDown() override {
    if (tool_) tool_->signal(SIGKILL);
    for (peer &p : peers_) {
      if (p.proc) p.proc->signal(SIGKILL);
      unlink(p.fifo.c_str());
    }
    if (bus_) {
      bus_->signal(SIGTERM);
      bus_->wait_exit();
    }
    unlink(SOCKET.c_str());
  }

  void start_bus(const std::string &acl) {
    std::vector<std::string> argv = {test_support::built(UBUSD_BIN)};
    unlink(SOCKET.c_str());
    if (!acl.empty()) {
      mkdir(ACL_DIR.c_str(), 0755);
      std::string file = ACL_DIR + "/events.json";
      std::ofstream(file) << acl;
      chmod(file.c_str(), 0644);
      argv.insert(argv.end(), {"-A", ACL_DIR});
    }
    bus_ = std::make_unique<process>(argv);
    ASSERT_TRUE(eventually([] { return access(SOCKET.c_str(), F_OK) == 0; })) << "no bus socket";
  }

  peer &peer_at(int n) {
    while ((int)peers_.size() <= n) {
      peer p;
      p.fifo = "/run/bus-events-peer" + std::to_string(peers_.size());
      mkfifo(p.fifo.c_str(), 0600);
      p.proc = std::make_unique<process>(std::vector<std::string>{test_support::built(EVENT_PEER_BIN), p.fifo});
      size_t at = p.proc->wait_out("ready\n");
      EXPECT_NE(at, std::string::npos) << "peer did not start: " << p.proc->err();
      p.seen = at;
      peers_.push_back(std::move(p));
    }
    return peers_[n];
  }

  void play(const step &s) {
    switch (s.what) {
      case step::PEER: {
        peer &p = peer_at(s.peer);
        p.command(s.text);
        if (s.text == "quit") {
          EXPECT_EQ(p.proc->wait_exit(), 0);
          break;
        }
        size_t at = p.proc->wait_out(result_start(s.text), p.seen - 1);
        ASSERT_NE(at, std::string::npos) << "peer " << s.peer << " did not finish '" << s.text << "':\n"
                                         << p.proc->out() << p.proc->err();
        p.seen = p.proc->wait_out("\n", at);
        break;
      }
      case step::PEER_WAIT: {
        peer &p = peer_at(s.peer);
        size_t at = p.proc->wait_out(s.text, p.seen);
        ASSERT_NE(at, std::string::npos) << "peer " << s.peer << " never printed '" << s.text << "'";
        p.seen = at;
        break;
      }
      case step::START:
        tool_ = std::make_unique<process>(tool_argv(s.args, s.as_nobody));
        ASSERT_TRUE(eventually([&] { return serving(tool_->pid()) || !tool_->running(); }));
        ASSERT_TRUE(tool_->running()) << tool_->err();
        tool_seen_ = 0;
        break;
      case step::TOOL_WAIT:
        tool_seen_ = tool_->wait_out(s.text, tool_seen_);
        ASSERT_NE(tool_seen_, std::string::npos) << "tool never printed '" << s.text << "': " << tool_->out();
        break;
      case step::STOP:
        tool_->signal(SIGTERM);
        [[fallthrough]];
      case step::FINISH:
        EXPECT_EQ(tool_->wait_exit(), s.rc);
        break;
      case step::RUN: {
        auto r = test_support::run(tool_argv(s.args, s.as_nobody));
        std::string cmd;
        for (const auto &a : s.args) cmd += " " + a;
        EXPECT_EQ(r.status, s.rc) << "ubus" << cmd << ": " << r.err;
        EXPECT_EQ(mask_ids(r.out), s.out) << "ubus" << cmd;
        if (s.err == USAGE) {
          EXPECT_EQ(r.err.rfind("Usage: ", 0), 0u) << "ubus" << cmd << ": " << r.err;
        } else {
          EXPECT_EQ(mask_ids(r.err), s.err) << "ubus" << cmd;
        }
        break;
      }
      case step::HUP:
        bus_->signal(SIGHUP);
        hup_seen_ = bus_->wait_err("in use from", hup_seen_);
        ASSERT_NE(hup_seen_, std::string::npos) << "no reload";
        break;
      case step::SHELL:
        EXPECT_EQ(test_support::run({"/bin/sh", "-c", s.text}).status, 0) << s.text;
        break;
    }
  }

  std::unique_ptr<process> bus_;
  std::unique_ptr<process> tool_;
  size_t tool_seen_ = 0;
  size_t hup_seen_ = 0;
  std::vector<peer> peers_;
};

TEST_P(event_scenario, transcripts_match) {
  const scenario::scenario &sc = GetParam();
  start_bus(sc.acl);
  if (!sc.acl.empty()) hup_seen_ = bus_->wait_err("in use from");
  for (const step &s : sc.steps) {
    play(s);
    if (HasFatalFailure()) return;
  }
  for (size_t i = 0; i < sc.peers.size(); i++) {
    ASSERT_LT(i, peers_.size());
    std::string out = peers_[i].proc->out();
    EXPECT_EQ(mask_ids(out), "ready\n" + sc.peers[i]) << "peer " << i;
  }
  EXPECT_EQ(tool_ ? mask_ids(tool_->out()) : "", sc.tool) << "tool stderr: " << (tool_ ? tool_->err() : "");
}

// A listener that stops reading loses whole events beyond what the bus
// queues for it (1 MiB), without a word to anybody: the sender still gets 0
// for every one, and what does arrive is whole and in order.
TEST_F(event_scenario, stalled_listener_loses_events_silently) {
  start_bus("");
  for (const step &s : {scenario::peer(0, "listen big*"), scenario::peer(0, "stall"),
                        scenario::peer(1, "flood big 200 16384"), scenario::peer(0, "resume")}) {
    play(s);
    ASSERT_FALSE(HasFatalFailure());
  }
  // Until the listener has drained its queue, a new event is lost too: send
  // markers until one arrives.
  int markers = 0;
  ASSERT_TRUE(eventually([&] {
    play(scenario::peer(1, "send big.end {}"));
    markers++;
    return peers_[0].proc->out().find("event big.end {}\n") != std::string::npos;
  }));
  std::string sent = "ready\nflood big 0\n";
  for (int i = 0; i < markers; i++) sent += "send big.end 0\n";
  EXPECT_EQ(peers_[1].proc->out(), sent);

  std::string out = peers_[0].proc->out();
  const std::string big = "event big <16392 bytes>\n";
  int arrived = test_support::count_occurrences(out, big);
  EXPECT_GT(arrived, 0);
  EXPECT_LT(arrived, 200);
  // "resume 0" comes before or among the events it lets in.
  size_t resumed = out.find("resume 0\n");
  ASSERT_NE(resumed, std::string::npos);
  out.erase(resumed, 9);
  std::string whole = "ready\nlisten big* 0\nstall 0\n";
  for (int i = 0; i < arrived; i++) whole += big;
  EXPECT_EQ(out.substr(0, whole.size()), whole);
  EXPECT_EQ(out.substr(whole.size(), 17), "event big.end {}\n");
}

INSTANTIATE_TEST_SUITE_P(bus_events, event_scenario, ::testing::ValuesIn(scenario::all()),
                         [](const ::testing::TestParamInfo<scenario::scenario> &info) { return info.param.name; });

}  // namespace
