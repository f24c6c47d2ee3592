/*
 * Runs a bus daemon on a private ACL directory and talks to it as clients with different uids and
 * gids. A global environment first binds generated account files over those in /etc; each case
 * then gets its own scratch directory, writes ACL files, starts the daemon on them and may have it
 * reload. call and publish exchange raw frames to learn what the daemon decides, while cli and
 * cli_start run the command line client under setpriv. TearDown expects the daemon to be alive
 * still and to exit with 0, then restores the shared passwd text.
 */
#include <fcntl.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>

#include "acl_fixture.h"

namespace acltest {

using bustest::attr;
using bustest::attr_str;
using bustest::attr_u32;
using bustest::cat;
using bustest::frame;
using bustest::signature;
using namespace std::chrono_literals;

namespace {

constexpr uint8_t STATUS = 1, DATA = 2, PING = 3, INVOKE = 5, ADD_OBJECT = 6;
// The INVOKE frames sent here carry neither A_USER nor A_GROUP, so what call reads from them on
// the owner's side was put there by the bus.
constexpr uint8_t A_STATUS = 1, A_OBJPATH = 2, A_OBJID = 3, A_METHOD = 4, A_DATA = 7, A_USER = 12, A_GROUP = 13;

// The gaps matter as much as the lines: dave's gid 4999 has no line in GROUP and uid 2999 has none
// here, which is what NO_GROUP and NO_USER rely on.
const char *const PASSWD =
    "root:x:0:0:root:/root:/bin/sh\n"
    "alice:x:2001:2001::/nonexistent:/usr/sbin/nologin\n"
    "bob:x:2002:3002::/nonexistent:/usr/sbin/nologin\n"
    "carol:x:2003:2003::/nonexistent:/usr/sbin/nologin\n"
    "dave:x:2004:4999::/nonexistent:/usr/sbin/nologin\n"
    "smsd:x:2010:2010::/nonexistent:/usr/sbin/nologin\n"
    "reader:x:2020:2020::/nonexistent:/usr/sbin/nologin\n"
    "controller:x:2021:2021::/nonexistent:/usr/sbin/nologin\n"
    "nobody:x:65534:65534:nobody:/nonexistent:/usr/sbin/nologin\n";
// Membership is stated twice: here by name, and in identity::groups by number for the clients.
// alice in ops here goes with {3001} in ALICE, so change both together.
const char *const GROUP =
    "root:x:0:\n"
    "alice:x:2001:\n"
    "carol:x:2003:\n"
    "smsd:x:2010:\n"
    "ops:x:3001:alice\n"
    "staff:x:3002:\n"
    "reader:x:2020:\n"
    "controller:x:2021:\n"
    "wrenlink-read:x:3101:reader\n"
    "wrenlink-control:x:3102:controller\n"
    "nogroup:x:65534:\n";
// Only the files: the host's other sources must not add users.
const char *const NSSWITCH = "passwd: files\ngroup: files\nshadow: files\n";

// Empty until the environment has made its directory; both TearDown methods take that as nothing
// to clean up or restore.
std::string etc_dir;

// Truncates in place and so keeps the inode. A bind mount follows the inode, so new text for the
// passwd source shows in /etc/passwd at once; a rename over the source would not.
void write_text(const std::string &path, const std::string &text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
}

// The link text names the namespace, so equal strings mean a shared one. Empty means the link
// could not be read. readlink adds no terminator, hence the length taken from n.
std::string ns_of(const std::string &pid) {
  char buf[64] = {};
  std::string link = "/proc/" + pid + "/ns/mnt";
  ssize_t n = readlink(link.c_str(), buf, sizeof buf - 1);
  return n > 0 ? std::string(buf, static_cast<size_t>(n)) : "";
}

// Mounts over /etc happen only in a private mount namespace: not the one of
// the machine's init or, where that cannot be seen, of the process that
// started the test.
bool in_private_namespace() {
  const char *flag = getenv("WL_IN_NAMESPACE");
  std::string mine = ns_of("self"), outside = ns_of("1");
  if (outside.empty()) outside = ns_of(std::to_string(getppid()));
  // The flag alone is not enough: set to 1 in the host's own namespace, mine equals outside and
  // the answer is still no. An unreadable link also counts as no.
  return flag && strcmp(flag, "1") == 0 && !mine.empty() && !outside.empty() && mine != outside;
}

class test_identities : public ::testing::Environment {
 public:
  void SetUp() override {
    // Comes before anything is created or mounted, since in a shared namespace the binds would
    // swap the accounts of the whole machine.
    ASSERT_TRUE(in_private_namespace()) << "run through tests/support/in_namespace.sh: this test mounts over /etc";
    char tmpl[] = "/tmp/ubusd-acl-etc.XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    chmod(tmpl, 0755);
    // Stored before the mounts, so TearDown removes the directory even when a later assertion
    // leaves SetUp early.
    etc_dir = tmpl;
    struct file {
      const char *name;
      const char *text;
    } files[] = {{"passwd", PASSWD}, {"group", GROUP}, {"nsswitch.conf", NSSWITCH}};
    for (const file &f : files) {
      std::string ours = etc_dir + "/" + f.name, theirs = std::string("/etc/") + f.name;
      write_text(ours, f.text);
      // A bind mount shows the mode of its source, and the umask could have narrowed it; clients
      // of other uids must be able to read these files.
      chmod(ours.c_str(), 0644);
      ASSERT_EQ(mount(ours.c_str(), theirs.c_str(), nullptr, MS_BIND, nullptr), 0) << theirs << ": " << strerror(errno);
      // Reached only after a successful mount, so TearDown unmounts just what was mounted here.
      mounted_.push_back(theirs);
    }
  }

