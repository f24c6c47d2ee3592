// blobmsg: policy parsing, validation and accessors.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <functional>
#include <random>
#include <string>
#include <vector>

// The libubox headers have no extern "C" of their own.
extern "C" {
#include <libubox/blobmsg.h>
}

#include "blob_bytes.h"

namespace {

// Checks how blobmsg messages are parsed against a policy, validated, walked and read, with
// malformed bytes next to well-formed ones. The enumerators index both the policy table and the
// slot arrays, so their order and that of the table must change together. Payload turns a builder
// function plus raw hex into one block of bytes, and index_of maps a returned pointer back to its
// position there; the table tests can thus state expected slots as plain numbers. Slot arrays are
// mostly filled with junk before a call, so a slot the parser fails to write shows up. The last
// test feeds mutated and random bytes from a fixed seed.
enum { P_MSG, P_N, P_FLAG, P_BIG, P_ANY, P_NUM, P_N_AGAIN, P_NO_NAME, P_T, P_D, P_MAX };

// Entries are positional and must follow the enum. "n" appears twice, and one attribute fills both
// slots. The entry without a name stays empty in the cases here. UNSPEC accepts any valid type,
// CAST_INT64 any integer width.
const struct blobmsg_policy policy[P_MAX] = {
    {"msg", BLOBMSG_TYPE_STRING}, {"n", BLOBMSG_TYPE_INT32},      {"flag", BLOBMSG_TYPE_BOOL},
    {"big", BLOBMSG_TYPE_INT64},  {"any", BLOBMSG_TYPE_UNSPEC},   {"num", BLOBMSG_CAST_INT64},
    {"n", BLOBMSG_TYPE_INT32},    {nullptr, BLOBMSG_TYPE_STRING}, {"t", BLOBMSG_TYPE_TABLE},
    {"d", BLOBMSG_TYPE_DOUBLE},
};

// A message payload (the children of a table) in an exact-size heap block,
// so that the sanitizer catches any read past it.
struct Payload {
  std::vector<uint8_t> bytes;
  // These point into bytes, so bytes must not be resized or reassigned once the constructor has
  // run, and a copied Payload would still point into the original's block.
  std::vector<const void *> attrs;  // top-level attributes, in order

  // build writes the well-formed part and may be empty; tail_hex is appended as raw bytes, which
  // lets a case hold attributes that the library would not produce itself.
  Payload(const std::function<void(struct blob_buf *)> &build, const std::string &tail_hex) {
    struct blob_buf b = {};
    blob_buf_init(&b, 0);
    if (build) build(&b);
    auto *data = static_cast<uint8_t *>(blob_data(b.head));
    // The children are copied out before the buffer they lie in is freed.
    std::vector<uint8_t> all(data, data + blob_len(b.head));
    blob_buf_free(&b);
    size_t tail_len;
    auto tail = bytes_of(tail_hex, &tail_len);
    auto *t = reinterpret_cast<uint8_t *>(tail.data());
    all.insert(all.end(), t, t + tail_len);
    // insert may leave spare capacity in the first vector, where a read past the end could go
    // unnoticed; a fresh copy avoids that slack.
    bytes = all;
    struct blob_attr *pos;
    size_t rem = bytes.size();
    // The walk stops at an attribute that does not fit in the remaining bytes, so such a tail gets
    // no index. One that fits but has bad contents is still counted.
    __blob_for_each_attr(pos, bytes.data(), rem) attrs.push_back(pos);
  }

