// The bus daemon's ACL files, end to end: the real daemon, its ACL
// directory, and clients running as test users with their groups.
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

#include "acl_fixture.h"

namespace acltest {
namespace {

using bustest::to_hex;

// Starts the real daemon on a directory of ACL files and checks what users may call, publish and
// list, and who may connect at all. Files written before start_bus() are read at start; later
// changes to them count only after reload(). A root connection normally owns the objects, while
// other identities connect through as() or run the command line client through cli(). A refused
// call gives status 6 and a refused publish 2. Several tests end by pinging from the owner, to
// show that no unexpected call got through to it.
constexpr uint8_t LOOKUP = 4;
constexpr uint8_t A_OBJPATH = 2;

struct call_case {
  const identity *who;
  const char *path;
  const char *method;
  int32_t status;  // 0: reached the object; 6: refused by the bus
};

class Acl : public acl_bus {
 protected:
  // Objects of root for the cases below, each with methods m and n.
  std::map<std::string, uint32_t> publish_all(raw_client &owner, std::initializer_list<const char *> paths) {
    // Keyed by path, so that the tables can name objects by path while calls use the ids given out
    // by the daemon.
    std::map<std::string, uint32_t> ids;
    for (const char *p : paths) ids[p] = publish_as_root(owner, p, {"m", "n"});
    return ids;
  }

  void expect_calls(raw_client &owner, const std::map<std::string, uint32_t> &ids,
                    std::initializer_list<call_case> cases) {
    for (const call_case &c : cases) {
      // Each case gets a connection of its own, so no result depends on what an earlier case did.
      raw_client caller = as(*c.who);
      // at() throws for a path that was never published, so a mistyped path fails the test instead
      // of calling object 0.
      EXPECT_EQ(call(caller, owner, ids.at(c.path), c.method), c.status)
          << c.who->name << " calling " << c.path << " " << c.method;
    }
  }
};

TEST_F(Acl, CallsNeedAnEntryForTheUserOrOneOfItsGroups) {
  // The three files add up: a user gets what its own entry grants and what the entries of its
  // groups grant. A method missing from the list stays refused even where the object itself is
  // granted.
  write_acl("alice.json", R"({"user": "alice", "access": {
      "svc.alice": {"methods": ["m"]},
      "svc.every": {"methods": ["*"]},
      "net.*": {"methods": ["m"]} }})");
  write_acl("ops.json", R"({"group": "ops", "access": {"svc.ops": {"methods": ["n"]}}})");
  write_acl("staff.json", R"({"group": "staff", "access": {"svc.staff": {"methods": ["m", "n"]}}})");
  start_bus();
  raw_client owner = root();
  // "net" and "netx" are published to pin down the pattern "net.*": it covers net.lan and
  // net.lan.x at any depth, but neither the bare prefix nor a name that merely starts with the
  // same letters.
  auto ids =
      publish_all(owner, {"svc.alice", "svc.every", "svc.ops", "svc.staff", "net", "net.lan", "net.lan.x", "netx"});
  expect_calls(owner, ids,
               {
                   // by user; the method list against "*"
                   {&ALICE, "svc.alice", "m", 0},
                   {&ALICE, "svc.alice", "n", 6},
                   {&ALICE, "svc.every", "m", 0},
                   {&ALICE, "svc.every", "n", 0},
                   // path prefixes
                   {&ALICE, "net.lan", "m", 0},
                   {&ALICE, "net.lan.x", "m", 0},
                   {&ALICE, "net.lan", "n", 6},
                   {&ALICE, "net", "m", 6},
                   {&ALICE, "netx", "m", 6},
                   // by a supplementary group
                   {&ALICE, "svc.ops", "n", 0},
                   {&ALICE, "svc.ops", "m", 6},
                   {&ALICE, "svc.staff", "m", 6},
                   // by the primary group
                   {&BOB, "svc.staff", "m", 0},
                   {&BOB, "svc.staff", "n", 0},
                   {&BOB, "svc.alice", "m", 6},
                   {&BOB, "svc.ops", "n", 6},
                   // nobody speaks for carol
                   {&CAROL, "svc.every", "m", 6},
                   {&CAROL, "net.lan", "m", 6},
               });

