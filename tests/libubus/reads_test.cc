// How many reads the bundled client library spends per incoming message: two
// at most (header, then body), and none that ends in EAGAIN. The test binary
// wraps the read calls (-Wl,--wrap) to count those on the bus socket.
#include <errno.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <thread>

#include "fake_bus.h"

namespace {

int watched_fd = -1;
int reads = 0;
int would_block = 0;

ssize_t counted(int fd, ssize_t n) {
  if (fd == watched_fd) {
    reads++;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) would_block++;
  }
  return n;
}

}  // namespace

extern "C" {
ssize_t __real_read(int fd, void *buf, size_t len);
ssize_t __real_readv(int fd, const struct iovec *iov, int iovcnt);
ssize_t __real_recv(int fd, void *buf, size_t len, int flags);
ssize_t __real_recvmsg(int fd, struct msghdr *msg, int flags);

ssize_t __wrap_read(int fd, void *buf, size_t len) { return counted(fd, __real_read(fd, buf, len)); }
ssize_t __wrap_readv(int fd, const struct iovec *iov, int iovcnt) { return counted(fd, __real_readv(fd, iov, iovcnt)); }
ssize_t __wrap_recv(int fd, void *buf, size_t len, int flags) { return counted(fd, __real_recv(fd, buf, len, flags)); }
ssize_t __wrap_recvmsg(int fd, struct msghdr *msg, int flags) { return counted(fd, __real_recvmsg(fd, msg, flags)); }
}

namespace {

constexpr uint32_t CALLER = 0x0badcafe;

void watch(ubus_context *ctx) {
  watched_fd = ctx->sock.fd;
  reads = 0;
  would_block = 0;
}

// A call of a method on an object the client does not have: it answers each
// with one STATUS, which shows that the message was read and handled.
bytes call_unknown(uint16_t seq, size_t arg_len) {
  return msg(UBUS_MSG_INVOKE, seq, CALLER,
             {attr_u32(3, 0x999), attr_str(4, "m"), attr(7, attr_str(0, std::string(arg_len, 'x')))});
}

TEST(libubus_reads, at_most_two_per_message_from_the_loop) {
  struct {
    const char *name;
    int messages;
    size_t arg_len;
  } cases[] = {
      {"one call", 1, 4},
      {"three calls in one write", 3, 4},
      {"a call with a 3000-byte argument", 1, 3000},
      {"two large calls in one write", 2, 3000},
  };
  for (const auto &c : cases) {
    fake_bus bus;
    ubus_context *ctx = bus.connect();
    ASSERT_NE(ctx, nullptr) << c.name;
    bytes all;
    for (int i = 0; i < c.messages; i++) {
      bytes m = call_unknown(uint16_t(0x100 + i), c.arg_len);
      all.insert(all.end(), m.begin(), m.end());
    }
    bus.send(all);
    watch(ctx);
    ubus_handle_event(ctx);
    for (int i = 0; i < c.messages; i++)
      EXPECT_EQ(to_hex(bus.read_msg()), to_hex(msg(UBUS_MSG_STATUS, uint16_t(0x100 + i), CALLER,
                                                   {attr_u32(1, UBUS_STATUS_NOT_FOUND), attr_u32(3, 0x999)})))
          << c.name;
    EXPECT_TRUE(bus.quiet()) << c.name;
    EXPECT_LE(reads, 2 * c.messages) << c.name;
    EXPECT_EQ(would_block, 0) << c.name;
    ubus_free(ctx);
  }
}

// A synchronous call whose DATA and STATUS replies arrive together.
TEST(libubus_reads, at_most_two_per_message_in_a_synchronous_call) {
  fake_bus bus;
  ubus_context *ctx = bus.connect();
  ASSERT_NE(ctx, nullptr);
  int data_replies = 0;
  std::thread server([&] {
    bytes request = bus.read_msg();
    uint16_t seq = uint16_t(request.size() >= 4 ? request[2] << 8 | request[3] : 0);
    bytes both = msg(UBUS_MSG_DATA, seq, 0x1234, {attr_u32(3, 0x1234), attr(7, attr_str(0, "hi"))});
    bytes status = msg(UBUS_MSG_STATUS, seq, 0x1234, {attr_u32(1, 0), attr_u32(3, 0x1234)});
    both.insert(both.end(), status.begin(), status.end());
    bus.send(both);
  });
  watch(ctx);
  int ret = ubus_invoke(
      ctx, 0x1234, "m", nullptr, [](ubus_request *req, int, blob_attr *) { ++*static_cast<int *>(req->priv); },
      &data_replies, 5000);
  server.join();
  EXPECT_EQ(ret, 0);
  EXPECT_EQ(data_replies, 1);
  EXPECT_LE(reads, 4);
  EXPECT_EQ(would_block, 0);
  ubus_free(ctx);
}

}  // namespace
