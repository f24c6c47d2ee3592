// Requests the daemon answers itself: registration, lookup, removal, ping.
#include <map>
#include <optional>

#include "bus_harness.h"

namespace bustest {
namespace {

using Requests = bus_test;

// Sends hand-built request frames to a running daemon and compares its replies, often as the hex
// of the whole frame. A request is answered by zero or more DATA frames and then one STATUS, and
// both carry the request's sequence number and peer, so replies.back() is the status and the reply
// count is the number of DATA frames plus one. Tests that count the results of a LOOKUP without a
// path rely on the bus holding no objects but their own.
constexpr uint8_t STATUS = 1, DATA = 2, PING = 3, LOOKUP = 4, ADD_OBJECT = 6, REMOVE_OBJECT = 7;
constexpr uint8_t A_OBJPATH = 2, A_OBJID = 3, A_OBJTYPE = 5, A_SIGNATURE = 6;

// The expected STATUS frame holds a single attribute, id 1, with the status as a u32; the cast
// keeps the bits of the signed value.
bytes status_frame(uint16_t seq, uint32_t peer, int32_t status) {
  return frame(STATUS, seq, peer, attr_u32(1, static_cast<uint32_t>(status)));
}

TEST_F(Requests, AddObjectRepliesWithIdsThenStatus) {
  raw_client c = client();
  // "echo" with {msg: STRING}, the signature as the wire example has it.
  bytes sig = attr(A_SIGNATURE, from_hex("8200001c 00046563 686f0000 85000010 00036d73 67000000 00000003"));
  auto replies = c.request(frame(ADD_OBJECT, 0x0101, 0, cat({attr_str(A_OBJPATH, "test"), sig})));
  ASSERT_EQ(replies.size(), 2u);
  const msg &data = replies[0];
  EXPECT_EQ(data.type, DATA);
  EXPECT_EQ(data.seq, 0x0101);
  EXPECT_EQ(data.peer, 0u);
  uint32_t obj = data.u32(A_OBJID), type = data.u32(A_OBJTYPE);
  EXPECT_GE(obj, 1024u);
  EXPECT_GE(type, 1024u);
  EXPECT_EQ(to_hex(data.raw), to_hex(frame(DATA, 0x0101, 0, cat({attr_u32(A_OBJID, obj), attr_u32(A_OBJTYPE, type)}))));
  EXPECT_EQ(to_hex(replies[1].raw), to_hex(status_frame(0x0101, 0, 0)));

  // A second object of the known type: only its id comes back.
  replies = c.request(frame(ADD_OBJECT, 2, 0, cat({attr_str(A_OBJPATH, "test.two"), attr_u32(A_OBJTYPE, type)})));
  ASSERT_EQ(replies.size(), 2u);
  uint32_t obj2 = replies[0].u32(A_OBJID);
  EXPECT_NE(obj2, obj);
  EXPECT_EQ(to_hex(replies[0].raw), to_hex(frame(DATA, 2, 0, attr_u32(A_OBJID, obj2))));
  EXPECT_EQ(replies[1].status(), 0);

  // Both list with the same type and signature.
  replies = c.request(frame(LOOKUP, 3, 0, attr_str(A_OBJPATH, "test*")));
  ASSERT_EQ(replies.size(), 3u);
  EXPECT_EQ(replies[0].u32(A_OBJTYPE), type);
  EXPECT_EQ(replies[1].u32(A_OBJTYPE), type);
  EXPECT_EQ(replies[1].find(A_SIGNATURE), bytes(sig.begin() + 4, sig.end()));
}

TEST_F(Requests, AddObjectRefusals) {
  raw_client c = client();
  uint32_t type = 0;
  c.add_object("taken", signature({"m"}), &type);
  ASSERT_NE(type, 0u);
  struct refusal {
    const char *what;
    bytes attrs;
  };
  const refusal cases[] = {
      {"duplicate path", cat({attr_str(A_OBJPATH, "taken"), signature({"x"})})},
      {"duplicate path, known type", cat({attr_str(A_OBJPATH, "taken"), attr_u32(A_OBJTYPE, type)})},
      {"unknown type", cat({attr_str(A_OBJPATH, "new"), attr_u32(A_OBJTYPE, type ^ 0x5a5a5a5a)})},
      {"unnamed method", cat({attr_str(A_OBJPATH, "new"), attr(A_SIGNATURE, from_hex("02000008 00000000"))})},
      {"empty method name", cat({attr_str(A_OBJPATH, "new"), attr(A_SIGNATURE, from_hex("82000008 00000000"))})},
      {"method name without NUL", cat({attr_str(A_OBJPATH, "new"), attr(A_SIGNATURE, from_hex("82000008 00026d6d"))})},
      {"method of unknown blobmsg type",
       cat({attr_str(A_OBJPATH, "new"), attr(A_SIGNATURE, from_hex("8c000008 00016d00"))})},
      {"name longer than the method",
       cat({attr_str(A_OBJPATH, "new"), attr(A_SIGNATURE, from_hex("82000008 00406d00"))})},
      {"good method then bad",
       cat({attr_str(A_OBJPATH, "new"), attr(A_SIGNATURE, cat({bm_table("ok", {}), from_hex("03000008 00000000")}))})},
  };
  for (const refusal &r : cases) {
    auto replies = c.request(frame(ADD_OBJECT, 5, 0, r.attrs));
    ASSERT_EQ(replies.size(), 1u) << r.what;
    EXPECT_EQ(to_hex(replies[0].raw), to_hex(status_frame(5, 0, 2))) << r.what;
  }
  // None of them left anything behind.
  auto replies = c.request(frame(LOOKUP, 6, 0, {}));
  ASSERT_EQ(replies.size(), 2u);
  EXPECT_EQ(replies[1].status(), 0);
}

TEST_F(Requests, AnonymousObjectGetsIdButIsNeverListed) {
  raw_client c = client();
  auto replies = c.request(frame(ADD_OBJECT, 7, 0, {}));
  ASSERT_EQ(replies.size(), 2u);
  uint32_t id = replies[0].u32(A_OBJID);
  // Without a signature there is no type to report, so the DATA frame carries the object id alone.
  EXPECT_EQ(to_hex(replies[0].raw), to_hex(frame(DATA, 7, 0, attr_u32(A_OBJID, id))));
  EXPECT_EQ(replies[1].status(), 0);
  // A path without a type is not listed either.
  c.add_object("untyped", {});
  replies = c.request(frame(LOOKUP, 8, 0, {}));
  // Two objects exist by now but neither is listed. Listing everything succeeds with status 0 even
  // when it finds nothing, whereas asking for a path that finds nothing gives 4.
  ASSERT_EQ(replies.size(), 1u);
  EXPECT_EQ(replies[0].status(), 0);
  replies = c.request(frame(LOOKUP, 9, 0, attr_str(A_OBJPATH, "untyped")));
  EXPECT_EQ(replies.back().status(), 4);
}

TEST_F(Requests, LookupSortsAndFilters) {
  raw_client owner = client();
  std::map<std::string, uint32_t> ids, types;
  // Registered out of order; "a.x" vs "ab" checks byte order ('.' < 'b').
  for (const char *path : {"b", "ab", "a.x", "c", "a"})
    ids[path] = owner.add_object(path, signature({"m"}), &types[path]);
  owner.add_object("", signature({"m"}));  // anonymous, with a type
  ids["e"] = owner.add_object("e", signature({}), &types["e"]);

  raw_client c = client();
  struct lookup_case {
    std::optional<std::string> path;
    std::vector<std::string> expected;
    int32_t status;
  };
  const lookup_case cases[] = {
      {std::nullopt, {"a", "a.x", "ab", "b", "c", "e"}, 0},
      {"a", {"a"}, 0},
      {"a*", {"a", "a.x", "ab"}, 0},
      {"a.*", {"a.x"}, 0},
      {"*", {"a", "a.x", "ab", "b", "c", "e"}, 0},
      {"nope", {}, 4},
      {"a.", {}, 4},
      {"zz*", {}, 4},
      {"", {}, 2},
  };
  uint16_t seq = 100;
  for (const lookup_case &lc : cases) {
    std::string label = lc.path ? "'" + *lc.path + "'" : "all";
    auto replies = c.request(frame(LOOKUP, seq, 0x42, lc.path ? attr_str(A_OBJPATH, *lc.path) : bytes{}));
    ASSERT_EQ(replies.size(), lc.expected.size() + 1) << label;
    for (size_t i = 0; i < lc.expected.size(); i++) {
      const std::string &path = lc.expected[i];
      bytes sig = path == "e" ? attr(A_SIGNATURE, {}) : signature({"m"});
      bytes expected =
          frame(DATA, seq, 0x42,
                cat({attr_str(A_OBJPATH, path), attr_u32(A_OBJID, ids[path]), attr_u32(A_OBJTYPE, types[path]), sig}));
      EXPECT_EQ(to_hex(replies[i].raw), to_hex(expected)) << label << " #" << i;
    }
    EXPECT_EQ(to_hex(replies.back().raw), to_hex(status_frame(seq, 0x42, lc.status))) << label;
    seq++;
  }
}

TEST_F(Requests, RemoveObjectOnlyByOwner) {
  raw_client owner = client(), other = client();
  uint32_t type = 0;
  uint32_t id = owner.add_object("gone", signature({"m"}), &type);
  struct remove_case {
    raw_client *who;
    bytes attrs;
    int32_t status;
  };
  const remove_case cases[] = {
      {&other, attr_u32(A_OBJID, id), 6},
      {&owner, {}, 2},
      {&owner, attr_u32(A_OBJID, 7), 4},
  };
  for (const remove_case &rc : cases) {
    auto replies = rc.who->request(frame(REMOVE_OBJECT, 3, 0, rc.attrs));
    ASSERT_EQ(replies.size(), 1u);
    EXPECT_EQ(replies[0].status(), rc.status);
  }
  auto replies = owner.request(frame(REMOVE_OBJECT, 4, 0, attr_u32(A_OBJID, id)));
  ASSERT_EQ(replies.size(), 2u);
  EXPECT_EQ(replies[0].type, DATA);
  EXPECT_EQ(replies[0].u32(A_OBJID), id);
  EXPECT_EQ(replies[1].status(), 0);
  replies = other.request(frame(LOOKUP, 5, 0, attr_str(A_OBJPATH, "gone")));
  EXPECT_EQ(replies.back().status(), 4);
  // The path is free again, and the type id still serves its declarer.
  owner.add_object("gone", attr_u32(A_OBJTYPE, type));
}

// The answer to a removal names the type only when the last object of it
// goes.
TEST_F(Requests, RemovalNamesTheTypeOfItsLastObject) {
  raw_client owner = client(), other = client();
  uint32_t type = 0;
  uint32_t first = owner.add_object("first", signature({"m"}), &type);
  uint32_t second = other.add_object("second", attr_u32(A_OBJTYPE, type));
  uint32_t anon = owner.add_object("", {});
  struct row {
    raw_client *who;
    uint32_t id;
    bool names_type;
  } rows[] = {{&owner, first, false}, {&other, second, true}, {&owner, anon, false}};
  for (const row &r : rows) {
    auto replies = r.who->request(frame(REMOVE_OBJECT, 4, 0, attr_u32(A_OBJID, r.id)));
    ASSERT_EQ(replies.size(), 2u);
    bytes expected = attr_u32(A_OBJID, r.id);
    if (r.names_type) expected = cat({expected, attr_u32(A_OBJTYPE, type)});
    EXPECT_EQ(to_hex(replies[0].raw), to_hex(frame(DATA, 4, 0, expected))) << r.id;
  }
}

TEST_F(Requests, PingEchoesTheFrameAsData) {
  raw_client c = client();
  // Any version byte is echoed; the STATUS is the bus's own, version 0.
  for (uint8_t version : {0, 1}) {
    bytes body = cat({attr_str(A_OBJPATH, "anything"), attr(7, from_hex("83000009 00000000 78000000"))});
    bytes ping = frame(PING, 0xbeef, 0xdeadbeef, body, version);
    auto replies = c.request(ping);
    ASSERT_EQ(replies.size(), 2u);
    bytes echo = ping;
    // Byte 1 of the header is the message type. It is the one byte that may differ from the ping;
    // version, sequence, peer and body come back untouched.
    echo[1] = DATA;
    EXPECT_EQ(to_hex(replies[0].raw), to_hex(echo));
    EXPECT_EQ(to_hex(replies[1].raw), to_hex(status_frame(0xbeef, 0xdeadbeef, 0)));
  }
}

TEST_F(Requests, UnservedTypesGetStatus) {
  raw_client c = client();
  struct type_case {
    uint8_t type;
    int32_t status;
  };
  // Unknown commands 1 (MONITOR is the bus's to send); SUBSCRIBE and
  // UNSUBSCRIBE without a target 2.
  const type_case cases[] = {{42, 1}, {0, 1}, {11, 1}, {255, 1}, {8, 2}, {9, 2}};
  for (const type_case &tc : cases) {
    auto replies = c.request(frame(tc.type, 0x0203, 0x04050607, attr_u32(A_OBJID, 1)));
    ASSERT_EQ(replies.size(), 1u) << int(tc.type);
    EXPECT_EQ(to_hex(replies[0].raw), to_hex(status_frame(0x0203, 0x04050607, tc.status))) << int(tc.type);
  }
}

TEST_F(Requests, ObjectsGoWithTheirClient) {
  raw_client c = client();
  {
    raw_client owner = client();
    // Both objects belong to the connection that closes at the end of this block, without any
    // REMOVE_OBJECT.
    owner.add_object("temp", signature({"m"}));
    owner.add_object("temp.2", signature({}));
  }
  // The close is seen some time after; poll for it.
  auto end = std::chrono::steady_clock::now() + DEADLINE;
  int32_t status = 0;
  while (std::chrono::steady_clock::now() < end) {
    auto replies = c.request(frame(LOOKUP, 1, 0, attr_str(A_OBJPATH, "temp*")));
    status = replies.back().status();
    // The pattern covers both objects, so 4 comes only when the two are gone. If the deadline
    // passes first, status keeps its last value and the check below fails.
    if (status == 4) break;
  }
  EXPECT_EQ(status, 4);
  raw_client again = client();
  // Adding the path once more shows that it was freed and not merely hidden from lookup.
  again.add_object("temp", signature({"m"}));
}

}  // namespace
}  // namespace bustest