  // The owner learns who called.
  raw_client alice = as(ALICE);
  std::string user, group;
  // The entry for group ops let this call through, yet the owner is told group "alice": it learns
  // the caller's identity, not which entry matched.
  EXPECT_EQ(call(alice, owner, ids["svc.ops"], "n", &user, &group), 0);
  EXPECT_EQ(user, "alice");
  EXPECT_EQ(group, "alice");
  EXPECT_EQ(owner.ping_ok(), 0) << "no call reached the owner unasked";
}

TEST_F(Acl, PublishingNeedsAnEntry) {
  // The "*" entries for the other rights prepare the last check of this test: if one of them were
  // taken for a publish right, the path "anything" would be accepted.
  write_acl("alice.json", R"({"user": "alice", "publish": ["pub.alice", "pubs.*"],
                              "subscribe": ["*"], "listen": ["*"], "send": ["*"], "inherit": ["x"]})");
  write_acl("ops.json", R"({"group": "ops", "publish": ["pub.ops"]})");
  start_bus();
  struct publish_case {
    const identity *who;
    const char *path;
    int32_t status;
  } cases[] = {
      {&ALICE, "pub.alice", 0}, {&ALICE, "pubs.one", 0},  {&ALICE, "pubs.two.three", 0}, {&ALICE, "pub.ops", 0},
      {&ALICE, "pubs", 2},      {&ALICE, "pub.other", 2}, {&BOB, "pub.bob", 2},          {&CAROL, "pubs.one2", 2},
  };
  // "pub.ops" works for alice through her group. "pubs" is refused because "pubs.*" needs
  // something after the dot, and the other users are refused because no entry speaks for them.
  for (const publish_case &c : cases) {
    raw_client client = as(*c.who);
    EXPECT_EQ(publish(client, c.path), c.status) << c.who->name << " publishing " << c.path;
  }
  // An object without a path needs no entry: it is how clients get ids for
  // themselves.
  raw_client carol = as(CAROL);
  // Starts at -1, so that the 0 expected below must have come from the daemon's answer.
  int32_t status = -1;
  EXPECT_NE(carol.add_object("", {}, nullptr, &status), 0u);
  EXPECT_EQ(status, 0);
  // Subscribe, listen and send entries grant no publishing (their own
  // checks are in push_acl_test.cc).
  raw_client alice = as(ALICE);
  EXPECT_EQ(publish(alice, "anything"), 2);
}

