// The command-line client's listen, send, subscribe, wait_for and monitor
// against a scripted bus daemon: the requests in the order and with the
// bytes the router's tool sends, the lines it prints for what arrives, its
// exit statuses.
#include <gtest/gtest.h>
#include <signal.h>

#include <memory>
#include <string>
#include <vector>

#include "fake_bus.h"
#include "subprocess.h"

namespace {

using test_support::process;

// The id the scripted bus gives the client's object. Being fixed, it lets later requests that
// carry it be compared byte for byte.
constexpr uint32_t OBJ = 0xc3c09cab;

// Ends a request. seq must repeat the request's number, and peer is the object it was addressed
// to: 0 for the bus itself, 1 for event registration, 3 for the monitor.
bytes status_msg(uint16_t seq, uint32_t peer, uint32_t status) {
  return msg(UBUS_MSG_STATUS, seq, peer, {attr_u32(1, status)});
}

// blobmsg INT32/STRING fields for DATA attributes.
bytes bm(int type, const std::string &name, const bytes &value) {
  bytes payload;
  // A named field starts with the name's length as two big-endian bytes, then the name and a NUL
  // that the length leaves out. Zeros pad this to four bytes, where the value begins: "id" takes 2
  // + 2 + 1 = 5 bytes and is padded to 8, while "k" takes exactly 4.
  payload.push_back(uint8_t(name.size() >> 8));
  payload.push_back(uint8_t(name.size()));
  for (char c : name) payload.push_back(uint8_t(c));
  payload.push_back(0);
  while ((payload.size() + 4) % 4) payload.push_back(0);
  payload.insert(payload.end(), value.begin(), value.end());
  bytes a = attr(type, payload);
  // The top bit marks an attribute that carries a name. An INT32 field, type 5, therefore starts
  // with byte 85, as in the request spelled out in send_outcomes.
  a[0] |= 0x80;
  return a;
}
bytes bm_u32(const std::string &name, uint32_t v) {
  return bm(BLOBMSG_TYPE_INT32, name, {uint8_t(v >> 24), uint8_t(v >> 16), uint8_t(v >> 8), uint8_t(v)});
}
bytes bm_str(const std::string &name, const std::string &v) {
  bytes value(v.begin(), v.end());
  // The closing NUL belongs to the value and counts in its length.
  value.push_back(0);
  return bm(BLOBMSG_TYPE_STRING, name, value);
}
// Builds the content of a nested attribute by putting the parts end to end, in the order given.
bytes join(const std::vector<bytes> &parts) {
  bytes out;
  for (const bytes &p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

class cli_wire : public ::testing::Test {
 protected:
  void start(std::vector<std::string> args) {
    // The socket option goes in front of the test's arguments, so these may begin with further
    // options such as -t before the command.
    args.insert(args.begin(), {test_support::built(UBUS_CLI_BIN), "-s", bus_.path()});
    tool_ = std::make_unique<process>(args);
    ASSERT_TRUE(bus_.accept_client());
  }
  // Reads the next request and checks its bytes.
  void expect(const bytes &want) { EXPECT_EQ(to_hex(bus_.read_msg()), to_hex(want)); }
  // Plays the bus's side of adding an object. The request has no attributes, so the object is
  // nameless; the reply is a DATA message with the new id, then the status that completes it.
  void answer_add(uint16_t seq, uint32_t id) {
    expect(msg(UBUS_MSG_ADD_OBJECT, seq, 0, {}));
    bus_.send(msg(UBUS_MSG_DATA, seq, 0, {attr_u32(3, id)}));
    bus_.send(status_msg(seq, 0, 0));
  }
  // Checks a call of "register" on object 1, which ties a pattern to the client's object. It sends
  // no answer: the test must follow with a status for the same seq from peer 1.
  void expect_register(uint16_t seq, const std::string &pattern) {
    expect(msg(
        UBUS_MSG_INVOKE, seq, 1,
        {attr_u32(3, 1), attr_str(4, "register"), attr(7, join({bm_u32("object", OBJ), bm_str("pattern", pattern)}))}));
  }

  // Members are destroyed in reverse order, so the tool goes before the bus it is connected to.
  fake_bus bus_;
  std::unique_ptr<process> tool_;
};

// A bus that accepts and never greets: -t bounds the connect, and SIGTERM
// ends it before the library's own deadline (10 s).
TEST(cli_connect, gives_up_on_a_silent_bus_at_its_timeout) {
  fake_bus bus;
  process tool({test_support::built(UBUS_CLI_BIN), "-s", bus.path(), "-t", "1", "list"});
  // The empty argument makes the bus accept without a greeting; the other tests call
  // accept_client() with its default.
  ASSERT_TRUE(bus.accept_client({}));
  EXPECT_EQ(tool.wait_exit(), 255);
  EXPECT_EQ(tool.err(), "Failed to connect to ubus\n");
}

TEST(cli_connect, sigterm_ends_the_wait_for_a_silent_bus) {
  fake_bus bus;
  // -t 0 sets no limit, so the tool's own timer cannot be what ends the wait.
  process tool({test_support::built(UBUS_CLI_BIN), "-s", bus.path(), "-t", "0", "list"});
  ASSERT_TRUE(bus.accept_client({}));
  tool.signal(SIGTERM);
  // Eight seconds is less than the library's ten, so an exit in time must come from the signal.
  // The exit status itself is left open; -1 means the process had not ended.
  EXPECT_NE(tool.wait_exit(std::chrono::seconds(8)), -1) << "still waiting";
}

TEST_F(cli_wire, listen_registers_each_pattern_and_prints_events) {
  start({"listen", "foo", "bar*"});
  answer_add(1, OBJ);
  expect_register(2, "foo");
  bus_.send(status_msg(2, 1, 0));
  expect_register(3, "bar*");
  bus_.send(status_msg(3, 1, 0));

  // An event arrives as a call on the client's object, with the event's name as the method. The
  // quote and backslash show that the name is printed as it came, without JSON escapes, and
  // 0xffffffff shows that numbers print as signed.
  bus_.send(
      msg(UBUS_MSG_INVOKE, 1, 0, {attr_u32(3, OBJ), attr_str(4, "a\"b\\c"), attr(7, join({bm_u32("n", 0xffffffff)}))}));
  expect(msg(UBUS_MSG_STATUS, 1, 0, {attr_u32(1, 0), attr_u32(3, OBJ)}));
  // The signal must not overtake the printing, so the test first waits for the complete line.
  ASSERT_NE(tool_->wait_out("\n"), std::string::npos);
  tool_->signal(SIGTERM);
  EXPECT_EQ(tool_->wait_exit(), 0);
  EXPECT_EQ(tool_->out(), "{ \"a\"b\\c\": {\"n\":-1} }\n");
  EXPECT_EQ(tool_->err(), "");
}

TEST_F(cli_wire, listen_without_patterns_takes_everything_and_stops_at_its_timer) {
  start({"-t", "1", "listen"});
  answer_add(1, OBJ);
  expect_register(2, "*");
  bus_.send(status_msg(2, 1, 0));
  // For listen, reaching the time limit is a normal end with status 0; wait_for returns 7 in that
  // case.
  EXPECT_EQ(tool_->wait_exit(), 0);
  EXPECT_EQ(tool_->out(), "");
}

TEST_F(cli_wire, listen_names_the_refused_pattern) {
  start({"listen", "foo", ""});
  answer_add(1, OBJ);
  expect_register(2, "foo");
  bus_.send(status_msg(2, 1, 0));
  expect_register(3, "");
  bus_.send(status_msg(3, 1, UBUS_STATUS_PERMISSION_DENIED));
  // The refusal's status shows in the text alone: the exit status is 255, not 6. The pattern
  // accepted before it does not save the run.
  EXPECT_EQ(tool_->wait_exit(), 255);
  EXPECT_EQ(tool_->err(), "Error while registering for event '': Permission denied\n");
}

TEST_F(cli_wire, send_outcomes) {
  struct {
    uint32_t status;
    int rc;
    std::string err;
  } cases[] = {
      {0, 0, ""},
      {UBUS_STATUS_PERMISSION_DENIED, 6, "Command failed: Permission denied\n"},
  };
  for (const auto &c : cases) {
    // The tool exits after one event, so each case needs its own bus and process; the fixture's
    // bus_ stays unused.
    fake_bus bus;
    process tool({test_support::built(UBUS_CLI_BIN), "-s", bus.path(), "send", "foo.bar", R"({"a":1})"});
    // Written out in hex, so this request is checked without the helpers above. The bar ends the
    // 8-byte header: type 5, seq 1, peer 1. Lengths include the 4-byte attribute header but not
    // the padding: "send" with its NUL has length 9 and fills 12 bytes. The total 0x48 is 4 + 8 +
    // 12 + 48.
    ASSERT_TRUE(bus.accept_client());
    EXPECT_EQ(to_hex(bus.read_msg()),
              to_hex(hex("00 05 0001 00000001 | 00000048 03000008 00000001 04000009 73656e64 00000000 07000030 "
                         "83000014 00026964 00000000 666f6f2e 62617200 82000018 00046461 74610000 8500000c "
                         "00016100 00000001")));
    bus.send(status_msg(1, 1, c.status));
    EXPECT_EQ(tool.wait_exit(), c.rc);
    EXPECT_EQ(tool.out(), "");
    EXPECT_EQ(tool.err(), c.err);
  }
}

TEST_F(cli_wire, send_with_bad_json_sends_nothing) {
  start({"send", "x", "[1]"});
  // The tool connects before it parses, since start() has already seen it arrive. An array is
  // valid JSON but not accepted as event data, which must be an object.
  EXPECT_EQ(tool_->wait_exit(), 12);
  EXPECT_EQ(tool_->err(), "Command failed: Parsing message data failed\n");
  EXPECT_TRUE(bus_.read_msg(2000).empty());
}

TEST_F(cli_wire, subscribe_looks_up_each_path_then_prints_notifications) {
  start({"subscribe", "test"});
  answer_add(1, OBJ);
  expect(msg(UBUS_MSG_LOOKUP, 2, 0, {attr_str(2, "test")}));
  bus_.send(msg(UBUS_MSG_DATA, 2, 0, {attr_str(2, "test"), attr_u32(3, 0xa427baf7), attr_u32(5, 0x55), attr(6, {})}));
  bus_.send(status_msg(2, 0, 0));
  // The subscribe request: attribute 3 is the client's own object, attribute 8 the target id just
  // returned by the lookup.
  expect(hex("00 08 0003 00000000 | 00000014 03000008 c3c09cab 08000008 a427baf7"));
  bus_.send(status_msg(3, 0, 0));

  // With a reply, and with NO_REPLY (nothing goes back); a vanished target says nothing.
  bus_.send(msg(UBUS_MSG_INVOKE, 2, 0x7fcb8d4a,
                {attr_u32(3, OBJ), attr_str(4, "hello"), attr_str(12, "root"), attr_str(13, "root"),
                 attr(7, join({bm_str("k", "v")}))}));
  // The answer goes to the peer that sent the notification and names the client's object.
  expect(msg(UBUS_MSG_STATUS, 2, 0x7fcb8d4a, {attr_u32(1, 0), attr_u32(3, OBJ)}));
  bus_.send(msg(UBUS_MSG_INVOKE, 3, 0x7fcb8d4a, {attr(10, {1}), attr_u32(3, OBJ), attr_str(4, "nr"), attr(7, {})}));
  bus_.send(msg(UBUS_MSG_UNSUBSCRIBE, 1, 0, {attr_u32(3, OBJ), attr_u32(8, 0xa427baf7)}));
  // Once "nr" is printed, the tool has handled the message that wants no reply, so the silence
  // checked next is not just a tool that has yet to read it.
  ASSERT_NE(tool_->wait_out("nr"), std::string::npos);
  EXPECT_TRUE(bus_.read_msg(500).empty());
  // Losing its one target does not end the tool; it runs on until the signal.
  EXPECT_TRUE(tool_->running());
  tool_->signal(SIGTERM);
  EXPECT_EQ(tool_->wait_exit(), 0);
  EXPECT_EQ(tool_->out(), "{ \"hello\": {\"k\":\"v\"} }\n{ \"nr\": {} }\n");
}

TEST_F(cli_wire, subscribe_errors_name_the_first_path) {
  start({"subscribe", "test", "nope"});
  answer_add(1, OBJ);
  expect(msg(UBUS_MSG_LOOKUP, 2, 0, {attr_str(2, "test")}));
  bus_.send(msg(UBUS_MSG_DATA, 2, 0, {attr_str(2, "test"), attr_u32(3, 0xa427baf7), attr_u32(5, 0x55), attr(6, {})}));
  bus_.send(status_msg(2, 0, 0));
  // Takes the subscribe request off the connection, or the next expect would read it in place of
  // the lookup. Its bytes are checked in the test above.
  bus_.read_msg();
  bus_.send(status_msg(3, 0, 0));
  expect(msg(UBUS_MSG_LOOKUP, 4, 0, {attr_str(2, "nope")}));
  bus_.send(status_msg(4, 0, UBUS_STATUS_NOT_FOUND));
  // The failed lookup of the second path ends the run even though the first subscription stands.
  EXPECT_EQ(tool_->wait_exit(), 255);
  EXPECT_EQ(tool_->err(), "Error while registering for event 'test': Not found\n");
}

TEST_F(cli_wire, wait_for_registers_before_it_looks) {
  start({"wait_for", "a", "b", "a"});
  answer_add(1, OBJ);
  // Registering first closes a gap: an object added between the lookup and a later registration
  // would be missed and waited for in vain.
  expect_register(2, "ubus.object.add");
  bus_.send(status_msg(2, 1, 0));
  // A lookup without a path asks for all objects, so one request serves every name waited for.
  expect(msg(UBUS_MSG_LOOKUP, 3, 0, {}));
  // One object "a" settles both mentions of it on the command line, which leaves "b".
  bus_.send(msg(UBUS_MSG_DATA, 3, 0, {attr_str(2, "a"), attr_u32(3, 0x1111), attr_u32(5, 0x55), attr(6, {})}));
  bus_.send(status_msg(3, 0, 0));
  // Another object, then the one still wanted.
  bus_.send(msg(
      UBUS_MSG_INVOKE, 7, 0,
      {attr_u32(3, OBJ), attr_str(4, "ubus.object.add"), attr(7, join({bm_u32("id", 0x2222), bm_str("path", "c")}))}));
  // Waits for the tool's answer to the event, so that the check that it still runs comes after the
  // event reached it.
  bus_.read_msg();
  EXPECT_TRUE(tool_->running());
  bus_.send(msg(
      UBUS_MSG_INVOKE, 8, 0,
      {attr_u32(3, OBJ), attr_str(4, "ubus.object.add"), attr(7, join({bm_u32("id", 0x3333), bm_str("path", "b")}))}));
  EXPECT_EQ(tool_->wait_exit(), 0);
  EXPECT_EQ(tool_->out() + tool_->err(), "");
}

TEST_F(cli_wire, wait_for_gives_up_after_its_timer) {
  start({"-t", "1", "wait_for", "a"});
  answer_add(1, OBJ);
  bus_.read_msg();
  bus_.send(status_msg(2, 1, 0));
  bus_.read_msg();
  // A status with no DATA before it means the bus has no objects, so "a" is still wanted when the
  // timer ends.
  bus_.send(status_msg(3, 0, 0));
  EXPECT_EQ(tool_->wait_exit(), 7);
  EXPECT_EQ(tool_->err(), "Command failed: Request timed out\n");
}

// Builds the copy of a message that the bus sends to a monitor. client and peer are the two ids
// printed on the line, send picks the arrow ("->" when true, "<-" when false), and body holds the
// copied message's attributes. seq serves both the copy and the message inside it.
bytes monitor_copy(uint16_t seq, uint32_t client, uint32_t peer, uint32_t type, bool send, const bytes &body) {
  return msg(UBUS_MSG_MONITOR, seq, 0,
             {attr_u32(0, client), attr_u32(1, peer), attr_u32(3, seq), attr_u32(4, type), attr(2, {uint8_t(send)}),
              attr(5, body)});
}

TEST_F(cli_wire, monitor_prints_each_copy_and_its_own_remove) {
  start({"monitor"});
  const bytes add = join({attr_u32(3, 3), attr_str(4, "add")});
  // The request carries object 3 and "add" twice: as its own attributes and again, nested, as the
  // call's data.
  expect(msg(UBUS_MSG_INVOKE, 1, 3, {attr_u32(3, 3), attr_str(4, "add"), attr(7, add)}));
  // This copy arrives before the status that completes the tool's own request, and must still be
  // printed, as the first line.
  bus_.send(monitor_copy(1, 0xbae5eca5, 3, UBUS_MSG_STATUS, true, attr_u32(1, 0)));
  bus_.send(status_msg(1, 3, 0));

  bus_.send(monitor_copy(2, 0x26eb4c18, 0x26eb4c18, UBUS_MSG_HELLO, true, {}));
  // The target in attribute 8 does not show in the printed line, which has just the objid.
  bus_.send(monitor_copy(3, 0x9fd108a6, 0, UBUS_MSG_SUBSCRIBE, false, join({attr_u32(3, 0x4a52a796), attr_u32(8, 5)})));
  bus_.send(monitor_copy(4, 0x26eb4c18, 0, UBUS_MSG_NOTIFY, true, join({attr_u32(3, 0xc7db54f9), attr(9, {1})})));
  // Sent out of numerical order on purpose of the check below: the line lists the fields by
  // attribute number, so no_reply, sent first as attribute 10, follows the data, attribute 7.
  bus_.send(monitor_copy(5, 0xc66e7ad5, 0x26eb4c18, UBUS_MSG_INVOKE, true,
                         join({attr(10, {1}), attr_u32(3, 0x89ee4bcd), attr_str(4, "nr"), attr_str(12, "root"),
                               attr_str(13, "root"), attr(7, join({bm_str("k", "v"), bm_u32("n", 42)}))})));
  // A type without a name is printed as its number.
  bus_.send(monitor_copy(6, 0x1, 0, 42, false, {}));
  // Lacks all but the client attribute. The tool reports it on stdout and carries on, as the
  // remove that follows shows.
  bus_.send(msg(UBUS_MSG_MONITOR, 7, 0, {attr_u32(0, 1)}));
  ASSERT_NE(tool_->wait_out("Invalid monitor msg\n"), std::string::npos);

  tool_->signal(SIGTERM);
  const bytes remove = join({attr_u32(3, 3), attr_str(4, "remove")});
  // On SIGTERM the tool does not just exit: it asks the bus to drop the monitor and waits for the
  // answer, still printing copies meanwhile.
  expect(msg(UBUS_MSG_INVOKE, 2, 3, {attr_u32(3, 3), attr_str(4, "remove"), attr(7, remove)}));
  bus_.send(monitor_copy(8, 0xe8bf908e, 3, UBUS_MSG_INVOKE, false,
                         join({attr_u32(3, 3), attr_str(4, "remove"), attr(7, remove)})));
  bus_.send(status_msg(2, 3, 0));
  EXPECT_EQ(tool_->wait_exit(), 0);
  // Compares the whole output, so order counts too. Ids with the top bit set print as negative
  // numbers: 0xc7db54f9 is 3353040121 - 4294967296 = -941927175. The data of "remove" holds two
  // attributes without names, for which the line shows a lone comma.
  EXPECT_EQ(
      tool_->out(),
      "-> bae5eca5 #00000003         status: {\"status\":0}\n"
      "-> 26eb4c18 #26eb4c18          hello: {}\n"
      "<- 9fd108a6 #00000000      subscribe: {\"objid\":1246930838}\n"
      "-> 26eb4c18 #00000000         notify: {\"objid\":-941927175,\"active\":true}\n"
      "-> c66e7ad5 #26eb4c18         invoke: {\"objid\":-1980871731,\"method\":\"nr\",\"data\":{\"k\":\"v\",\"n\":42},"
      "\"no_reply\":true,\"user\":\"root\",\"group\":\"root\"}\n"
      "<- 00000001 #00000000             42: {}\n"
      "Invalid monitor msg\n"
      "<- e8bf908e #00000003         invoke: {\"objid\":3,\"method\":\"remove\",\"data\":{,}}\n");
}

TEST_F(cli_wire, monitor_filters_and_refusal) {
  // The two -m options add up, so either type passes; -M t further limits the output to copies
  // marked as sent.
  start({"-m", "invoke", "-m", "hello", "-M", "t", "monitor"});
  bus_.read_msg();
  // Dropped by type. Of the copies below, the first INVOKE is dropped for its direction, which
  // leaves the hello and the last one, whose objid 0x1234 prints as 4660.
  bus_.send(monitor_copy(1, 0xbae5eca5, 3, UBUS_MSG_STATUS, true, attr_u32(1, 0)));
  bus_.send(status_msg(1, 3, 0));
  bus_.send(monitor_copy(2, 0x26eb4c18, 0x26eb4c18, UBUS_MSG_HELLO, true, {}));
  bus_.send(monitor_copy(3, 0x26eb4c18, 1, UBUS_MSG_INVOKE, false, attr_u32(3, 1)));
  bus_.send(monitor_copy(4, 0x26eb4c18, 0, UBUS_MSG_INVOKE, true, attr_u32(3, 0x1234)));
  ASSERT_NE(tool_->wait_out("invoke"), std::string::npos);
  tool_->signal(SIGTERM);
  // Takes the remove request, whose bytes the test above checks; the status then lets the tool
  // finish.
  bus_.read_msg();
  bus_.send(status_msg(2, 3, 0));
  EXPECT_EQ(tool_->wait_exit(), 0);
  EXPECT_EQ(tool_->out(),
            "-> 26eb4c18 #26eb4c18          hello: {}\n"
            "-> 26eb4c18 #00000000         invoke: {\"objid\":4660}\n");

  // A second bus, because the fixture's has already served the tool that just ended.
  fake_bus bus;
  process refused({test_support::built(UBUS_CLI_BIN), "-s", bus.path(), "monitor"});
  ASSERT_TRUE(bus.accept_client());
  bus.read_msg();
  bus.send(status_msg(1, 3, UBUS_STATUS_PERMISSION_DENIED));
  // A refused monitor exits with the bus's status, 6, as send does.
  EXPECT_EQ(refused.wait_exit(), 6);
  EXPECT_EQ(refused.err(), "Command failed: Permission denied\n");
}

}  // namespace
