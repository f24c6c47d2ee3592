// Load from peers that do not play along: a caller that never reads its
// replies, many callers at once, a backlog of calls built up while a daemon
// is busy, callers that hang up mid-call.
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>

#include <atomic>
#include <thread>

#include "daemons.h"

namespace hostile {
namespace {

using namespace std::chrono_literals;

// Sends the frames without blocking until the bus stops taking them for a
// while (it stops reading a client that is behind on its replies); returns
// how many went out whole. A frame may be left half sent.
size_t send_until_stalled(raw_client &c, const std::vector<bytes> &frames) {
  size_t sent = 0;
  size_t off = 0;
  while (sent < frames.size()) {
    const bytes &f = frames[sent];
    ssize_t n = ::send(c.fd(), f.data() + off, f.size() - off, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n < 0 && (errno == EAGAIN || errno == EINTR)) {
      pollfd p{c.fd(), POLLOUT, 0};
      if (poll(&p, 1, 500) == 1) continue;
      break;  // stalled
    }
    if (n <= 0) {
      ADD_FAILURE() << "send: " << strerror(errno);
      break;
    }
    off += static_cast<size_t>(n);
    if (off == f.size()) {
      off = 0;
      sent++;
    }
  }
  return sent;
}

// A caller that sends thousands of calls and never reads: its replies pile
// up at the bus, which drops them past its limit. Nobody else waits for it.
TEST_F(Daemons, CallerThatNeverReads) {
  raw_client stuck = client();
  std::vector<bytes> calls;
  for (int i = 0; i < 40000; i++) {
    bool ipsec = i % 1000 == 0;
    calls.push_back(invoke_frame(static_cast<uint16_t>(i), ipsec ? ipsec_id_ : gpio_id_, "status", bytes{}));
  }
  size_t sent = send_until_stalled(stuck, calls);
  EXPECT_GT(sent, 1000u);
  expect_served();
  // It goes away with its backlog and a call cut in half.
  stuck.close_now();
  expect_served();
}

// Many callers at once, each checking every answer.
TEST_F(Daemons, ManyCallersAtOnce) {
  constexpr int clients = 32;
  constexpr int calls = 100;
  const bytes gpio_want = gpio_answer(di_, do_);
  const bytes ipsec_want = bm_str("message", IPSEC_STATUS_TEXT);
  std::atomic<int> wrong{0}, served{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < clients; t++) {
    threads.emplace_back([&, t] {
      raw_client c;
      if (!c.connect(SOCKET)) {
        wrong++;
        return;
      }
      msg hello;
      if (c.read(hello) != read_result::MSG) {
        wrong++;
        return;
      }
      for (int i = 0; i < calls; i++) {
        bool ipsec = (i + t) % 30 == 0;
        uint16_t seq = static_cast<uint16_t>(i + 1);
        reply r = call(c, seq, ipsec ? ipsec_id_ : gpio_id_, "status", bytes{});
        if (r.status != 0 || r.data != std::vector<bytes>{ipsec ? ipsec_want : gpio_want}) {
          wrong++;
          return;
        }
        served++;
      }
    });
  }
  for (auto &t : threads) t.join();
  EXPECT_EQ(wrong.load(), 0);
  EXPECT_EQ(served.load(), clients * calls);
  expect_served();
}

// A daemon that is busy for a while (an SMS to several recipients blocks it
// two seconds per recipient; here it is stopped) meets a backlog of calls,
// small ones and one near the size limit. It must come out of it serving:
// its replies, more bytes than the calls it reads, must not get stuck
// behind the calls still queued for it.
TEST_F(Daemons, BacklogBuiltWhileDaemonIsBusy) {
  raw_client flood = client();
  std::atomic<int> statuses{0}, bad{0};
  const bytes want = gpio_answer(di_, do_);
  std::thread reader([&] {
    for (;;) {
      msg m;
      if (flood.read(m, 120s) != read_result::MSG) return;
      if (m.type == M_STATUS) {
        statuses++;
        if (m.status() != 0) bad++;
      } else if (m.type != M_DATA || m.find(A_DATA) != want) {
        bad++;
      }
    }
  });

  wrenlink_->signal(SIGSTOP);
  std::vector<bytes> calls;
  for (int i = 0; i < 10000; i++) calls.push_back(invoke_frame(static_cast<uint16_t>(i), gpio_id_, "status", bytes{}));
  bytes big(MAX_MSGLEN - 200, 0);  // arguments the method ignores
  calls.push_back(invoke_frame(10000, gpio_id_, "status", big));
  for (int i = 0; i < 10000; i++)
    calls.push_back(invoke_frame(static_cast<uint16_t>(10001 + i), gpio_id_, "status", bytes{}));
  for (const bytes &f : calls) flood.send(f);
  // The bus has taken them all (a PING is answered after them).
  raw_client probe = client();
  EXPECT_EQ(probe.ping_ok(), 0);
  wrenlink_->signal(SIGCONT);

  expect_served();
  EXPECT_GT(statuses.load(), 1000);
  shutdown(flood.fd(), SHUT_RDWR);
  reader.join();
  EXPECT_EQ(bad.load(), 0);
}

// Callers that hang up before their answer: the daemons finish the work and
// go on.
TEST_F(Daemons, CallersHangUpMidCall) {
  {
    raw_client c = client();
    c.send(invoke_frame(1, dio_id_, "ubus_dio_method", sms_args("get dio status", "+100")));
    raw_client d = client();
    d.send(invoke_frame(1, ipsec_id_, "status", bytes{}));
    raw_client e = client();
    e.send(invoke_frame(1, gpio_id_, "status", bytes{}));
  }
  ASSERT_NE(wrenlink_->wait_out("Created: "), std::string::npos);
  expect_served();
  EXPECT_EQ(spool_files().size(), 1u);
}

}  // namespace
}  // namespace hostile