TEST_F(Acl, ListingShowsOnlyWhatMayBeCalled) {
  write_acl("alice.json", R"({"user": "alice", "access": {"svc.alice": {"methods": ["m"]},
                                                          "svc.every": {"methods": ["*"]}}})");
  start_bus();
  raw_client owner = root();
  publish_all(owner, {"svc.alice", "svc.every", "svc.hidden"});
  // An object without methods has nothing to refuse, so it is listed for everyone, even for a user
  // without any entry, as carol's listing shows further down.
  publish_as_root(owner, "svc.empty", {});

  auto listed = cli(ALICE, {"list"});
  EXPECT_EQ(listed.status, 0) << listed.err;
  // The listing is sorted by path: svc.empty was published last but comes second.
  EXPECT_EQ(listed.out, "svc.alice\nsvc.empty\nsvc.every\n");

  auto verbose = cli(ALICE, {"-v", "list", "svc.*"});
  EXPECT_EQ(verbose.status, 0) << verbose.err;
  // Object lines and their method lines, folded into one line.
  std::string methods;
  std::istringstream lines(verbose.out);
  // A line that starts with a tab is a method, cut from after the tab to before the colon; for a
  // tab followed by "m":{} the colon is at index 4 and three characters remain, the name with its
  // quotes. Any other line is an object, cut at the first space to drop its id.
  for (std::string line; std::getline(lines, line);)
    methods += line[0] == '\t' ? line.substr(1, line.find(':') - 1) + " " : line.substr(0, line.find(' ')) + ": ";
  // svc.alice shows only m, although it was published with m and n: the listing hides single
  // methods as well as whole objects.
  EXPECT_EQ(methods, R"('svc.alice': "m" 'svc.empty': 'svc.every': "m" "n" )") << verbose.out;

  // An object on which the user may call nothing is answered as not found, not as forbidden, so
  // the client does not learn that it exists.
  auto hidden = cli(ALICE, {"list", "svc.hidden"});
  EXPECT_EQ(hidden.status, 4);
  EXPECT_EQ(hidden.err, "Command failed: Not found\n");
  auto call_hidden = cli(ALICE, {"call", "svc.hidden", "m"});
  EXPECT_EQ(call_hidden.status, 4);

  // The method list limits calls through the client too.
  auto call_n = cli(ALICE, {"call", "svc.alice", "n"});
  // Here the object is visible through its other method, so the lookup succeeds and the call
  // itself is refused. That gives a different exit status and message from the hidden object
  // above.
  EXPECT_EQ(call_n.status, 250);
  EXPECT_EQ(call_n.err, "Command failed: ubus call svc.alice n (Permission denied)\n");

  auto carol = cli(CAROL, {"list"});
  EXPECT_EQ(carol.status, 0);
  EXPECT_EQ(carol.out, "svc.empty\n");

  auto everything = cli(identity{"root", 0, 0, {}}, {"list"});
  // Root sees all four objects, which shows that svc.hidden was really on the bus while alice
  // could not find it.
  EXPECT_EQ(everything.out, "svc.alice\nsvc.empty\nsvc.every\nsvc.hidden\n");
  EXPECT_EQ(owner.ping_ok(), 0) << "no call reached the owner";
}

TEST_F(Acl, SighupReadsTheDirectoryAgain) {
  start_bus();
  raw_client owner = root();
  uint32_t obj = publish_as_root(owner, "svc", {"m"});
  // This connection stays open through every reload below, to show that rights are judged at each
  // call and not fixed when the client connects.
  raw_client before = as(ALICE);
  EXPECT_EQ(call(before, owner, obj, "m"), 6);

  write_acl("alice.json", R"({"user": "alice", "access": {"svc": {"methods": ["m"]}}, "publish": ["mine"]})");
  EXPECT_EQ(call(before, owner, obj, "m"), 6) << "read only on SIGHUP";
  reload();
  EXPECT_EQ(call(before, owner, obj, "m"), 0) << "a client connected before the reload";
  raw_client after = as(ALICE);
  EXPECT_EQ(call(after, owner, obj, "m"), 0) << "a client connected after it";
  EXPECT_EQ(publish(after, "mine"), 0);

  remove_acl("alice.json");
  reload();
  // Taking a right away reaches open connections too; a client cannot keep it by staying
  // connected.
  EXPECT_EQ(call(before, owner, obj, "m"), 6) << "files that went away stop counting";
  EXPECT_EQ(call(after, owner, obj, "m"), 6);
  EXPECT_EQ(publish(after, "mine.too"), 2);
  raw_client later = as(ALICE);
  EXPECT_EQ(call(later, owner, obj, "m"), 6);

  // A file that turned untrustworthy stops counting as well.
  write_acl("alice.json", R"({"user": "alice", "access": {"svc": {"methods": ["m"]}}})");
  reload();
  EXPECT_EQ(call(later, owner, obj, "m"), 0);
  // Only the mode changes, not the contents, so the refusal after the reload can come only from
  // the file now being writable by group and others.
  ASSERT_EQ(chmod((acl_dir_ + "/alice.json").c_str(), 0666), 0);
  reload();
  EXPECT_EQ(call(later, owner, obj, "m"), 6);
}

