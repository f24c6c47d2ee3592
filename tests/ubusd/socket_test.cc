// The daemon's socket, its life cycle and the greeting of new clients.
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

#include "bus_harness.h"

namespace bustest {
namespace {

// Runs the real daemon and looks at it from outside: the type and mode of its socket file, the
// directory it makes, its exit status, and the first bytes a client receives. The tests on the
// default path unlink files and remove a directory under /var/run, so they go ahead only when
// WL_IN_NAMESPACE is "1" and are skipped otherwise. They share that one path, so each first puts
// it into the state it needs. The greeting test uses the fixture's own socket instead.
constexpr const char *DEFAULT_DIR = "/var/run/ubus";
constexpr const char *DEFAULT_SOCK = "/var/run/ubus/ubus.sock";

bool in_private_namespace() {
  const char *v = getenv("WL_IN_NAMESPACE");
  return v && std::string(v) == "1";
}

// A socket file nobody listens on, as a crashed daemon leaves behind.
void make_stale_socket(const std::string &path) {
  int fd = socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // The struct starts zeroed and at most one byte less than the field is copied, so the path
  // always ends in a NUL; a longer path would be cut short.
  strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
  ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr), 0) << strerror(errno);
  // Closing the descriptor does not remove the file that bind() made, which is what leaves the
  // stale name behind.
  close(fd);
}

class DefaultSocket : public ::testing::TestWithParam<int> {};

// Both stop signals end the daemon cleanly and take the socket away; a stale
// socket from an earlier run does not stop it from starting.
TEST_P(DefaultSocket, ListensWithOpenModeAndCleansUpOnSignal) {
  if (!in_private_namespace()) GTEST_SKIP() << "needs the private mount namespace";
  mkdir(DEFAULT_DIR, 0755);
  // bind() fails on a name that exists, so a socket left by an earlier test has to go before the
  // stale one is made.
  unlink(DEFAULT_SOCK);
  make_stale_socket(DEFAULT_SOCK);

  daemon_process bus;
  bus.start({}, DEFAULT_SOCK);
  struct stat st {};
  ASSERT_EQ(stat(DEFAULT_SOCK, &st), 0);
  EXPECT_TRUE(S_ISSOCK(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0666u);
  raw_client c;
  c.connect_hello(DEFAULT_SOCK);
  EXPECT_EQ(c.ping_ok(), 0);

  pid_t pid = bus.pid();
  kill(pid, GetParam());
  int status = bus.stop();  // SIGTERM again is harmless; it reaps
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  EXPECT_NE(access(DEFAULT_SOCK, F_OK), 0) << "socket left behind";
  EXPECT_TRUE(c.wait_closed());
}

INSTANTIATE_TEST_SUITE_P(Signals, DefaultSocket, ::testing::Values(SIGTERM, SIGINT));

TEST(SocketDirectory, DefaultDirectoryIsMadeEvenWithOtherSocket) {
  if (!in_private_namespace()) GTEST_SKIP() << "needs the private mount namespace";
  unlink(DEFAULT_SOCK);
  // rmdir() takes only an empty directory, hence the unlink before it. With the directory gone,
  // finding it later proves that the daemon made it.
  ASSERT_EQ(rmdir(DEFAULT_DIR), 0) << strerror(errno);
  char tmpl[] = "/tmp/ubusd-dir.XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  std::string sock = std::string(tmpl) + "/bus.sock";

  daemon_process bus;
  bus.start({"-s", sock, "-A", "/nonexistent/acl.d"}, sock);
  struct stat st {};
  ASSERT_EQ(stat(DEFAULT_DIR, &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0755u);
  int status = bus.stop();
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_NE(access(sock.c_str(), F_OK), 0);
  rmdir(tmpl);
}

TEST(CommandLine, UnknownOptionIsRefused) {
  const char *bin = getenv("UBUSD");
  ASSERT_NE(bin, nullptr);
  pid_t pid = fork();
  if (pid == 0) {
    execl(bin, bin, "-x", static_cast<char *>(nullptr));
    // Reached only if execl() fails. 127 differs from the 1 expected below, so a binary that
    // cannot be run does not pass for a refused option.
    _exit(127);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  EXPECT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 1);
}

using Hello = bus_test;

TEST_F(Hello, GreetsEachClientWithItsOwnId) {
  raw_client a, b;
  ASSERT_TRUE(a.connect(sock_));
  ASSERT_TRUE(b.connect(sock_));
  msg ha = a.expect(), hb = b.expect();
  for (const msg *h : {&ha, &hb}) {
    ASSERT_EQ(h->raw.size(), 12u);
    // The greeting is twelve bytes: four zero bytes, then the client's id and the number 4, both
    // as big-endian 32-bit values.
    bytes expected = from_hex("00 00 00 00");
    put_be32(expected, h->peer);
    put_be32(expected, 4);
    EXPECT_EQ(to_hex(h->raw), to_hex(expected));
    EXPECT_GE(h->peer, 1024u);
  }
  EXPECT_NE(ha.peer, hb.peer);
}

}  // namespace
}  // namespace bustest
