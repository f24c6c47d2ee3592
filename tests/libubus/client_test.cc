// The library against the real bus daemon: access control as seen by a
// non-root client, and surviving a restart of the bus daemon.
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <chrono>

#include <libubus.h>

#include "harness.h"

namespace {

class client_test : public ::testing::Test {
 protected:
  void SetUp() override {
    ubusd_ = harness::start_ubusd();
    ASSERT_GT(ubusd_, 0) << "bus daemon did not come up";
  }

  void TearDown() override {
    harness::stop(server_);
    harness::stop(ubusd_);
  }

  pid_t ubusd_ = -1;
  pid_t server_ = -1;
};

// A non-root client calling an object by id is refused by the bus daemon.
TEST_F(client_test, non_root_invoke_is_permission_denied) {
  server_ = harness::start_test_server();
  ASSERT_GT(server_, 0);

  ubus_context *ctx = ubus_connect(nullptr);
  ASSERT_NE(ctx, nullptr);
  uint32_t id = 0;
  ASSERT_EQ(ubus_lookup_id(ctx, "test", &id), 0);
  ubus_free(ctx);

  pid_t pid = fork();
  if (pid == 0) {
    if (setgid(65534) < 0 || setuid(65534) < 0) _exit(100);
    ubus_context *c = ubus_connect(nullptr);
    if (!c) _exit(101);
    blob_buf b = {};
    blob_buf_init(&b, 0);
    blobmsg_add_string(&b, "msg", "x");
    int ret = ubus_invoke(c, id, "echo", b.head, nullptr, nullptr, 5000);
    _exit(ret);
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), UBUS_STATUS_PERMISSION_DENIED);
}

bool lost_called;
void on_lost(ubus_context *) {
  lost_called = true;
  uloop_end();
}

int ping_calls;
int ping(ubus_context *, ubus_object *, ubus_request_data *, const char *, blob_attr *) {
  ping_calls++;
  return UBUS_STATUS_OK;
}

const ubus_method ping_methods[] = {UBUS_METHOD_NOARG("ping", ping)};
ubus_object_type ping_type = UBUS_OBJECT_TYPE("pinger", ping_methods);
ubus_object ping_object = {
    .name = "pinger",
    .type = &ping_type,
    .methods = ping_methods,
    .n_methods = ARRAY_SIZE(ping_methods),
};

// Runs the loop until the child exits; its exit status, or -1 after 30 s.
int serve_until_exit(pid_t child) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  int status;
  while (std::chrono::steady_clock::now() < deadline) {
    uloop_run_timeout(50);
    if (waitpid(child, &status, WNOHANG) == child) return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }
  kill(child, SIGKILL);
  waitpid(child, &status, 0);
  return -1;
}

// A daemon with its own connection_lost hears of the bus going away, and
// ubus_reconnect brings its objects back on the new bus daemon.
TEST_F(client_test, reconnect_after_bus_restart_registers_objects_again) {
  ubus_context *ctx = ubus_connect(nullptr);
  ASSERT_NE(ctx, nullptr);
  ctx->connection_lost = on_lost;
  ubus_add_uloop(ctx);
  ASSERT_EQ(ubus_add_object(ctx, &ping_object), 0);
  uint32_t first_id = ping_object.id;

  lost_called = false;
  harness::stop(ubusd_);
  uloop_timeout guard = {};
  guard.cb = [](uloop_timeout *) { uloop_end(); };
  uloop_timeout_set(&guard, 20000);
  uloop_run();
  uloop_timeout_cancel(&guard);
  ASSERT_TRUE(lost_called);
  EXPECT_FALSE(ctx->sock.registered);

  ubusd_ = harness::start_ubusd();
  ASSERT_GT(ubusd_, 0);
  ASSERT_EQ(ubus_reconnect(ctx, nullptr), 0);
  EXPECT_TRUE(ctx->sock.registered);
  EXPECT_NE(ping_object.id, 0u);
  EXPECT_NE(ping_object.id, first_id);

  ping_calls = 0;
  pid_t cli = harness::spawn({harness::ubus_cli_bin, "call", "pinger", "ping"});
  EXPECT_EQ(serve_until_exit(cli), 0);
  EXPECT_EQ(ping_calls, 1);

  ubus_free(ctx);
}

}  // namespace
