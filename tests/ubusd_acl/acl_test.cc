// Reading ACL files and deciding what they allow, without a bus.
#include <grp.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "acl.h"

namespace ubusd {
namespace {

// A star counts only at the end: "network.*" becomes the prefix "network.", which "network." meets
// with nothing left over and "network" does not. Elsewhere it is a plain character, so "a*b" does
// not match "axb". An empty pattern matches only the empty path.
TEST(AclPath, ExactOrPrefix) {
  struct path_case {
    const char *pattern;
    const char *path;
    bool matches;
  } cases[] = {
      {"network", "network", true},
      {"network", "network.lan", false},
      {"network", "net", false},
      {"network.*", "network.lan", true},
      {"network.*", "network.", true},
      {"network.*", "network", false},
      {"network.*", "networkx", false},
      {"net*", "network", true},
      {"*", "anything", true},
      {"*", "", true},
      {"", "", true},
      {"", "x", false},
      {"a*b", "a*b", true},
      {"a*b", "axb", false},
  };
  for (const path_case &c : cases)
    EXPECT_EQ(acl_path_matches(c.pattern, c.path), c.matches) << c.pattern << " / " << c.path;
}

// A wrong result is recorded but does not stop the case, so the returned file may be only partly
// filled.
acl_file parsed(const std::string &text, acl_parse_result want = acl_parse_result::OK) {
  acl_file f;
  EXPECT_EQ(parse_acl(text, &f), want) << text;
  return f;
}

TEST(AclParse, ThePrincipal) {
  struct principal_case {
    const char *text;
    acl_parse_result result;
    bool for_user;
    const char *name;
  } cases[] = {
      {R"({"user": "smsd"})", acl_parse_result::OK, true, "smsd"},
      {R"({"group": "ops"})", acl_parse_result::OK, false, "ops"},
      {R"({"user": "smsd", "group": "ops"})", acl_parse_result::OK, true, "smsd"},
      // A user of the wrong type counts as absent: the group speaks.
      {R"({"user": 7, "group": "ops"})", acl_parse_result::OK, false, "ops"},
      {R"({"user": ["smsd"]})", acl_parse_result::NO_PRINCIPAL, false, ""},
      {R"({"access": {"x": {"methods": ["*"]}}})", acl_parse_result::NO_PRINCIPAL, false, ""},
      {"{}", acl_parse_result::NO_PRINCIPAL, false, ""},
      {R"(["user", "smsd"])", acl_parse_result::NOT_AN_OBJECT, false, ""},
      {"\"smsd\"", acl_parse_result::NOT_AN_OBJECT, false, ""},
      {"", acl_parse_result::INVALID_JSON, false, ""},
      {"   \n", acl_parse_result::INVALID_JSON, false, ""},
      {R"({"user": "smsd")", acl_parse_result::INVALID_JSON, false, ""},
      {R"({"user": "smsd"} {"user": "root"})", acl_parse_result::INVALID_JSON, false, ""},
      {R"({"user": "smsd"} x)", acl_parse_result::INVALID_JSON, false, ""},
      {"{user: smsd}", acl_parse_result::INVALID_JSON, false, ""},
      {"{\"user\": \"smsd\"}\n\n", acl_parse_result::OK, true, "smsd"},
  };
  for (const principal_case &c : cases) {
    acl_file f = parsed(c.text, c.result);
    // Without OK there are no fields to compare; for_user and name in those rows are fillers.
    if (c.result != acl_parse_result::OK) continue;
    EXPECT_EQ(f.for_user, c.for_user) << c.text;
    EXPECT_EQ(f.principal, c.name) << c.text;
  }
  // Text after a NUL is not whitespace: the file is not taken half read.
  acl_file f;
  // The length is given because a view made from the bare literal would end at the NUL, leaving 16
  // valid characters. The 21 take in the NUL and the four letters after it.
  EXPECT_EQ(parse_acl(std::string_view("{\"user\": \"smsd\"}\0junk", 21), &f), acl_parse_result::INVALID_JSON);
}

TEST(AclParse, AccessAndPublishIgnoreWhatIsOfTheWrongType) {
  acl_file f = parsed(R"({
    "user": "smsd",
    "access": {
      "ubus_dio_obj": { "methods": ["ubus_dio_method", 7, null, "other"] },
      "all.*": { "methods": ["*"], "tags": ["x"] },
      "tags.only": { "tags": ["read"] },
      "acl.only": { "acl": { "x": 1 } },
      "no.methods": { },
      "methods.not.array": { "methods": "*" },
      "entry.not.object": ["*"]
    },
    "publish": ["mine", 3, "mine.*"],
    "subscribe": ["s", 1, "s.*"], "listen": ["l*", {}], "send": [true, "e"], "inherit": ["other"]
  })");
  // Two of seven entries remain: the others have no "methods", a string in its place, or an array
  // as the entry itself. ASSERT, since the lines below index into the list.
  ASSERT_EQ(f.access.size(), 2u);
  EXPECT_EQ(f.access[0].pattern, "ubus_dio_obj");
  EXPECT_FALSE(f.access[0].every_method);
  // The 7 and the null are dropped one by one; the strings around them stay, in order.
  EXPECT_EQ(f.access[0].methods, (std::vector<std::string>{"ubus_dio_method", "other"}));
  EXPECT_EQ(f.access[1].pattern, "all.*");
  EXPECT_TRUE(f.access[1].every_method);
  EXPECT_EQ(f.publish, (std::vector<std::string>{"mine", "mine.*"}));
  EXPECT_EQ(f.subscribe, (std::vector<std::string>{"s", "s.*"}));
  EXPECT_EQ(f.listen, (std::vector<std::string>{"l*"}));
  EXPECT_EQ(f.send, (std::vector<std::string>{"e"}));

