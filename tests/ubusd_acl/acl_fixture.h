// A bus daemon with an ACL directory of its own, and clients of test users.
// The users and groups live in a passwd and group file of the test's own,
// bind-mounted over /etc/passwd and /etc/group inside the test's private
// mount namespace only.
#pragma once

#include <sys/types.h>

#include <memory>
#include <string>
#include <vector>

#include "bus_harness.h"
#include "subprocess.h"

namespace acltest {

using bustest::msg;
using bustest::raw_client;

struct identity {
  const char *name;
  uid_t uid;
  gid_t gid;                  // primary group
  std::vector<gid_t> groups;  // supplementary groups
};

// In the test's /etc/passwd and /etc/group:
inline const identity ALICE{"alice", 2001, 2001, {3001}};  // also in group ops
inline const identity BOB{"bob", 2002, 3002, {}};          // primary group staff
inline const identity CAROL{"carol", 2003, 2003, {}};      // named by no ACL file
inline const identity SMSD{"smsd", 2010, 2010, {}};
// Members of the bus groups the packages ship access lists for.
inline const identity READER{"reader", 2020, 2020, {3101}};          // wrenlink-read
inline const identity CONTROLLER{"controller", 2021, 2021, {3102}};  // wrenlink-control
// Refused at connect: a gid with no group entry, a uid with no passwd entry.
inline const identity NO_GROUP{"dave", 2004, 4999, {}};
inline const identity NO_USER{"(none)", 2999, 2003, {}};
constexpr gid_t OPS = 3001;

// The test's passwd file, to add a user while the bus runs.
std::string passwd_file();

class acl_bus : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  // An ACL file in the bus's directory, with its owner and mode.
  void write_acl(const std::string &name, const std::string &json, mode_t mode = 0644, uid_t uid = 0, gid_t gid = 0);
  void remove_acl(const std::string &name);
  // Starts the bus on the files written so far, with more options, and
  // through a wrapper command if one is given (e.g. to set its limits).
  void start_bus(const std::vector<std::string> &options = {}, const std::vector<std::string> &wrapper = {});
  // SIGHUP, and waits until the bus has read its files again.
  void reload();
  std::string bus_log() { return bus_->err(); }

  raw_client root();  // connected, HELLO taken
  raw_client as(const identity &who);
  // Registers a path with the given methods (each taking "msg": string).
  uint32_t publish_as_root(raw_client &owner, const std::string &path, std::initializer_list<std::string> methods);

  // A call of obj.method from caller; answered by owner with status 0 if the
  // bus lets it through. Returns the caller's final status; *user and *group
  // get the names the bus gave the owner.
  int32_t call(raw_client &caller, raw_client &owner, uint32_t obj, const std::string &method,
               std::string *user = nullptr, std::string *group = nullptr);
  // Status of ADD_OBJECT with this path and a one-method signature.
  int32_t publish(raw_client &c, const std::string &path);

  // The ubus client run as who, to completion.
  test_support::run_result cli(const identity &who, const std::vector<std::string> &args);
  // The same, in the background (for calls an owner must answer).
  std::unique_ptr<test_support::process> cli_start(const identity &who, const std::vector<std::string> &args);

  std::string dir_, acl_dir_, sock_;  // a test may choose another sock_ before start_bus
  std::unique_ptr<test_support::process> bus_;
};

}  // namespace acltest