  // Compares addresses only and never reads through attr, so it can be given a junk pointer.
  int index_of(const struct blob_attr *attr) const {
    for (size_t i = 0; i < attrs.size(); i++)
      if (attrs[i] == attr) return static_cast<int>(i);
    // -2 means a pointer that is no top-level attribute, such as leftover junk. No case expects
    // it, so it always fails the comparison.
    return attr ? -2 : -1;
  }
};

struct ParseCase {
  const char *what;
  std::function<void(struct blob_buf *)> build;
  const char *tail_hex;
  // 0 for a completed walk, -1 when a field is invalid.
  int ret;
  // Slot -> index of the top-level attribute expected in it, -1 for empty.
  std::vector<int> slots;
};

// Must stay above the case table, which copies it during static initialisation; within one source
// file that runs in order of definition.
const std::vector<int> none(P_MAX, -1);

// Lists only the filled slots: with({{P_N, 1}}) is P_MAX entries of -1 with a 1 at P_N.
std::vector<int> with(std::initializer_list<std::pair<int, int>> filled) {
  std::vector<int> slots = none;
  for (auto [slot, index] : filled) slots[slot] = index;
  return slots;
}

// In the hex tails, the first word gives id and length. 8500000a 00016e00 00070000 is an INT32
// named "n" of length 10 = 4 header + 4 name + 2 value, too short for the type, so the parse
// returns -1. 0x89 carries id 9, one above DOUBLE. 83000040 claims 64 bytes where 12 are left,
// which ends the walk without an error.
const ParseCase parse_cases[] = {
    {"every policy type matches",
     [](blob_buf *b) {
       blobmsg_add_string(b, "msg", "hi");                  // 0
       blobmsg_add_u32(b, "n", 7);                          // 1
       blobmsg_add_u8(b, "flag", 1);                        // 2
       blobmsg_add_u64(b, "big", 1ull << 40);               // 3
       blobmsg_add_u16(b, "any", 3);                        // 4
       blobmsg_add_u16(b, "num", 5);                        // 5
       blobmsg_close_table(b, blobmsg_open_table(b, "t"));  // 6
       blobmsg_add_double(b, "d", 0.5);                     // 7
     },
     "", 0,
     with({{P_MSG, 0}, {P_N, 1}, {P_FLAG, 2}, {P_BIG, 3}, {P_ANY, 4}, {P_NUM, 5}, {P_N_AGAIN, 1}, {P_T, 6}, {P_D, 7}})},
    {"type mismatch leaves the slot empty",
     [](blob_buf *b) {
       blobmsg_add_u64(b, "n", 7);       // INT64 for INT32
       blobmsg_add_u32(b, "flag", 1);    // INT32 for BOOL
       blobmsg_add_u32(b, "msg", 1);     // integer for STRING
       blobmsg_add_u32(b, "big", 1);     // INT32 for INT64
       blobmsg_add_string(b, "t", "x");  // STRING for TABLE
     },
     "", 0, none},
    {"first of duplicate names wins",
     [](blob_buf *b) {
       // Both match the policy; index 0 stays in the slot.
       blobmsg_add_string(b, "msg", "x");
       blobmsg_add_string(b, "msg", "y");
     },
     "", 0, with({{P_MSG, 0}})},
    {"a mismatched first duplicate does not block a later match",
     [](blob_buf *b) {
       // An attribute of the wrong type is skipped as if absent, so the slot is still free for
       // index 1.
       blobmsg_add_u32(b, "msg", 1);
       blobmsg_add_string(b, "msg", "y");
     },
     "", 0, with({{P_MSG, 1}})},
    {"CAST_INT64 takes INT8", [](blob_buf *b) { blobmsg_add_u8(b, "num", 1); }, "", 0, with({{P_NUM, 0}})},
    {"CAST_INT64 takes INT32", [](blob_buf *b) { blobmsg_add_u32(b, "num", 1); }, "", 0, with({{P_NUM, 0}})},
    {"CAST_INT64 takes INT64", [](blob_buf *b) { blobmsg_add_u64(b, "num", 1); }, "", 0, with({{P_NUM, 0}})},
    {"CAST_INT64 refuses a string", [](blob_buf *b) { blobmsg_add_string(b, "num", "1"); }, "", 0, none},
    {"CAST_INT64 refuses a double", [](blob_buf *b) { blobmsg_add_double(b, "num", 1); }, "", 0, none},
    {"UNSPEC policy takes a table", [](blob_buf *b) { blobmsg_close_table(b, blobmsg_open_table(b, "any")); }, "", 0,
     with({{P_ANY, 0}})},
    {"UNSPEC policy takes an UNSPEC value",
     [](blob_buf *b) { blobmsg_add_field(b, BLOBMSG_TYPE_UNSPEC, "any", nullptr, 0); }, "", 0, with({{P_ANY, 0}})},
    {"names match exactly",
     [](blob_buf *b) {
       blobmsg_add_string(b, "ms", "x");
       blobmsg_add_string(b, "msgs", "x");
       blobmsg_add_string(b, "MSG", "x");
       // An empty name does not match the policy entry that has no name either.
       blobmsg_add_u32(b, "", 1);
     },
     "", 0, none},
    {"one level only",
     [](blob_buf *b) {
       void *t = blobmsg_open_table(b, "t");
       // The "n" inside the table does not reach P_N; the caller has to parse the table's own
       // value for that.
       blobmsg_add_u32(b, "n", 1);
       blobmsg_close_table(b, t);
     },
     "", 0, with({{P_T, 0}})},
    {"unnamed plain attributes are skipped",
     [](blob_buf *b) {
       // A plain attribute has no name header, so the text "msg" is its value and cannot match a
       // policy name. It still takes index 0, which puts "n" at 1.
       blob_put_string(b, BLOBMSG_TYPE_STRING, "msg");
       blobmsg_add_u32(b, "n", 2);
     },
     "", 0, with({{P_N, 1}, {P_N_AGAIN, 1}})},
    {"a DOUBLE of 12 bytes is accepted",
     [](blob_buf *b) { blobmsg_add_field(b, BLOBMSG_TYPE_DOUBLE, "d", "12345678abcd", 12); }, "", 0, with({{P_D, 0}})},
    {"bad field: earlier slots stay, later fields are not read", [](blob_buf *b) { blobmsg_add_u32(b, "n", 1); },
     // "msg": "a" without its NUL, then a valid "flag"
     "8300000d 00036d73 67000000 61000000  8700000d 0004666c 61670000 01000000", -1, with({{P_N, 0}, {P_N_AGAIN, 0}})},
    {"INT32 of 2 bytes", nullptr, "8500000a 00016e00 00070000", -1, none},
    {"INT8 of 2 bytes", nullptr, "8700000a 00016600 01010000", -1, none},
    {"type id above DOUBLE", nullptr, "8900000c 00016e00 00000001", -1, none},
    {"CAST_INT64 is never valid on the wire", nullptr, "8900000c 00036e75 6d000000", -1, none},
    {"name header beyond the payload", nullptr, "83000008 00206d73", -1, none},
    {"payload too short for a name header", nullptr, "83000005 00000000", -1, none},
    {"name without NUL", nullptr, "8300000e 00036d73 67ff0000 68690000", -1, none},
    {"STRING without NUL", nullptr, "8300000e 00036d73 67000000 68690000", -1, none},
    {"empty STRING value", nullptr, "8300000c 00036d73 67000000", -1, none},
    {"child longer than the message ends the walk", [](blob_buf *b) { blobmsg_add_u32(b, "n", 1); },
     "83000040 00036d73 67000000", 0, with({{P_N, 0}, {P_N_AGAIN, 0}})},
    {"trailing bytes shorter than a header are ignored", [](blob_buf *b) { blobmsg_add_u32(b, "n", 1); }, "0000", 0,
     with({{P_N, 0}, {P_N_AGAIN, 0}})},
};

TEST(BlobmsgParse, Table) {
  for (const auto &c : parse_cases) {
    SCOPED_TRACE(c.what);
    Payload p(c.build, c.tail_hex);
    struct blob_attr *tb[P_MAX];
    // The pattern makes non-null junk pointers, so a slot the parser leaves untouched yields -2
    // instead of passing for an empty one.
    std::memset(tb, 0x5a, sizeof(tb));
    EXPECT_EQ(blobmsg_parse(policy, P_MAX, tb, p.bytes.data(), static_cast<unsigned int>(p.bytes.size())), c.ret);
    std::vector<int> got;
    // Slots are compared after a failed parse too, since what was filled before the bad field is
    // part of the expected result.
    for (auto *slot : tb) got.push_back(p.index_of(slot));
    EXPECT_EQ(got, c.slots);
  }
}

TEST(BlobmsgParse, EmptyMessageIsEinvalWithSlotsCleared) {
  // What a handler sees for a call without arguments.
  struct blob_buf b = {};
  blob_buf_init(&b, 0);
  struct blob_attr *tb[P_MAX];
  std::memset(tb, 0x5a, sizeof(tb));
  // A separate code from the -1 of an invalid field, so a caller can tell "no arguments" from "bad
  // arguments".
  EXPECT_EQ(blobmsg_parse(policy, P_MAX, tb, blob_data(b.head), blob_len(b.head)), -EINVAL);
  EXPECT_EQ(-EINVAL, -22);
  for (auto *slot : tb) EXPECT_EQ(slot, nullptr);
  std::memset(tb, 0x5a, sizeof(tb));
  // A null pointer is refused even with a nonzero length, and the slots are cleared here as well.
  EXPECT_EQ(blobmsg_parse(policy, P_MAX, tb, nullptr, 12), -EINVAL);
  for (auto *slot : tb) EXPECT_EQ(slot, nullptr);
  blob_buf_free(&b);
}

TEST(BlobmsgParse, ValuesThroughGetters) {
  struct blob_buf b = {};
  blob_buf_init(&b, 0);
  blobmsg_add_string(&b, "msg", "hello");
  // Stored as 32 raw bits: 0xfffffffe reads back as -2 once cast to a signed type.
  blobmsg_add_u32(&b, "n", 0xfffffffe);
  blobmsg_add_u8(&b, "flag", 5);
  blobmsg_add_u64(&b, "big", 0x8000000000000001ull);
  blobmsg_add_u16(&b, "num", 0xffff);
  blobmsg_add_double(&b, "d", -0.25);
  struct blob_attr *tb[P_MAX];
  ASSERT_EQ(blobmsg_parse(policy, P_MAX, tb, blob_data(b.head), blob_len(b.head)), 0);
  EXPECT_STREQ(blobmsg_get_string(tb[P_MSG]), "hello");
  // Five characters and the NUL.
  EXPECT_EQ(blobmsg_data_len(tb[P_MSG]), 6u);
  EXPECT_STREQ(blobmsg_name(tb[P_MSG]), "msg");
  EXPECT_EQ(blobmsg_type(tb[P_MSG]), BLOBMSG_TYPE_STRING);
  EXPECT_EQ(static_cast<int32_t>(blobmsg_get_u32(tb[P_N])), -2);
  // The bool getter reduces the byte to true, while blobmsg_get_u8 still returns the stored 5.
  EXPECT_TRUE(blobmsg_get_bool(tb[P_FLAG]));
  EXPECT_EQ(blobmsg_get_u8(tb[P_FLAG]), 5);
  EXPECT_EQ(blobmsg_get_u64(tb[P_BIG]), 0x8000000000000001ull);
  EXPECT_EQ(blobmsg_get_u16(tb[P_NUM]), 0xffff);
  // The cast getters widen according to the stored type. The same 16 bits 0xffff give 65535 when
  // zero-extended and -1 when sign-extended.
  EXPECT_EQ(blobmsg_cast_u64(tb[P_NUM]), 0xffffu);
  EXPECT_EQ(blobmsg_cast_s64(tb[P_NUM]), -1);
  EXPECT_EQ(blobmsg_cast_s64(tb[P_N]), -2);
  // -0.25 is exact in binary, so comparing for equality is sound.
  EXPECT_EQ(blobmsg_get_double(tb[P_D]), -0.25);
  EXPECT_EQ(blobmsg_get_string(nullptr), nullptr);
  blob_buf_free(&b);
}

struct ParseArrayCase {
  const char *what;
  // Types only: array elements are matched by position and type, so the test builds policies with
  // null names.
  std::vector<enum blobmsg_type> policy;
  std::function<void(struct blob_buf *)> build;
  const char *tail_hex;
  int ret;
  std::vector<int> slots;  // index of the element in each slot, -1 for empty
};

// One pass over the elements serves the slots in order, and an element that is passed over is not
// tried again for a later slot. With slots STRING, INT32 and elements 5, "x", 7, the 5 is dropped
// while slot 0 waits for a string, "x" fills it and 7 fills slot 1, giving {1, 2}. Contents are
// checked just for elements whose type suits the waiting slot.
const ParseArrayCase parse_array_cases[] = {
    {"a mismatched element is passed over, the slot waits",
     {BLOBMSG_TYPE_INT32},
     nullptr,
     "8300000a 00000000 78000000 8500000c 00000000 00000001",
     0,
     {1}},
    {"slots fill in order with the next element of their type",
     {BLOBMSG_TYPE_STRING, BLOBMSG_TYPE_INT32},
     [](blob_buf *b) {
       blobmsg_add_u32(b, nullptr, 5);
       blobmsg_add_string(b, nullptr, "x");
       blobmsg_add_u32(b, nullptr, 7);
     },
     "",
     0,
     {1, 2}},
    {"no later element of the type leaves the rest empty",
     {BLOBMSG_TYPE_STRING, BLOBMSG_TYPE_STRING, BLOBMSG_TYPE_UNSPEC},
     [](blob_buf *b) {
       blobmsg_add_string(b, nullptr, "a");
       // Slot 1 waits for a second string and uses up both integers, so the UNSPEC slot behind it
       // gets nothing although it would have accepted either.
       blobmsg_add_u32(b, nullptr, 1);
       blobmsg_add_u32(b, nullptr, 2);
     },
     "",
     0,
     {0, -1, -1}},
    {"UNSPEC takes any type",
     {BLOBMSG_TYPE_UNSPEC, BLOBMSG_TYPE_UNSPEC},
     [](blob_buf *b) {
       blobmsg_add_string(b, nullptr, "a");
       blobmsg_close_table(b, blobmsg_open_table(b, nullptr));
     },
     "",
     0,
     {0, 1}},
    {"an invalid element of another type is not checked",
     {BLOBMSG_TYPE_INT32},
     nullptr,
     // a STRING without its NUL, then an INT32
     "8300000a 00000000 78790000 8500000c 00000000 00000001",
     0,
     {1}},
    {"an invalid element of the slot's type fails",
     {BLOBMSG_TYPE_STRING},
     nullptr,
     "8300000a 00000000 78790000",
     -1,
     {-1}},
    {"an element with a type id above DOUBLE fails an UNSPEC slot",
     {BLOBMSG_TYPE_UNSPEC},
     nullptr,
     "8900000c 00000000 00000001",
     -1,
     {-1}},
    {"slots filled before a failing element stay",
     {BLOBMSG_TYPE_INT32, BLOBMSG_TYPE_INT32},
     [](blob_buf *b) { blobmsg_add_u32(b, nullptr, 1); },
     "8500000a 00000000 00010000",
     -1,
     {0, -1}},
    {"the walk ends when every slot is filled",
     {BLOBMSG_TYPE_INT32},
     [](blob_buf *b) { blobmsg_add_u32(b, nullptr, 1); },
     "8900000c 00000000 00000001",
     0,
     {0}},
    {"empty payload", {BLOBMSG_TYPE_INT32}, nullptr, "", 0, {-1}},
};

TEST(BlobmsgParseArray, Table) {
  for (const auto &c : parse_array_cases) {
    SCOPED_TRACE(c.what);
    Payload p(c.build, c.tail_hex);
    std::vector<struct blobmsg_policy> policy;
    // Builds the array policy from the listed types; this local vector hides the file-level policy
    // inside the loop.
    for (auto type : c.policy) policy.push_back({nullptr, type});
    std::vector<struct blob_attr *> tb(policy.size(), nullptr);
    // Overwrites the nulls from the constructor with junk, for the same reason as in the field
    // test.
    std::memset(tb.data(), 0x5a, tb.size() * sizeof(tb[0]));
    // Never NULL, even for an empty payload: the library may not rely on it.
    uint8_t empty = 0;
    // data() of an empty vector may be null, so a real address stands in together with length 0.
    void *data = p.bytes.empty() ? static_cast<void *>(&empty) : p.bytes.data();
    EXPECT_EQ(blobmsg_parse_array(policy.data(), static_cast<int>(policy.size()), tb.data(), data,
                                  static_cast<unsigned int>(p.bytes.size())),
              c.ret);
    std::vector<int> got;
    for (auto *slot : tb) got.push_back(p.index_of(slot));
    EXPECT_EQ(got, c.slots);
  }
}

TEST(BlobmsgParseArray, EmptyPayloadIsNoError) {
  const struct blobmsg_policy pos[2] = {{nullptr, BLOBMSG_TYPE_UNSPEC}, {nullptr, BLOBMSG_TYPE_UNSPEC}};
  struct blob_attr *tb[2];
  std::memset(tb, 0x5a, sizeof(tb));
  // Unlike blobmsg_parse, no data at all is a valid empty list: the result is 0 and the slots are
  // cleared.
  EXPECT_EQ(blobmsg_parse_array(pos, 2, tb, nullptr, 0), 0);
  EXPECT_EQ(tb[0], nullptr);
  EXPECT_EQ(tb[1], nullptr);
  // An empty ARRAY attribute, parsed through its attribute.
  struct blob_buf b = {};
  blob_buf_init(&b, 0);
  blobmsg_close_array(&b, blobmsg_open_array(&b, "l"));
  std::memset(tb, 0x5a, sizeof(tb));
  // The first child of the head is the array attribute; this variant finds the value and its
  // length itself.
  EXPECT_EQ(blobmsg_parse_array_attr(pos, 2, tb, static_cast<struct blob_attr *>(blob_data(b.head))), 0);
  EXPECT_EQ(tb[0], nullptr);
  blob_buf_free(&b);
}

// The third argument is the number of bytes available, and the attribute's own length has to fit
// in it. In the first row 0x12 is 18 = 4 header + 8 for "msg" + 6 for "hello" and its NUL, inside
// 20 bytes.
TEST(BlobmsgCheck, AttributeTable) {
  struct Case {
    const char *what;
    const char *hex;
    // True when an attribute without a name must be refused, which also rules out plain
    // attributes.
    bool name;
    bool ok;
  } cases[] = {
      {"valid string", "83000012 00036d73 67000000 68656c6c 6f000000", true, true},
      {"empty name allowed", "83000009 00000000 00000000", false, true},
      {"empty name refused when names are needed", "83000009 00000000 00000000", true, false},
      {"plain attribute without names", "05000008 00000001", false, true},
      {"plain attribute when names are needed", "05000008 00000001", true, false},
      {"plain INT32 value checked", "05000006 0001", false, false},
      {"length beyond the buffer", "83000020 00036d73 67000000", false, false},
      {"length below the header", "83000002 00000000", false, false},
      {"table children are not checked", "8200000c 00017400 ffffffff", true, true},
      {"INT16 exact", "8600000a 00017800 12340000", true, true},
      {"INT64 short", "8400000c 00017800 01020304", true, false},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    size_t len;
    // words holds the storage that attr points into and has to outlive it.
    auto words = bytes_of(c.hex, &len);
    auto *attr = reinterpret_cast<struct blob_attr *>(words.data());
    EXPECT_EQ(blobmsg_check_attr_len(attr, c.name, len), c.ok);
  }
  // A null attribute fails before the claimed 100 bytes matter.
  EXPECT_FALSE(blobmsg_check_attr_len(nullptr, false, 100));
}

// blobmsg_check_array returns the number of children, or -1 if one is invalid or of another type;
// blobmsg_check_attr_list gives the same verdict as a bool. UNSPEC asks for children of any type.
TEST(BlobmsgCheck, Lists) {
  struct blob_buf b = {};
  blob_buf_init(&b, 0);
  void *t = blobmsg_open_table(&b, "t");
  blobmsg_add_u32(&b, "a", 1);
  blobmsg_add_u32(&b, "b", 2);
  blobmsg_close_table(&b, t);
  void *l = blobmsg_open_array(&b, "l");
  blobmsg_add_u32(&b, nullptr, 1);
  blobmsg_add_string(&b, nullptr, "s");
  blobmsg_close_array(&b, l);
  blobmsg_add_u32(&b, "x", 1);

  struct blob_attr *tb[3];
  const struct blobmsg_policy p[3] = {{"t", BLOBMSG_TYPE_TABLE}, {"l", BLOBMSG_TYPE_ARRAY}, {"x", BLOBMSG_TYPE_INT32}};
  ASSERT_EQ(blobmsg_parse(p, 3, tb, blob_data(b.head), blob_len(b.head)), 0);
  EXPECT_EQ(blobmsg_check_array(tb[0], BLOBMSG_TYPE_INT32), 2);
  EXPECT_TRUE(blobmsg_check_attr_list(tb[0], BLOBMSG_TYPE_INT32));
  EXPECT_EQ(blobmsg_check_array(tb[1], BLOBMSG_TYPE_UNSPEC), 2);
  // The array holds an integer and a string, so no single type fits both.
  EXPECT_EQ(blobmsg_check_array(tb[1], BLOBMSG_TYPE_INT32), -1);
  EXPECT_FALSE(blobmsg_check_attr_list(tb[1], BLOBMSG_TYPE_STRING));
  EXPECT_EQ(blobmsg_check_array(tb[2], BLOBMSG_TYPE_UNSPEC), -1);  // not a container

  // Table children need names; array elements do not.
  struct blob_buf u = {};
  blob_buf_init(&u, 0);
  void *bad = blobmsg_open_table(&u, "t");
  // The value is a valid INT32; the missing name alone makes the table fail.
  blobmsg_add_u32(&u, nullptr, 1);
  blobmsg_close_table(&u, bad);
  EXPECT_EQ(blobmsg_check_array(static_cast<struct blob_attr *>(blob_data(u.head)), BLOBMSG_TYPE_UNSPEC), -1);
  blob_buf_free(&u);
  blob_buf_free(&b);
}

// The type is checked before the children, so -1 comes back even where there is nothing to
// compare. An allowed type on the same empty table counts 0.
TEST(BlobmsgCheck, ListTypeBeyondTheLastIsRefused) {
  // Even an empty container has no child of a type that does not exist.
  struct Case {
    const char *what;
    const char *hex;
    int type;
    int count;
  } cases[] = {
      {"empty table, type 9", "82000008 00000000", 9, -1},
      {"empty table, type 10", "82000008 00000000", 10, -1},
      {"empty table, type 127", "82000008 00000000", 127, -1},
      {"empty table, CAST_INT64", "82000008 00000000", BLOBMSG_CAST_INT64, -1},
      {"empty table, DOUBLE", "82000008 00000000", BLOBMSG_TYPE_DOUBLE, 0},
      {"empty table, any type", "82000008 00000000", BLOBMSG_TYPE_UNSPEC, 0},
      {"empty array, type 9", "81000008 00000000", 9, -1},
      {"array of an INT32, CAST_INT64", "81000014 00000000 8500000c 00000000 00000001", BLOBMSG_CAST_INT64, -1},
      {"array of an INT32, INT32", "81000014 00000000 8500000c 00000000 00000001", BLOBMSG_TYPE_INT32, 1},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    size_t len;
    auto words = bytes_of(c.hex, &len);
    auto *attr = reinterpret_cast<struct blob_attr *>(words.data());
    EXPECT_EQ(blobmsg_check_array(attr, c.type), c.count);
    // The _len variants also take the number of bytes available, here the whole input, so both
    // forms must agree.
    EXPECT_EQ(blobmsg_check_array_len(attr, c.type, len), c.count);
    // An empty list is valid: a count of 0 gives true and only -1 gives false.
    EXPECT_EQ(blobmsg_check_attr_list(attr, c.type), c.count >= 0);
    EXPECT_EQ(blobmsg_check_attr_list_len(attr, c.type, len), c.count >= 0);
  }
}

TEST(BlobmsgGetters, NullAttributeHasNoValue) {
  struct blob_attr *none = nullptr;
  EXPECT_EQ(blobmsg_data(none), nullptr);
  EXPECT_EQ(blobmsg_data_len(none), 0u);
  EXPECT_EQ(blobmsg_len(none), 0u);
  EXPECT_EQ(blobmsg_get_string(none), nullptr);

  // So an optional field can be walked and parsed without a check first.
  struct blob_attr *pos;
  // The underscore loop leaves setting rem to the caller. A length of 0 ends it before the null
  // data pointer is read.
  size_t rem = blobmsg_data_len(none);
  int n = 0;
  __blobmsg_for_each_attr(pos, none, rem) n++;
  // This form works out rem from the attribute itself.
  blobmsg_for_each_attr(pos, none, rem) n++;
  EXPECT_EQ(n, 0);
  struct blob_attr *tb[P_MAX];
  std::memset(tb, 0x5a, sizeof(tb));
  // A missing field parses like an empty message, with its error and cleared slots; the array
  // variant below returns 0 instead.
  EXPECT_EQ(blobmsg_parse_attr(policy, P_MAX, tb, none), -EINVAL);
  for (auto *slot : tb) EXPECT_EQ(slot, nullptr);
  std::memset(tb, 0x5a, sizeof(tb));
  EXPECT_EQ(blobmsg_parse_array_attr(policy, P_MAX, tb, none), 0);
  for (auto *slot : tb) EXPECT_EQ(slot, nullptr);
}

TEST(BlobmsgWalk, ChildrenOfAContainerAttribute) {
  // One buffer: t{n:1, msg:"x"}, l[1, "s", 2], e{}.
  struct blob_buf b = {};
  blob_buf_init(&b, 0);
  void *t = blobmsg_open_table(&b, "t");
  blobmsg_add_u32(&b, "n", 1);
  blobmsg_add_string(&b, "msg", "x");
  blobmsg_close_table(&b, t);
  void *l = blobmsg_open_array(&b, "l");
  blobmsg_add_u32(&b, nullptr, 1);
  blobmsg_add_string(&b, nullptr, "s");
  blobmsg_add_u32(&b, nullptr, 2);
  blobmsg_close_array(&b, l);
  blobmsg_close_table(&b, blobmsg_open_table(&b, "e"));
  std::vector<struct blob_attr *> top;
  struct blob_attr *pos;
  size_t rem;
  // Pointers are collected once the message is complete, because an addition can grow the buffer
  // and move it.
  blob_for_each_attr(pos, b.head, rem) top.push_back(pos);
  ASSERT_EQ(top.size(), 3u);

  struct Case {
    const char *what;
    struct blob_attr *attr;
    // The table's value is 28 bytes: 12 for "n" and 16 for "msg" with padding. Taking off 4 leaves
    // 24, so after the first field 12 remain, less than the second one needs, and one child is
    // visited. The last row leaves 3 bytes, less than a header.
    size_t shorten;  // bytes taken off blobmsg_data_len
    int visited;
  } cases[] = {
      {"table of two fields", top[0], 0, 2},
      {"array of three elements", top[1], 0, 3},
      {"empty table", top[2], 0, 0},
      {"rem covering the first field only", top[0], 4, 1},
      {"rem below one header", top[0], blobmsg_data_len(top[0]) - 3, 0},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    int n = 0, m = 0;
    rem = blobmsg_data_len(c.attr) - c.shorten;
    __blobmsg_for_each_attr(pos, c.attr, rem) {
      // Inside the body rem still includes the current child, so it is the right bound for
      // checking it.
      EXPECT_TRUE(blobmsg_check_attr_len(pos, false, rem));
      n++;
    }
    EXPECT_EQ(n, c.visited);
    // The plain loop covers the full value, so its count is comparable only when nothing was taken
    // off.
    if (!c.shorten) {
      blobmsg_for_each_attr(pos, c.attr, rem) m++;
      EXPECT_EQ(m, n);
    }
  }

  // Parsing the value of a container attribute.
  struct blob_attr *tb[P_MAX];
  // The payload is the table's value, so P_N now finds the nested "n" that a parse of the whole
  // message would not reach.
  EXPECT_EQ(blobmsg_parse_attr(policy, P_MAX, tb, top[0]), 0);
  ASSERT_NE(tb[P_N], nullptr);
  EXPECT_EQ(blobmsg_get_u32(tb[P_N]), 1u);
  ASSERT_NE(tb[P_MSG], nullptr);
  EXPECT_STREQ(blobmsg_get_string(tb[P_MSG]), "x");
  EXPECT_EQ(blobmsg_parse_attr(policy, P_MAX, tb, top[2]), -EINVAL);  // no fields
  const struct blobmsg_policy pos_policy[2] = {{nullptr, BLOBMSG_TYPE_STRING}, {nullptr, BLOBMSG_TYPE_INT32}};
  struct blob_attr *atb[2];
  // The elements are 1, "s", 2: the leading integer is passed over while the first slot waits for
  // a string, and 2 fills the second.
  EXPECT_EQ(blobmsg_parse_array_attr(pos_policy, 2, atb, top[1]), 0);
  ASSERT_NE(atb[0], nullptr);
  EXPECT_STREQ(blobmsg_get_string(atb[0]), "s");
  ASSERT_NE(atb[1], nullptr);
  EXPECT_EQ(blobmsg_get_u32(atb[1]), 2u);
  blob_buf_free(&b);
}

TEST(BlobmsgStringBuffer, PrintfAndInPlaceText) {
  struct blob_buf b = {};
  blob_buf_init(&b, 0);
  EXPECT_EQ(blobmsg_printf(&b, "p", "%s-%d", "x", 42), 4);
  // Reserves room for 64 characters, but the finished attribute keeps only what the text uses:
  // 8300000b is 11 = 4 + 4 + 3 bytes.
  char *s = static_cast<char *>(blobmsg_alloc_string_buffer(&b, "s", 64));
  ASSERT_NE(s, nullptr);
  std::strcpy(s, "ab");
  blobmsg_add_string_buffer(&b);
  blobmsg_add_u8(&b, "after", 1);
  // The total 0x30 is 48 = 4 + 16 + 12 + 16, the three attributes counted with their padding,
  // which has to be zero for the text to match.
  EXPECT_EQ(hex_of(b),
            "00000030 8300000d 00017000 782d3432 00000000 8300000b 00017300 61620000 "
            "8700000d 00056166 74657200 01000000");
  blob_buf_free(&b);
}

TEST(BlobmsgStringBuffer, FixesTheExpectedLayout) {
  // The layout printf must produce: the same as add_string.
  struct blob_buf a = {}, b = {};
  blob_buf_init(&a, 0);
  blob_buf_init(&b, 0);
  blobmsg_printf(&a, "name", "v=%u", 17u);
  blobmsg_add_string(&b, "name", "v=17");
  // Comparing the whole buffers covers lengths, the NUL and the padding, not just the visible
  // text.
  EXPECT_EQ(hex_of(a), hex_of(b));
  blob_buf_free(&a);
  blob_buf_free(&b);
}

TEST(BlobmsgRobustness, RandomAndMutatedInputStayInBounds) {
  // Valid message to mutate.
  struct blob_buf b = {};
  blob_buf_init(&b, 0);
  blobmsg_add_string(&b, "msg", "hello");
  void *t = blobmsg_open_table(&b, "t");
  blobmsg_add_u32(&b, "n", 7);
  void *l = blobmsg_open_array(&b, "l");
  blobmsg_add_double(&b, nullptr, 2.5);
  blobmsg_close_array(&b, l);
  blobmsg_close_table(&b, t);
  blobmsg_add_u64(&b, "big", 1);
  auto *start = static_cast<uint8_t *>(blob_data(b.head));
  // The payload is copied without the outer header, as blobmsg_parse expects the children only,
  // and before the buffer is freed.
  std::vector<uint8_t> valid(start, start + blob_len(b.head));
  blob_buf_free(&b);

  // A fixed seed repeats the same inputs on each run, so a failing round can be reproduced.
  std::mt19937 rng(1234);
  for (int round = 0; round < 20000; round++) {
    std::vector<uint8_t> bytes;
    // Odd rounds damage the valid message, even rounds use random bytes.
    if (round % 2) {
      bytes = valid;
      int flips = 1 + static_cast<int>(rng() % 4);
      // Overwrites one to four positions; the same position may come up twice, and a byte may
      // receive the value it already had.
      for (int i = 0; i < flips; i++) bytes[rng() % bytes.size()] = static_cast<uint8_t>(rng());
      // Cuts the message at a random length; the + 1 lets the full length occur as well as 0.
      bytes.resize(rng() % (bytes.size() + 1));
    } else {
      bytes.resize(rng() % 64);
      // Three bytes in four are below 16, which makes small ids and lengths more frequent than
      // uniform bytes would.
      for (auto &byte : bytes) byte = static_cast<uint8_t>(rng() % 4 ? rng() % 16 : rng());
    }
    // Exact-size copy for the sanitizer.
    std::vector<uint8_t> exact(bytes);
    struct blob_attr *tb[P_MAX];
    // tb is left uninitialised on purpose of the contract: blobmsg_parse has to write every slot,
    // even when it fails, or the loop below would read garbage.
    int ret = blobmsg_parse(policy, P_MAX, tb, exact.data(), static_cast<unsigned int>(exact.size()));
    // An empty input counts as -EINVAL, which is why three results are allowed.
    ASSERT_TRUE(ret == 0 || ret == -1 || ret == -EINVAL);
    for (auto *slot : tb) {
      if (!slot) continue;
      auto *p = reinterpret_cast<uint8_t *>(slot);
      ASSERT_GE(p, exact.data());
      // The padded length is checked too, because stepping to the next attribute moves by that
      // amount and not by the raw length.
      ASSERT_LE(p + blob_pad_len(slot), exact.data() + exact.size());
      ASSERT_LE(p + blob_raw_len(slot), exact.data() + exact.size());
      // A filled slot is valid: its lists can be checked safely.
      blobmsg_check_array(slot, BLOBMSG_TYPE_UNSPEC);
    }
  }
}

}  // namespace