  // A container of the wrong type leaves its list empty while the parse is still OK, so such a
  // file has a principal but grants nothing.
  for (const char *text :
       {R"({"user": "u", "access": ["x"], "publish": "x"})", R"({"user": "u", "access": "x", "publish": {"x": 1}})",
        R"({"user": "u", "access": null, "publish": null})"}) {
    acl_file g = parsed(text);
    EXPECT_TRUE(g.access.empty()) << text;
    EXPECT_TRUE(g.publish.empty()) << text;
  }
}

TEST(AclParse, HostileTextIsRefusedOrBounded) {
  // The brackets balance and the text, some 200,000 bytes, is shorter than the list accepted at
  // the end of this case, so neither syntax nor size explains the refusal, only depth.
  std::string deep = R"({"user": "u", "access": )" + std::string(100000, '[') + std::string(100000, ']') + "}";
  acl_file f;
  EXPECT_EQ(parse_acl(deep, &f), acl_parse_result::INVALID_JSON);

  std::string binary;
  // 131 is odd, so the products run through all 256 byte values, 16 times each in 4096 steps,
  // starting with a NUL.
  for (int i = 0; i < 4096; i++) binary += static_cast<char>(i * 131 % 256);
  EXPECT_EQ(parse_acl(binary, &f), acl_parse_result::INVALID_JSON);

  // Well-formed JSON whose one string already has the maximum size; the text around it takes the
  // total over the limit.
  std::string too_big = R"({"user": "u", "publish": [")" + std::string(MAX_ACL_FILE_SIZE, 'x') + "\"]}";
  EXPECT_EQ(parse_acl(too_big, &f), acl_parse_result::INVALID_JSON);

  // Many entries just below the limit are taken, every one of them.
  std::string many = R"({"user": "u", "access": {)";
  // Each key differs, o0 to o19999, so merged duplicates cannot lower the count. The total is
  // about 569,000 bytes.
  for (int i = 0; i < 20000; i++) many += (i ? ",\"o" : "\"o") + std::to_string(i) + R"(": {"methods": ["m"]})";
  many += "}}";
  ASSERT_LT(many.size(), MAX_ACL_FILE_SIZE);
  acl_file g = parsed(many);
  EXPECT_EQ(g.access.size(), 20000u);
}

// The label must start its line, and reading ends at the first thing that is not a gid: "5 x 6"
// gives {5}, and 99999999999, too large for 32 bits, gives an empty list although a 1 follows.
TEST(AclGroups, TheGroupsLineOfProcStatus) {
  struct groups_case {
    const char *text;
    std::vector<gid_t> gids;
  } cases[] = {
      {"Name:\tx\nUid:\t1\t1\t1\t1\nGroups:\t20 3001 4294967294 \nNSpid:\t1\n", {20, 3001, 4294967294u}},
      {"Groups:\t\n", {}},
      {"Groups:", {}},
      {"Name:\tx\n", {}},
      {"", {}},
      {"Groups:\t5 x 6\n", {5}},
      {"Groups:\t99999999999 1\n", {}},
      {"XGroups:\t5\nGroups:\t7\n", {7}},
  };
  for (const groups_case &c : cases) EXPECT_EQ(parse_status_groups(c.text), c.gids) << c.text;

  // The primary gid passed in comes first even if the process does not hold it. What follows
  // depends on who runs the test, so only the first element is checked. Pid 0 yields the primary
  // alone.
  std::vector<gid_t> mine = process_groups(getpid(), 4242);
  ASSERT_FALSE(mine.empty());
  EXPECT_EQ(mine[0], 4242u);
  EXPECT_EQ(process_groups(0, 7), std::vector<gid_t>{7});
}

// Both ends belong to this process, so the peer's groups are its own at the time of the call. If
// no pair can be made the result is empty, which matches no expected list, as those start with the
// primary.
std::vector<gid_t> groups_of_socketpair_peer(gid_t primary) {
  int sp[2];
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sp) != 0) return {};
  std::vector<gid_t> gids = peer_groups(sp[0], getpid(), primary);
  close(sp[0]);
  close(sp[1]);
  return gids;
}

