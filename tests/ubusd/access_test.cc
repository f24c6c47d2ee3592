// Without ACL files only root may publish and call; other users may look up
// objects without methods.
#include <pwd.h>
#include <unistd.h>

#include <cstring>

#include "bus_harness.h"

namespace bustest {
namespace {

constexpr uint8_t LOOKUP = 4, INVOKE = 5, ADD_OBJECT = 6;
constexpr uint8_t A_OBJPATH = 2, A_OBJID = 3, A_METHOD = 4, A_DATA = 7;
// This uid needs a passwd entry, since a user without one is turned away, as the last test checks.
constexpr uid_t NOBODY = 65534;

using Access = bus_test;

std::vector<std::string> listed(raw_client &c, const bytes &attrs, int32_t *status) {
  std::vector<std::string> paths;
  auto replies = c.request(frame(LOOKUP, 2, 0, attrs));
  for (const msg &m : replies)
    if (m.type == 2) {
      auto p = m.find(A_OBJPATH);
      paths.emplace_back(p->begin(), std::find(p->begin(), p->end(), 0));
    }
  *status = replies.back().status();
  return paths;
}

TEST_F(Access, OtherUsersMayLookButNotPublishOrCall) {
  if (getuid() != 0) GTEST_SKIP() << "needs root to switch users";
  raw_client owner = client();
  uint32_t test = owner.add_object("test", signature({"echo"}));
  uint32_t empty = owner.add_object("test.empty", signature({}));

  int fd = connect_as(sock_, NOBODY, NOBODY);
  // Root inside a container may still lack the right to change ids; the child's errno comes back
  // here.
  if (fd < 0 && errno == EPERM) GTEST_SKIP() << "cannot switch users here";
  ASSERT_GE(fd, 0) << strerror(errno);
  raw_client nobody(fd);
  msg hello = nobody.expect();
  ASSERT_EQ(hello.type, 0);
  EXPECT_EQ(nobody.ping_ok(), 0);

  int32_t status;
  EXPECT_EQ(listed(nobody, {}, &status), std::vector<std::string>{"test.empty"});
  EXPECT_EQ(status, 0);
  EXPECT_EQ(listed(nobody, attr_str(A_OBJPATH, "test*"), &status), std::vector<std::string>{"test.empty"});
  // Naming the hidden object exactly gives 4, the same answer as for the unknown id 1000 below.
  EXPECT_TRUE(listed(nobody, attr_str(A_OBJPATH, "test"), &status).empty());
  EXPECT_EQ(status, 4);
  EXPECT_EQ(listed(owner, {}, &status), (std::vector<std::string>{"test", "test.empty"}));

  auto replies = nobody.request(frame(ADD_OBJECT, 3, 0, cat({attr_str(A_OBJPATH, "mine"), signature({"m"})})));
  ASSERT_EQ(replies.size(), 1u);
  EXPECT_EQ(replies[0].status(), 2);

  struct call_case {
    uint32_t obj;
    int32_t status;
  };
  // Being able to look up test.empty gives no right to call it: both real objects answer 6.
  for (call_case cc : {call_case{test, 6}, call_case{empty, 6}, call_case{1000, 4}}) {
    replies = nobody.request(
        frame(INVOKE, 4, cc.obj, cat({attr_u32(A_OBJID, cc.obj), attr_str(A_METHOD, "echo"), attr(A_DATA, {})})));
    ASSERT_EQ(replies.size(), 1u);
    EXPECT_EQ(replies[0].status(), cc.status) << cc.obj;
  }
  // ping_ok accepts exactly DATA and STATUS, so an INVOKE already waiting on this connection would
  // make it fail.
  EXPECT_EQ(owner.ping_ok(), 0) << "the owner must not have been called";
}

TEST_F(Access, UserWithoutPasswdEntryIsTurnedAway) {
  if (getuid() != 0) GTEST_SKIP() << "needs root to switch users";
  uid_t stranger = 12345;
  while (getpwuid(stranger)) stranger++;
  int fd = connect_as(sock_, stranger, stranger);
  if (fd < 0 && errno == EPERM) GTEST_SKIP() << "cannot switch users here";
  ASSERT_GE(fd, 0) << strerror(errno);
  raw_client c(fd);
  msg m;
  // CLOSED means that not even a HELLO came first, since read hands out buffered frames before it
  // reports the end.
  EXPECT_EQ(c.read(m), read_result::CLOSED) << "got " << to_hex(m.raw);
  expect_bus_serves();
}

}  // namespace
}  // namespace bustest