TEST_F(Acl, FilesThatCannotBeTrustedOrReadAreSkippedWithALogLine) {
  // Each file would let alice call one object of its own name.
  auto grant = [](const char *object) {
    return std::string(R"({"user": "alice", "access": {")") + object + R"(": {"methods": ["*"]}}})";
  };
  struct skip_case {
    const char *name;  // also the object it would grant
    // Others may read the file but neither write nor execute it, and the group may not write it:
    // 0754 passes, while 0664, 0646 and 0645 are skipped.
    mode_t mode;
    uid_t uid;
    gid_t gid;
    const char *why;  // in the log line; null: the file counts
  } cases[] = {
      {"good", 0644, 0, 0, nullptr},
      {"readonly", 0400, 0, 0, nullptr},
      {"exec-by-owner-and-group", 0754, 0, 0, nullptr},
      {"owner-not-root", 0644, 2001, 0, "owned by 2001:0, not root:root"},
      {"group-not-root", 0644, 0, 3001, "owned by 0:3001, not root:root"},
      {"group-writable", 0664, 0, 0, "mode 0664"},
      {"other-writable", 0646, 0, 0, "mode 0646"},
      {"other-exec", 0645, 0, 0, "mode 0645"},
  };
  for (const skip_case &c : cases) write_acl(std::string(c.name) + ".json", grant(c.name), c.mode, c.uid, c.gid);
  // Cutting off the first character removes the opening brace, so the text is no longer valid
  // JSON.
  write_acl("invalid.json", grant("invalid").substr(1));
  write_acl("array.json", "[" + grant("array") + "]");
  write_acl("nobody-named.json", R"({"access": {"nobody-named": {"methods": ["*"]}}})");
  // Trailing spaces keep the JSON valid, so the size limit is the only reason to skip this file.
  write_acl("too-big.json", grant("too-big") + std::string(1048576, ' '));
  // The brackets are balanced, so only the depth of 5000 is at fault. The reader gives up on such
  // nesting and reports it like a syntax error.
  write_acl("too-deep.json", R"({"user": "alice", "access": {"too-deep": {"methods": ["*"]}}, "x": )" +
                                 std::string(5000, '[') + std::string(5000, ']') + "}");
  ASSERT_EQ(mkdir((acl_dir_ + "/directory.json").c_str(), 0755), 0);
  // Opening a FIFO for reading normally blocks until a writer turns up, so the daemon starting at
  // all shows that it does not hang on this one.
  ASSERT_EQ(mkfifo((acl_dir_ + "/fifo.json").c_str(), 0644), 0);
  ASSERT_EQ(symlink((acl_dir_ + "/good.json").c_str(), (acl_dir_ + "/link-to-good.json").c_str()), 0);
  // These two are passed over because of their names, one for its ending and one for its leading
  // dot. They do not even earn a log line, unlike the files above.
  write_acl("not-json.txt", grant("not-json"));
  write_acl(".hidden.json", grant("hidden"));
  start_bus();

  std::string log = bus_log();
  // A file with no reason given must not have a "skipped" line at all; the others need the exact
  // reason right after the file name.
  for (const skip_case &c : cases) {
    std::string line = "ubusd: ACL file " + acl_dir_ + "/" + c.name + ".json skipped: ";
    if (c.why)
      EXPECT_NE(log.find(line + c.why), std::string::npos) << c.name << " in\n" << log;
    else
      EXPECT_EQ(log.find(line), std::string::npos) << c.name << " in\n" << log;
  }
  struct logged_case {
    const char *name;
    const char *why;
  } logged[] = {
      {"invalid", "skipped: not valid JSON"},
      {"array", "skipped: not a JSON object"},
      {"nobody-named", "ignored: it names neither a user nor a group"},
      {"too-big", "skipped: larger than 1048576 bytes"},
      {"too-deep", "skipped: not valid JSON"},
      {"directory", "skipped: not a regular file"},
      {"fifo", "skipped: not a regular file"},
  };
  for (const logged_case &c : logged)
    EXPECT_NE(log.find("ubusd: ACL file " + acl_dir_ + "/" + c.name + ".json " + c.why), std::string::npos)
        << c.name << " in\n"
        << log;
  EXPECT_EQ(log.find("not-json"), std::string::npos);
  EXPECT_EQ(log.find("hidden"), std::string::npos);
  EXPECT_NE(log.find("ubusd: 4 ACL files in use from " + acl_dir_), std::string::npos) << log;

  raw_client owner = root();
  std::map<std::string, uint32_t> ids;
  // Objects are published for the rejected files too, so that status 6 below means the grant did
  // not count and not that the object was missing.
  for (const skip_case &c : cases) ids[c.name] = publish_as_root(owner, c.name, {"m"});
  for (const char *name :
       {"invalid", "array", "nobody-named", "too-big", "too-deep", "directory", "fifo", "not-json", "hidden"})
    ids[name] = publish_as_root(owner, name, {"m"});
  raw_client alice = as(ALICE);
  // The log shows what the daemon says it did; these calls show what it really enforces, with one
  // object for each file name.
  for (const auto &[name, id] : ids) {
    bool counts = name == "good" || name == "readonly" || name == "exec-by-owner-and-group";
    EXPECT_EQ(call(alice, owner, id, "m"), counts ? 0 : 6) << name;
  }
}

TEST_F(Acl, ClientsWithoutAUserOrGroupEntryAreRefusedAtConnect) {
  write_acl("all.json", R"({"user": "dave", "access": {"*": {"methods": ["*"]}}})");
  start_bus();
  struct refused_case {
    const identity *who;
    const char *log;
  } cases[] = {
      {&NO_GROUP, "ubusd: no group entry for uid 2004 gid 4999, connection refused"},
      {&NO_USER, "ubusd: no user entry for uid 2999 gid 2003, connection refused"},
  };
  for (const refused_case &c : cases) {
    // The connect itself succeeds, since a listening socket takes clients before the daemon has
    // looked at them. The refusal shows as the daemon closing the connection.
    int fd = bustest::connect_as(sock_, c.who->uid, c.who->gid, c.who->groups);
    ASSERT_GE(fd, 0);
    raw_client client(fd);
    EXPECT_TRUE(client.wait_closed()) << c.who->name;
    // The reason is found only in the daemon's log, so the test waits for that line there; the
    // client below can merely say that it failed to connect.
    EXPECT_NE(bus_->wait_err(c.log), std::string::npos) << bus_log();
    auto run = cli(*c.who, {"list"});
    EXPECT_EQ(run.status, 255);
    EXPECT_EQ(run.err, "Failed to connect to ubus\n");
  }
}

TEST_F(Acl, RootPassesEveryCheck) {
  // A file naming root changes nothing for it.
  write_acl("root.json", R"({"user": "root", "access": {"only": {"methods": ["m"]}}, "publish": ["only"]})");
  write_acl("alice.json", R"({"user": "alice", "access": {"svc": {"methods": ["m"]}}})");
  start_bus();
  raw_client owner = root();
  auto ids = publish_all(owner, {"svc", "other"});
  raw_client caller = root();
  // "unknown" is a method that neither object has, and it is still delivered: for root the bus
  // leaves it to the owner to judge the method name.
  for (const auto &[path, id] : ids)
    for (const char *method : {"m", "n", "unknown"}) EXPECT_EQ(call(caller, owner, id, method), 0) << path;
  EXPECT_EQ(publish(caller, "anything.at.all"), 0);
  auto listed = cli(identity{"root", 0, 0, {}}, {"-v", "list", "svc"});
  EXPECT_NE(listed.out.find("\"n\""), std::string::npos) << listed.out;
}

TEST_F(Acl, TheSmsUserMayCallTheDioMethodAndNothingElse) {
  write_acl("smsd.json", R"({ "user": "smsd", "access": { "ubus_dio_obj": { "methods": [ "ubus_dio_method" ] } } })");
  start_bus();
  raw_client owner = root();
  // "other" and "gpio" exist only to be refused: one is a method outside the grant on a visible
  // object, the other an object this user cannot see.
  uint32_t dio = publish_as_root(owner, "ubus_dio_obj", {"ubus_dio_method", "other"});
  publish_as_root(owner, "gpio", {"status"});

  // Started in the background, because the client waits for an answer that this same test has to
  // give as the object's owner. It is collected with wait_exit() after the replies are sent.
  auto dio_call =
      cli_start(SMSD, {"call", "ubus_dio_obj", "ubus_dio_method", R"({"msg": "DO=1", "number": "+4915112345678"})"});
  msg in = owner.expect();
  ASSERT_EQ(in.type, 5) << to_hex(in.raw);
  auto user = in.find(12);
  ASSERT_TRUE(user);
  // The attribute's value includes its closing NUL, so the name is cut there before it is
  // compared.
  EXPECT_EQ(std::string(user->begin(), std::find(user->begin(), user->end(), 0)), "smsd");
  // Both replies repeat the call's sequence and peer, which lead them back to the waiting client.
  // The data has to go before the status, because the status ends the call.
  owner.send(bustest::frame(
      2, in.seq, in.peer,
      bustest::cat({bustest::attr_u32(3, dio), bustest::attr(7, bustest::bm_string("answer", "DO set"))})));
  owner.send(bustest::frame(1, in.seq, in.peer, bustest::cat({bustest::attr_u32(1, 0), bustest::attr_u32(3, dio)})));
  EXPECT_EQ(dio_call->wait_exit(), 0) << dio_call->err();
  EXPECT_EQ(dio_call->out(), "{\n\t\"answer\": \"DO set\"\n}\n");

  struct refused_case {
    std::vector<std::string> args;
    int status;
    const char *err;
  } cases[] = {
      {{"call", "ubus_dio_obj", "other"}, 250, "Command failed: ubus call ubus_dio_obj other (Permission denied)\n"},
      {{"call", "gpio", "status"}, 4, "Command failed: Not found\n"},
      {{"list"}, 0, ""},
  };
  // The three cases fail or pass at different points: a forbidden method on a visible object gives
  // 250, an object hidden from this user gives 4, and listing is always allowed.
  for (const refused_case &c : cases) {
    auto run = cli(SMSD, c.args);
    EXPECT_EQ(run.status, c.status) << c.args[0];
    EXPECT_EQ(run.err, c.err);
  }
  EXPECT_EQ(
      cli(SMSD, {"-v", "list"}).out, "'ubus_dio_obj' @" + [&] {
        // Eight hex digits and the closing NUL. The id is given out at run time, so the expected
        // line has to be built from it; "other" must not appear in that listing.
        char hex[9];
        snprintf(hex, sizeof hex, "%08x", dio);
        return std::string(hex);
      }() + "\n\t\"ubus_dio_method\":{\"msg\":\"String\"}\n");
  raw_client smsd = as(SMSD);
  // A right to call an object gives no right to publish, not even under a path that begins with
  // the object's own name.
  EXPECT_EQ(publish(smsd, "ubus_dio_obj.fake"), 2);
  EXPECT_EQ(owner.ping_ok(), 0) << "only the one call reached the owner";
}

TEST_F(Acl, AUserCreatedWhileTheBusRunsIsServedWithoutAReload) {
  write_acl("late.json", R"({"user": "latecomer", "access": {"svc": {"methods": ["m"]}}})");
  start_bus();
  // A user the system does not know is no error in the file: the daemon notes it in the log and
  // keeps the entry, which the rest of this test relies on.
  EXPECT_NE(bus_log().find("late.json: no user 'latecomer'; it grants nothing while there is none"), std::string::npos)
      << bus_log();
  raw_client owner = root();
  uint32_t obj = publish_as_root(owner, "svc", {"m"});
  {
    // The inner block closes the stream, so the new line has been written out before the client
    // connects and the daemon looks the user up.
    std::ofstream passwd(passwd_file(), std::ios::app);
    passwd << "latecomer:x:2020:2003::/nonexistent:/usr/sbin/nologin\n";
  }
  raw_client late = as(identity{"latecomer", 2020, 2003, {}});
  // Works without reload(), so the entry's name is matched against users as they are now and not
  // as they were when the file was read.
  EXPECT_EQ(call(late, owner, obj, "m"), 0);
  raw_client carol = as(CAROL);
  EXPECT_EQ(call(carol, owner, obj, "m"), 6) << "same primary group, other user";
}

}  // namespace
}  // namespace acltest