TEST(AclGroups, ThePeersGroupsAtConnect) {
  std::vector<gid_t> expected{4242};
  // The first getgroups call only returns the count; the second fills the buffer and trims it to
  // what was stored.
  std::vector<gid_t> mine(static_cast<size_t>(getgroups(0, nullptr)));
  mine.resize(static_cast<size_t>(getgroups(static_cast<int>(mine.size()), mine.data())));
  // The primary must appear once, at the front, even when it is among the supplementary groups
  // too.
  for (gid_t g : mine)
    if (g != 4242) expected.push_back(g);
  EXPECT_EQ(groups_of_socketpair_peer(4242), expected);

  // More groups than a first guess holds.
  if (getuid() != 0) GTEST_SKIP() << "needs root to take on other groups";
  // setgroups changes the whole process, so a child does it and the parent keeps its groups for
  // later cases.
  pid_t pid = fork();
  if (pid == 0) {
    std::vector<gid_t> many;
    for (gid_t g = 5000; g < 5300; g++) many.push_back(g);
    if (setgroups(many.size(), many.data()) != 0) _exit(2);
    many.insert(many.begin(), 7);
    // Exit code 0 means equal lists of 301 gids, 7 and then 5000 to 5299; 1 means they differ, and
    // 2 above that setgroups failed. _exit skips the exit handlers and buffered output copied from
    // the parent.
    _exit(groups_of_socketpair_peer(7) == many ? 0 : 1);
  }
  int status = -1;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

TEST(AclRules, FilesApplyByUserOrAnyGroupAndGrantTheirUnion) {
  std::vector<acl_file> files(4);
  parse_acl(R"({"user": "alice", "access": {"a": {"methods": ["m"]}}, "publish": ["pub.a"]})", &files[0]);
  parse_acl(R"({"group": "ops", "access": {"ops.*": {"methods": ["*"]}}})", &files[1]);
  parse_acl(R"({"group": "staff", "access": {"staff": {"methods": ["m"]}}})", &files[2]);
  parse_acl(R"({"user": "ghost", "access": {"*": {"methods": ["*"]}}})", &files[3]);
  // Ids are set by hand, so the case needs no such accounts on the machine.
  files[0].resolved = 2001;
  files[1].resolved = 3001;
  files[2].resolved = 3002;
  // Replaced after parsing, with resolved left unset. This file would allow everything, so the
  // refused calls below also show that it is not applied.
  files[3].principal = "no such user, surely";

  // uid 2001 picks files[0] and gid 3001 files[1]. The result points into files, which must not
  // grow or go away while it is used.
  std::vector<const acl_file *> alice = acl_files_for(files, {2001, {2001, 3001}});
  ASSERT_EQ(alice.size(), 2u);
  struct call_case {
    const char *path;
    const char *method;
    bool allowed;
  } calls[] = {{"a", "m", true},    {"a", "n", false},     {"ops.x", "anything", true},
               {"ops", "m", false}, {"staff", "m", false}, {"b", "m", false},
               {"", "m", false}};
  // Calls check path and method together: "a" allows m but not n, and "ops" lacks the dot that
  // "ops.*" asks for.
  for (const call_case &c : calls)
    EXPECT_EQ(acl_may_call(alice, c.path, c.method), c.allowed) << c.path << " " << c.method;
  EXPECT_TRUE(acl_may_publish(alice, "pub.a"));
  // Rights to call and to publish are separate: "ops.*" under access lets alice call ops.x but not
  // register it.
  EXPECT_FALSE(acl_may_publish(alice, "ops.x"));

  EXPECT_EQ(acl_files_for(files, {2002, {3002}}).size(), 1u) << "primary group";
  EXPECT_EQ(acl_files_for(files, {2003, {2003, 3002}}).size(), 1u) << "supplementary group";
  // With an empty group list the file for the user still applies, and the one for ops drops out.
  EXPECT_TRUE(acl_files_for(files, {2001, {}}).size() == 1u) << "user alone";
  EXPECT_TRUE(acl_files_for(files, {2004, {2004}}).empty()) << "neither";
  EXPECT_FALSE(files[3].resolved) << "a name that does not resolve grants nothing";
}

TEST(AclDirectory, AMissingDirectoryGrantsNothingAndSaysSo) {
  std::vector<std::string> notes;
  // A missing directory is no failure: the list is empty and a single note, compared word for
  // word, tells the operator why.
  EXPECT_TRUE(load_acl_dir("/nonexistent/acl.d", &notes).empty());
  EXPECT_EQ(notes, std::vector<std::string>{"no ACL directory /nonexistent/acl.d: only root may publish and call"});
}

}  // namespace
}  // namespace ubusd