  void TearDown() override {
    for (const std::string &m : mounted_) umount(m.c_str());
    if (!etc_dir.empty()) std::filesystem::remove_all(etc_dir);
  }

 private:
  std::vector<std::string> mounted_;
};

// The initializer registers the environment before the tests run. GoogleTest owns the object and
// deletes it, so it must not be freed here.
const auto *const identities = ::testing::AddGlobalTestEnvironment(new test_identities);

// ALICE gives --reuid=2001 --regid=2001 --groups=3001; BOB, with no extra groups, gives
// --clear-groups, so root's own are not inherited. The final -- keeps setpriv from reading the
// client's options.
std::vector<std::string> setpriv(const identity &who) {
  std::string groups;
  for (gid_t g : who.groups) groups += (groups.empty() ? "" : ",") + std::to_string(g);
  return {"/usr/bin/setpriv", "--reuid=" + std::to_string(who.uid), "--regid=" + std::to_string(who.gid),
          groups.empty() ? "--clear-groups" : "--groups=" + groups, "--"};
}

}  // namespace

std::string passwd_file() { return etc_dir + "/passwd"; }

void acl_bus::SetUp() {
  // A skip leaves dir_ empty and bus_ null, and TearDown still runs, which is why it tests both.
  if (getuid() != 0) GTEST_SKIP() << "needs root to run clients as other users";
  char tmpl[] = "/tmp/ubusd-acl.XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  chmod(tmpl, 0755);  // other users connect too
  dir_ = tmpl;
  acl_dir_ = dir_ + "/acl.d";
  sock_ = dir_ + "/ubus.sock";
  ASSERT_EQ(mkdir(acl_dir_.c_str(), 0755), 0);
}

void acl_bus::TearDown() {
  if (bus_) {
    EXPECT_TRUE(bus_->running()) << "ubusd died:\n" << bus_->err();
    bus_->signal(SIGTERM);
    EXPECT_EQ(bus_->wait_exit(), 0) << bus_->err();
  }
  if (!dir_.empty()) std::filesystem::remove_all(dir_);
  // The passwd file is shared by the cases of this process.
  if (!etc_dir.empty()) write_text(passwd_file(), PASSWD);
}

void acl_bus::write_acl(const std::string &name, const std::string &json, mode_t mode, uid_t uid, gid_t gid) {
  std::string path = acl_dir_ + "/" + name;
  write_text(path, json);
  // Ownership goes first because chown can clear set-id bits of the mode.
  ASSERT_EQ(chown(path.c_str(), uid, gid), 0) << strerror(errno);
  ASSERT_EQ(chmod(path.c_str(), mode), 0) << strerror(errno);
}

void acl_bus::remove_acl(const std::string &name) { ASSERT_EQ(unlink((acl_dir_ + "/" + name).c_str()), 0); }

void acl_bus::start_bus(const std::vector<std::string> &options, const std::vector<std::string> &wrapper) {
  std::vector<std::string> argv = wrapper;
  argv.insert(argv.end(), {test_support::built(UBUSD_BIN), "-s", sock_, "-A", acl_dir_});
  argv.insert(argv.end(), options.begin(), options.end());
  bus_ = std::make_unique<test_support::process>(argv);
  // Two waits: this line in the log shows that the ACL files were read, the connection below that
  // the socket accepts clients. reload counts the same words, so both depend on the daemon's
  // wording.
  ASSERT_NE(bus_->wait_err(" in use from "), std::string::npos) << "the bus did not read its ACL directory:\n"
                                                                << bus_->err();
  ASSERT_TRUE(test_support::eventually([&] { return raw_client().connect(sock_); })) << bus_->err();
}

void acl_bus::reload() {
  // Counted before the signal: the log still holds the lines of earlier loads, so with one there
  // already, only a second proves the reload. Counting afterwards could include the new line and
  // wait in vain.
  int before = test_support::count_occurrences(bus_->err(), " in use from ");
  bus_->signal(SIGHUP);
  ASSERT_TRUE(test_support::eventually([&] {
    return test_support::count_occurrences(bus_->err(), " in use from ") > before;
  })) << "no reload:\n"
      << bus_->err();
}

raw_client acl_bus::root() {
  raw_client c;
  c.connect_hello(sock_);
  return c;
}

raw_client acl_bus::as(const identity &who) {
  int fd = bustest::connect_as(sock_, who.uid, who.gid, who.groups);
  // EXPECT, not ASSERT, because a fatal assertion cannot be used in a function that returns a
  // value.
  EXPECT_GE(fd, 0) << who.name << ": " << strerror(errno);
  raw_client c(fd);
  msg hello = c.expect();
  EXPECT_EQ(hello.type, 0) << who.name << " got no HELLO";
  c.set_id(hello.peer);
  return c;
}

uint32_t acl_bus::publish_as_root(raw_client &owner, const std::string &path,
                                  std::initializer_list<std::string> methods) {
  return owner.add_object(path, signature(methods));
}

int32_t acl_bus::call(raw_client &caller, raw_client &owner, uint32_t obj, const std::string &method, std::string *user,
                      std::string *group) {
  constexpr uint16_t CALL_SEQ = 0x51, PING_SEQ = 0x52;
  caller.send(
      frame(INVOKE, CALL_SEQ, obj, cat({attr_u32(A_OBJID, obj), attr_str(A_METHOD, method), attr(A_DATA, {})})));
  // The bus handles a client's messages in order: once the PING is
  // answered, the call has been refused or passed on.
  caller.send(frame(PING, PING_SEQ, 0, {}));
  // A refused call yields a STATUS for CALL_SEQ and then one for PING_SEQ; an allowed one yields
  // only the latter, leaving this empty. Only then is it right to wait for the owner, which would
  // otherwise get nothing.
  std::optional<int32_t> refused;
  for (;;) {
    msg m = caller.expect();
    if (m.raw.empty()) return -1;
    if (m.type == STATUS && m.seq == CALL_SEQ) refused = m.status();
    if (m.type == STATUS && m.seq == PING_SEQ) break;
  }
  if (refused) return *refused;

  msg in = owner.expect();
  EXPECT_EQ(in.type, INVOKE) << bustest::to_hex(in.raw);
  // Copies up to the first NUL. A missing attribute and an empty one both give an empty string.
  auto text = [&](uint8_t id) {
    auto p = in.find(id);
    return p ? std::string(p->begin(), std::find(p->begin(), p->end(), 0)) : std::string();
  };
  if (user) *user = text(A_USER);
  if (group) *group = text(A_GROUP);
  EXPECT_EQ(text(A_METHOD), method);
  // Repeats the seq and peer of the forwarded frame, so that the bus can match the answer to the
  // waiting caller, who sees CALL_SEQ again.
  owner.send(frame(STATUS, in.seq, in.peer, cat({attr_u32(A_STATUS, 0), attr_u32(A_OBJID, obj)})));
  msg done = caller.expect();
  EXPECT_EQ(done.type, STATUS);
  EXPECT_EQ(done.seq, CALL_SEQ);
  return done.status();
}

int32_t acl_bus::publish(raw_client &c, const std::string &path) {
  auto replies = c.request(frame(ADD_OBJECT, 0x61, 0, cat({attr_str(A_OBJPATH, path), signature({"m"})})));
  if (replies.empty()) return -1;
  // Success is a DATA with the id followed by a STATUS of 0, two replies in all; a refusal must
  // bring no id. No reply at all has already returned -1.
  bool got_id = replies.size() == 2 && replies[0].type == DATA && replies[0].find(A_OBJID);
  int32_t st = replies.back().status();
  EXPECT_EQ(got_id, st == 0) << "an id comes back exactly when the path is taken";
  return st;
}

test_support::run_result acl_bus::cli(const identity &who, const std::vector<std::string> &args) {
  std::vector<std::string> argv = setpriv(who);
  argv.insert(argv.end(), {test_support::built(UBUS_CLI_BIN), "-s", sock_});
  argv.insert(argv.end(), args.begin(), args.end());
  return test_support::run(argv, {}, 60s);
}

std::unique_ptr<test_support::process> acl_bus::cli_start(const identity &who, const std::vector<std::string> &args) {
  std::vector<std::string> argv = setpriv(who);
  argv.insert(argv.end(), {test_support::built(UBUS_CLI_BIN), "-s", sock_});
  argv.insert(argv.end(), args.begin(), args.end());
  return std::make_unique<test_support::process>(argv);
}

}  // namespace acltest
