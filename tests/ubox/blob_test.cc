// blob and blobmsg encoding: byte-exact layouts, buffer growth, bounded walks.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

// The libubox headers have no extern "C" of their own.
extern "C" {
#include <libubox/blobmsg.h>
}

#include "blob_bytes.h"

namespace {

// Owns one initialised buffer for the length of a test, so a failed ASSERT that returns early
// still frees the memory.
struct Buf {
  // Zeroed before init: blob_buf_init keeps a block the struct already holds, so stray pointer or
  // size values would be taken for a real one.
  struct blob_buf b = {};
  // EXPECT rather than ASSERT, because gtest's fatal checks return from the enclosing function and
  // cannot be used in a constructor.
  explicit Buf(int id = 0) { EXPECT_EQ(blob_buf_init(&b, id), 0); }
  ~Buf() { blob_buf_free(&b); }
};

// `add` appends to a buffer already initialised with id 0, and `bytes` is the dump of the whole
// buffer, outer header included. For u32: 00000010 is the outer length 16; 8500000c is the name
// flag 0x80 with type 5 and length 12; 00016100 is the name length 1, 'a' and its NUL; then comes
// the value. So 12 = 4 + 4 + 4, and the outer 16 = 4 + 12.
struct EncodingCase {
  const char *what;
  std::function<void(struct blob_buf *)> add;
  const char *bytes;
};

// Dumps observed from the reference library: container header, then the attribute.
const EncodingCase encoding_cases[] = {
    {"string", [](blob_buf *b) { blobmsg_add_string(b, "msg", "hello"); },
     "00000018 83000012 00036d73 67000000 68656c6c 6f000000"},
    {"u32", [](blob_buf *b) { blobmsg_add_u32(b, "a", 7); }, "00000010 8500000c 00016100 00000007"},
    {"u8 bool", [](blob_buf *b) { blobmsg_add_u8(b, "bool", 1); }, "00000014 8700000d 0004626f 6f6c0000 01000000"},
    {"u16", [](blob_buf *b) { blobmsg_add_u16(b, "x", 0x1234); }, "00000010 8600000a 00017800 12340000"},
    {"u64 high word first", [](blob_buf *b) { blobmsg_add_u64(b, "x", 0x0102030405060708ull); },
     "00000014 84000010 00017800 01020304 05060708"},
    {"double", [](blob_buf *b) { blobmsg_add_double(b, "x", 1.0); }, "00000014 88000010 00017800 3ff00000 00000000"},
    {"empty name and string", [](blob_buf *b) { blobmsg_add_string(b, "", ""); },
     "00000010 83000009 00000000 00000000"},
    {"NULL name is the empty name", [](blob_buf *b) { blobmsg_add_string(b, nullptr, ""); },
     "00000010 83000009 00000000 00000000"},
    {"unspec without value", [](blob_buf *b) { blobmsg_add_field(b, BLOBMSG_TYPE_UNSPEC, "n", nullptr, 0); },
     "0000000c 80000008 00016e00"},
    {"table",
     [](blob_buf *b) {
       // The value from open has to go back to the matching close, which settles the table's
       // length: 0x14 = 4 header + 4 name + 12 for the child.
       void *t = blobmsg_open_table(b, "t");
       blobmsg_add_u32(b, "x", 1);
       blobmsg_close_table(b, t);
     },
     "00000018 82000014 00017400 8500000c 00017800 00000001"},
    {"array elements have empty names",
     [](blob_buf *b) {
       // A null name still costs four bytes, a zero name length and its padding. The u32 takes 12
       // bytes and the string has raw length 10, padded to 12, so the array is 4 + 4 + 12 + 12 =
       // 0x20.
       void *l = blobmsg_open_array(b, "l");
       blobmsg_add_u32(b, nullptr, 1);
       blobmsg_add_string(b, nullptr, "s");
       blobmsg_close_array(b, l);
     },
     "00000024 81000020 00016c00 8500000c 00000000 00000001 8300000a 00000000 73000000"},
    {"empty table", [](blob_buf *b) { blobmsg_close_table(b, blobmsg_open_table(b, "e")); },
     "0000000c 82000008 00016500"},
    {"container counts the last child's padding",
     [](blob_buf *b) {
       // Raw lengths run 9, 10, 11, 12, 13 and pad to 12, 12, 12, 12, 16. The outer length is 4 +
       // 64 = 0x44, so the three pad bytes after the last string are counted although that child's
       // own length field says 13.
       for (const char *s : {"", "a", "ab", "abc", "abcd"}) blobmsg_add_string(b, nullptr, s);
     },
     "00000044 83000009 00000000 00000000 8300000a 00000000 61000000 8300000b 00000000 "
     "61620000 8300000c 00000000 61626300 8300000d 00000000 61626364 00000000"},
    {"nested tables close in order",
     [](blob_buf *b) {
       // The inner table must be closed before "c" is added, or "c" would not belong to "o" alone.
       // Sizes build from the inside: i = 4 + 4 + 12 = 0x14, then o = 4 + 4 + 20 + 12 = 0x28.
       void *o = blobmsg_open_table(b, "o");
       void *i = blobmsg_open_table(b, "i");
       blobmsg_add_u8(b, "b", 0);
       blobmsg_close_table(b, i);
       blobmsg_add_u8(b, "c", 1);
       blobmsg_close_table(b, o);
     },
     "0000002c 82000028 00016f00 82000014 00016900 87000009 00016200 00000000 "
     "87000009 00016300 01000000"},
    {"name of 2 to 5 bytes takes an 8-byte header", [](blob_buf *b) { blobmsg_add_u8(b, "abcde", 9); },
     "00000014 8700000d 00056162 63646500 09000000"},
    {"plain blob attributes",
     [](blob_buf *b) {
       // Plain blob attributes have no 0x80 flag and no name header, so the payload follows the
       // 4-byte header at once. "echo" with its NUL gives raw length 9, padded to 12, and the
       // outer length is 4 + 8 + 12 = 0x18.
       blob_put_u32(b, 3, 0xa8fbddab);
       blob_put_string(b, 4, "echo");
     },
     "00000018 03000008 a8fbddab 04000009 6563686f 00000000"},
    {"plain nesting",
     [](blob_buf *b) {
       // The nest counts its child with padding: 4 + 8 = 0x0c, where the child's own raw length is
       // 5.
       void *c = blob_nest_start(b, 7);
       blob_put_u8(b, 9, 1);
       blob_nest_end(b, c);
     },
     "00000010 0700000c 09000005 01000000"},
};

// Each case gets a new buffer, so a wrong dump comes from that case's own calls and not from
// leftovers of an earlier one.
TEST(BlobEncoding, MatchesReferenceBytes) {
  for (const auto &c : encoding_cases) {
    SCOPED_TRACE(c.what);
    Buf buf;
    c.add(&buf.b);
    EXPECT_EQ(hex_of(buf.b), c.bytes);
  }
}

TEST(BlobEncoding, ReusedBufferGivesTheSameBytes) {
  // Re-init keeps old bytes in the buffer; padding and name headers must
  // not pick them up.
  Buf buf;
  // Fills the whole allocated block, not just the used part, so that any byte the encoder skips
  // shows up as ff in the dump.
  std::memset(buf.b.buf, 0xff, static_cast<size_t>(buf.b.buflen));
  for (const auto &c : encoding_cases) {
    SCOPED_TRACE(c.what);
    // Has to follow the memset, which also wiped out the outer header; init writes that header
    // again.
    ASSERT_EQ(blob_buf_init(&buf.b, 0), 0);
    c.add(&buf.b);
    EXPECT_EQ(hex_of(buf.b), c.bytes);
    // Dirties the block again for the next case, which would otherwise find zeros wherever this
    // one wrote padding. buflen is read anew because a case may have grown the block.
    std::memset(buf.b.buf, 0xff, static_cast<size_t>(buf.b.buflen));
  }
}

// Uses a bare blob_buf instead of Buf because the fields are inspected after blob_buf_free.
TEST(BlobBuf, GrowsInBlocksAndReusesMemory) {
  struct blob_buf b = {};
  ASSERT_EQ(blob_buf_init(&b, 0), 0);
  // The empty outer header needs only 4 bytes, yet a full block is allocated.
  EXPECT_EQ(b.buflen, 256);
  EXPECT_EQ(blob_raw_len(b.head), 4u);

  std::string big(300, 'x');
  ASSERT_EQ(blobmsg_add_string(&b, "s", big.c_str()), 0);
  // The string attribute is 4 + 4 + 301 = 309 bytes, padded to 312, which makes 316 with the outer
  // header. That is 60 more than 256, so one block is added.
  EXPECT_EQ(b.buflen, 512);
  // Growth zero-fills the new block.
  const char *end = static_cast<const char *>(b.buf) + blob_pad_len(b.head);
  // Covers the unused tail, here bytes 316 to 511.
  for (const char *p = end; p < static_cast<const char *>(b.buf) + b.buflen; p++) ASSERT_EQ(*p, 0);

  // Remembered to show that a second init keeps both address and size, and resets only the header:
  // new id, length back to 4.
  void *memory = b.buf;
  ASSERT_EQ(blob_buf_init(&b, 2), 0);
  EXPECT_EQ(b.buf, memory);
  EXPECT_EQ(b.buflen, 512);
  EXPECT_EQ(static_cast<void *>(b.head), memory);
  EXPECT_EQ(blob_id(b.head), 2u);
  EXPECT_EQ(blob_raw_len(b.head), 4u);

  blob_buf_free(&b);
  EXPECT_EQ(b.buf, nullptr);
  EXPECT_EQ(b.head, nullptr);
  EXPECT_EQ(b.buflen, 0);
}

TEST(BlobBuf, StepIsWholeBlocksOfWhatIsMissing) {
  // A shortfall of n bytes grows by ((n / 256) + 1) * 256.
  struct blob_buf b = {};
  ASSERT_EQ(blob_buf_init(&b, 0), 0);
  std::string s(1000, 'y');
  // Needs 4 + 4 + 4 + 1001 (+3 pad) = 1016 bytes: 760 missing -> +768.
  ASSERT_EQ(blobmsg_add_string(&b, "", s.c_str()), 0);
  // 760 / 256 is 2, so three blocks are added. By the same formula a shortfall of exactly 256 adds
  // two blocks, not one.
  EXPECT_EQ(b.buflen, 256 + 768);
  blob_buf_free(&b);
}

TEST(BlobBuf, RefusesToGrowPast16MiB) {
  struct blob_buf b = {};
  ASSERT_EQ(blob_buf_init(&b, 0), 0);
  // One value serves both large calls. At full size the blob header and name push the attribute
  // past what the length field can hold.
  std::vector<char> value(BLOB_ATTR_LEN_MASK - 4, 'z');
  EXPECT_EQ(blobmsg_add_field(&b, BLOBMSG_TYPE_UNSPEC, "v", value.data(), static_cast<unsigned int>(value.size())), -1);
  // A refused append must leave the outer length as it was, with no half-written child counted.
  EXPECT_EQ(blob_raw_len(b.head), 4u);

  // Just under the limit works, the next byte does not fit.
  size_t room = BLOB_ATTR_LEN_MASK - 4 - 4 - 8;
  // Rounded down to a multiple of 4 so that padding cannot push the total over the limit. With the
  // mask at 0xffffff, room is 16777196 and the buffer ends at 16777208.
  room &= ~size_t{3};
  ASSERT_EQ(blobmsg_add_field(&b, BLOBMSG_TYPE_UNSPEC, "v", value.data(), static_cast<unsigned int>(room)), 0);
  EXPECT_LE(blob_pad_len(b.head), size_t{BLOB_ATTR_LEN_MASK});
  size_t before = blob_raw_len(b.head);
  // Needs 12 more bytes, and only 7 remain below the limit.
  EXPECT_EQ(blobmsg_add_u32(&b, "x", 1), -1);
  EXPECT_EQ(blob_raw_len(b.head), before);
  blob_buf_free(&b);
}

// Adding 5000 bytes forces the block to grow and perhaps move while the table is open, so the
// cookie must still lead close to the right header afterwards.
TEST(BlobBuf, NestCookieSurvivesGrowth) {
  Buf buf;
  void *t = blobmsg_open_table(&buf.b, "t");
  ASSERT_NE(t, nullptr);
  std::string big(5000, 'q');
  blobmsg_add_string(&buf.b, "s", big.c_str());
  blobmsg_close_table(&buf.b, t);
  // Fetched only after the last append; a pointer taken earlier could refer to the block before it
  // moved.
  struct blob_attr *table = static_cast<struct blob_attr *>(blob_data(buf.b.head));
  EXPECT_EQ(blob_raw_len(buf.b.head), 4 + blob_pad_len(table));
  // The return value is the number of elements, so the string is found inside the table and has
  // the right type.
  EXPECT_EQ(blobmsg_check_array(table, BLOBMSG_TYPE_STRING), 1);
}

TEST(BlobPut, NullDataOnlyReservesTheBytes) {
  // The caller fills the reserved payload later; it starts zeroed even in
  // a reused buffer.
  struct Case {
    int id;
    unsigned int len;
    // Null where a dump would be too long to write out; those cases rely on the length and zero
    // checks below.
    const char *bytes;
  } cases[] = {
      {2, 0, "00000008 02000004"},
      {2, 1, "0000000c 02000005 00000000"},
      {3, 5, "00000010 03000009 00000000 00000000"},
      {7, 8, "00000010 0700000c 00000000 00000000"},
      {1, 300, nullptr},  // past the first 256-byte block
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(testing::Message() << "len " << c.len);
    Buf buf;
    // Makes the block dirty before the real init, so zeros in the payload can only come from
    // blob_put.
    std::memset(buf.b.buf, 0xff, static_cast<size_t>(buf.b.buflen));
    ASSERT_EQ(blob_buf_init(&buf.b, 0), 0);
    struct blob_attr *attr = blob_put(&buf.b, c.id, nullptr, c.len);
    ASSERT_NE(attr, nullptr);
    EXPECT_EQ(blob_id(attr), static_cast<unsigned int>(c.id));
    // blob_len leaves out the padding while the outer length includes it: a payload of 5 gives raw
    // length 9, padded to 12, and an outer length of 16.
    EXPECT_EQ(blob_len(attr), c.len);
    EXPECT_EQ(blob_raw_len(buf.b.head), 4 + blob_pad_len(attr));
    if (c.bytes) {
      EXPECT_EQ(hex_of(buf.b), c.bytes);
    }
    const auto *payload = static_cast<const uint8_t *>(blob_data(attr));
    // Also covers the 300-byte case, whose payload lies partly in memory added by growth.
    EXPECT_EQ(std::vector<uint8_t>(payload, payload + c.len), std::vector<uint8_t>(c.len, 0));
    // What a caller does next: fill the payload in place (in bounds
    // for the sanitizer).
    std::memset(blob_data(attr), 'a', c.len);
    // The end is compared with the buffer's current address and size, since blob_put may have
    // replaced the block.
    EXPECT_LE(static_cast<char *>(blob_data(attr)) + c.len, static_cast<char *>(buf.b.buf) + buf.b.buflen);
  }

  // blobmsg_add_field without data reserves the value the same way.
  Buf buf;
  ASSERT_EQ(blobmsg_add_field(&buf.b, BLOBMSG_TYPE_INT32, "n", nullptr, 4), 0);
  EXPECT_EQ(hex_of(buf.b), "00000010 8500000c 00016e00 00000000");
}

TEST(BlobGetters, ReadBigEndianValues) {
  Buf buf;
  // Each returned pointer is read before the next put, because a put that grows the block may move
  // it and leave older pointers stale.
  struct blob_attr *a8 = blob_put_u8(&buf.b, 1, 0xfe);
  EXPECT_EQ(blob_get_u8(a8), 0xfe);
  // The same bits read as signed: 0xfe is 254 unsigned and -2 as an int8.
  EXPECT_EQ(blob_get_int8(a8), -2);
  struct blob_attr *a16 = blob_put_u16(&buf.b, 1, 0xfffe);
  EXPECT_EQ(blob_get_int16(a16), -2);
  struct blob_attr *a32 = blob_put_u32(&buf.b, 1, 0x80000001u);
  EXPECT_EQ(blob_get_u32(a32), 0x80000001u);
  // u64 lands on a 4-byte (not 8-byte) boundary: the getter must cope.
  struct blob_attr *a64 = blob_put_u64(&buf.b, 1, 0x0102030405060708ull);
  EXPECT_EQ(blob_get_u64(a64), 0x0102030405060708ull);
  EXPECT_EQ(blob_get_int64(a64), 0x0102030405060708ll);
  struct blob_attr *s = blob_put_string(&buf.b, 2, "txt");
  EXPECT_STREQ(blob_get_string(s), "txt");
  // The length counts the terminating NUL: three letters plus one.
  EXPECT_EQ(blob_len(s), 4u);
}

// Integers need their exact size, while DOUBLE has a minimum, as 12 bytes pass and 7 do not. A
// string must be non-empty and end in NUL: "ab" with length 3 includes the literal's own NUL, with
// length 2 it ends at 'b'.
TEST(BlobCheckType, Table) {
  struct Case {
    int type;
    const char *bytes;
    // Given apart from the bytes because strlen could not tell whether the final NUL is part of
    // the payload.
    size_t len;
    bool ok;
  } cases[] = {
      {BLOB_ATTR_INT8, "\x01", 1, true},
      {BLOB_ATTR_INT8, "\x01\x02", 2, false},
      {BLOB_ATTR_INT16, "\x01\x02", 2, true},
      {BLOB_ATTR_INT16, "\x01", 1, false},
      {BLOB_ATTR_INT32, "abcd", 4, true},
      {BLOB_ATTR_INT32, "abcdefgh", 8, false},
      {BLOB_ATTR_INT64, "abcdefgh", 8, true},
      {BLOB_ATTR_INT64, "abcd", 4, false},
      {BLOB_ATTR_STRING, "ab", 3, true},
      {BLOB_ATTR_STRING, "ab", 2, false},
      {BLOB_ATTR_STRING, "", 0, false},
      {BLOB_ATTR_DOUBLE, "abcdefghijk", 12, true},
      {BLOB_ATTR_DOUBLE, "abcdefg", 7, false},
      {BLOB_ATTR_BINARY, "", 0, true},
      {BLOB_ATTR_NESTED, "x", 1, true},
      {BLOB_ATTR_UNSPEC, "", 0, true},
      // Ids past DOUBLE are no types: nothing suits them (the payload of `00000004`).
      {BLOB_ATTR_LAST, "", 0, false},
      {BLOB_ATTR_LAST, "abcd", 4, false},
      {10, "abcdefgh", 8, false},
      {127, "x", 1, false},
      {-1, "", 0, false},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(testing::Message() << "type " << c.type << " len " << c.len);
    EXPECT_EQ(blob_check_type(c.bytes, static_cast<unsigned int>(c.len), c.type), c.ok);
  }
}

// Walks `hex` (a bare list of children) and records the visited offsets.
std::vector<size_t> walk(const std::string &hex) {
  size_t len;
  auto words = bytes_of(hex, &len);
  // An exact-size heap copy, so that the sanitizer sees any overread.
  std::vector<uint8_t> exact(reinterpret_cast<uint8_t *>(words.data()),
                             reinterpret_cast<uint8_t *>(words.data()) + len);
  std::vector<size_t> offsets;
  struct blob_attr *pos;
  // The walk macro counts rem down as it goes, so len stays untouched for the bounds check.
  size_t rem = len;
  __blob_for_each_attr(pos, exact.data(), rem) {
    size_t offset = static_cast<size_t>(reinterpret_cast<uint8_t *>(pos) - exact.data());
    // A visited child must fit with its padding, not just with its raw length.
    EXPECT_LE(offset + blob_pad_len(pos), len);
    offsets.push_back(offset);
  }
  return offsets;
}

// The walk ends at the first child that does not fit and does not search for a later good one. In
// the padded case 5 bytes are left and the child's raw length is 5, but it pads to 8, so only
// offset 0 is recorded. A zero length also ends the walk, since it could not move forward.
TEST(BlobWalk, StopsAtLyingLengths) {
  struct Case {
    const char *what;
    const char *children;
    // Byte offsets of the child headers, counted from the start of the list.
    std::vector<size_t> visited;
  } cases[] = {
      {"well formed", "01000005 aa000000 02000004", {0, 8}},
      {"child longer than the rest", "01000005 aa000000 02000010 00000000", {0}},
      {"padded length beyond the end", "01000005 aa000000 02000005 bb", {0}},
      // Raw 3 pads to 4: walked, but its payload length is 0.
      {"length 1 to 3", "01000005 aa000000 02000003 00000000", {0, 8}},
      {"zero length", "00000000 01000004", {}},
      {"fewer than 4 bytes left", "01000004 0000", {0}},
      {"huge length", "7fffffff 00000000", {}},
      {"empty", "", {}},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(walk(c.children), c.visited);
  }
}

TEST(BlobWalk, HeaderShorterThanItselfHasNoPayload) {
  size_t len;
  auto words = bytes_of("02000003", &len);
  auto *attr = reinterpret_cast<struct blob_attr *>(words.data());
  // Must come out as 0: plain subtraction of the 4-byte header from 3 would wrap to a huge
  // unsigned length.
  EXPECT_EQ(blob_len(attr), 0u);
  EXPECT_EQ(blob_raw_len(attr), 3u);
  EXPECT_EQ(blob_pad_len(attr), 4u);
  struct blob_attr *pos;
  size_t rem;
  int n = 0;
  blob_for_each_attr(pos, attr, rem) n++;
  EXPECT_EQ(n, 0);
}

TEST(BlobWalk, BoundedVariantVisitsNothingOfALongerAttribute) {
  // An attribute whose length field claims more than the room it has is
  // not trusted at all, not even for the children that would fit.
  struct Case {
    const char *what;
    const char *hex;
    // The room passed to the walk, which may be smaller than the dump, as with 15 of its 16 bytes.
    size_t attr_len;
    int visited;
  } cases[] = {
      {"room for the whole attribute", "00000010 01000005 aa000000 01000004", 16, 2},
      {"more room than the attribute", "00000010 01000005 aa000000 01000004 ffffffff", 20, 2},
      {"one byte short", "00000010 01000005 aa000000 01000004", 15, 0},
      {"claims 64, has 16", "00000040 01000005 aa000000 01000008", 16, 0},
      {"room below a header", "00000010 01000005 aa000000 01000004", 3, 0},
      {"exact room, padded child", "0000000c 01000005 aa000000", 12, 1},
      {"padded child, one byte short", "0000000c 01000005 aa000000", 11, 0},
      {"length field below the header", "00000002 01000004", 8, 0},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    size_t len;
    auto words = bytes_of(c.hex, &len);
    std::vector<uint8_t> exact(reinterpret_cast<uint8_t *>(words.data()),
                               reinterpret_cast<uint8_t *>(words.data()) + len);
    auto *attr = reinterpret_cast<struct blob_attr *>(exact.data());
    // Guards the table itself: a case claiming more room than its dump has would let the walk read
    // past the exact copy.
    ASSERT_LE(c.attr_len, len);
    struct blob_attr *pos;
    size_t rem;
    int n = 0;
    blob_for_each_attr_len(pos, attr, c.attr_len, rem) n++;
    EXPECT_EQ(n, c.visited);
  }
  // A null attribute is an empty list for both macros, even when the bounded one is told there are
  // 16 bytes of room.
  struct blob_attr *pos, *null_attr = nullptr;
  size_t rem;
  int n = 0;
  blob_for_each_attr(pos, null_attr, rem) n++;
  blob_for_each_attr_len(pos, null_attr, 16, rem) n++;
  EXPECT_EQ(n, 0);
}

TEST(BlobParse, LastDuplicateWinsAndTypesAreChecked) {
  Buf buf;
  blob_put_u32(&buf.b, 1, 10);
  blob_put_string(&buf.b, 2, "first");
  blob_put_u32(&buf.b, 1, 20);
  blob_put_u8(&buf.b, 3, 1);     // wrong size for INT32: ignored
  blob_put_u32(&buf.b, 9, 1);    // id >= max: ignored
  blob_put(&buf.b, 2, "ab", 2);  // string without NUL: ignored

  // Indexed by attribute id. Zero for both length limits means no limit, so only the type check
  // filters here.
  static const struct blob_attr_info info[5] = {
      {BLOB_ATTR_UNSPEC, 0, 0, nullptr}, {BLOB_ATTR_INT32, 0, 0, nullptr},  {BLOB_ATTR_STRING, 0, 0, nullptr},
      {BLOB_ATTR_INT32, 0, 0, nullptr},  {BLOB_ATTR_UNSPEC, 0, 0, nullptr},
  };
  struct blob_attr *tb[5];
  // Filled with junk so that the null checks below prove blob_parse clears unused slots itself.
  std::memset(tb, 0xab, sizeof(tb));
  // Counts filled slots, not accepted attributes: id 1 is accepted twice but counts once, and id 2
  // makes two.
  EXPECT_EQ(blob_parse(buf.b.head, tb, info, 5), 2);
  ASSERT_NE(tb[1], nullptr);
  EXPECT_EQ(blob_get_u32(tb[1]), 20u);
  ASSERT_NE(tb[2], nullptr);
  EXPECT_STREQ(blob_get_string(tb[2]), "first");
  EXPECT_EQ(tb[0], nullptr);
  EXPECT_EQ(tb[3], nullptr);
  EXPECT_EQ(tb[4], nullptr);

  // Without info everything below max is taken.
  EXPECT_EQ(blob_parse(buf.b.head, tb, nullptr, 5), 3);
  EXPECT_EQ(blob_len(tb[3]), 1u);
}

// A payload of 3 has raw length 7: minlen 7 and maxlen 7 accept it, minlen 8 and maxlen 6 refuse
// it. The padded size 8 plays no part, and a limit of 0 is no limit.
TEST(BlobParse, LengthLimitsAreOnTheRawLength) {
  // minlen/maxlen bound the length field, 4-byte header included.
  struct Case {
    unsigned int payload;
    unsigned int minlen;
    unsigned int maxlen;
    bool taken;
  } cases[] = {
      {3, 7, 0, true},  {3, 8, 0, false},  {3, 4, 0, true}, {3, 0, 7, true},  {3, 0, 6, false}, {3, 0, 3, false},
      {6, 0, 5, false}, {6, 10, 10, true}, {0, 4, 4, true}, {0, 5, 0, false}, {0, 0, 0, true},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(testing::Message() << "payload " << c.payload << " min " << c.minlen << " max " << c.maxlen);
    Buf buf;
    ASSERT_NE(blob_put(&buf.b, 0, "abcdefgh", c.payload), nullptr);
    // BINARY accepts any payload length, so the limits alone decide the result.
    const struct blob_attr_info info[1] = {{BLOB_ATTR_BINARY, c.minlen, c.maxlen, nullptr}};
    struct blob_attr *tb[1];
    EXPECT_EQ(blob_parse(buf.b.head, tb, info, 1), c.taken ? 1 : 0);
    EXPECT_EQ(tb[0] != nullptr, c.taken);
    size_t len = blob_raw_len(buf.b.head);
    // Given the exact outer length, the bounded parser must reach the same verdict.
    EXPECT_EQ(blob_parse_untrusted(buf.b.head, len, tb, info, 1), c.taken ? 1 : 0);
  }
}

TEST(BlobParse, ValidatorMayRefuse) {
  Buf buf;
  blob_put(&buf.b, 0, "x", 1);
  blob_put(&buf.b, 1, "y", 1);
  // Returning false drops the attribute. It captures nothing, so it converts to the plain function
  // pointer the info entry holds, and it reads one payload byte, so the payloads must not be
  // empty.
  auto only_y = [](const struct blob_attr_info *, struct blob_attr *a) {
    return *static_cast<char *>(blob_data(a)) == 'y';
  };
  const struct blob_attr_info info[2] = {{BLOB_ATTR_BINARY, 0, 0, only_y}, {BLOB_ATTR_BINARY, 0, 0, only_y}};
  struct blob_attr *tb[2];
  EXPECT_EQ(blob_parse(buf.b.head, tb, info, 2), 1);
  EXPECT_EQ(tb[0], nullptr);
  EXPECT_NE(tb[1], nullptr);
}

TEST(BlobParse, ChildWithALengthBelowItsHeaderIsRefused) {
  // Such a child pads to 4 and is walked over, but is no attribute.
  struct Case {
    const char *what;
    const char *hex;
    // Chooses between a null policy and the zeroed one, since the refusal must not depend on type
    // info being present.
    bool with_info;
    int found;
    std::vector<bool> filled;
  } cases[] = {
      {"length 3, no type info", "00000008 00000003", false, 0, {false, false}},
      {"length 1, no type info", "00000008 01000001", false, 0, {false, false}},
      {"length 3, UNSPEC info", "00000008 00000003", true, 0, {false, false}},
      {"length 0 ends the walk", "0000000c 00000000 01000004", false, 0, {false, false}},
      {"a good child after it", "0000000c 00000003 01000004", false, 1, {false, true}},
      {"length 4 is an empty child", "00000008 00000004", false, 1, {true, false}},
  };
  // All zero means UNSPEC with no limits and no validator, so nothing in the policy itself can
  // cause a refusal.
  static const struct blob_attr_info info[2] = {};
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    size_t len;
    auto words = bytes_of(c.hex, &len);
    auto *attr = reinterpret_cast<struct blob_attr *>(words.data());
    const struct blob_attr_info *policy = c.with_info ? info : nullptr;
    struct blob_attr *tb[2];
    // Length 3 pads to 4, so the good child behind it is still reached and found; length 0 ends
    // the walk, and the good child behind it is missed.
    EXPECT_EQ(blob_parse(attr, tb, policy, 2), c.found);
    EXPECT_EQ((std::vector<bool>{tb[0] != nullptr, tb[1] != nullptr}), c.filled);
    EXPECT_EQ(blob_parse_untrusted(attr, len, tb, policy, 2), c.found);
    EXPECT_EQ((std::vector<bool>{tb[0] != nullptr, tb[1] != nullptr}), c.filled);
  }
}

TEST(BlobParse, UntrustedChecksTheOuterLength) {
  Buf buf;
  blob_put_u32(&buf.b, 1, 5);
  struct blob_attr *tb[2];
  size_t len = blob_raw_len(buf.b.head);
  EXPECT_EQ(blob_parse_untrusted(buf.b.head, len, tb, nullptr, 2), 1);
  // The attribute is 4 + 8 = 12 bytes; offered 11, the parser takes nothing, although the outer
  // header itself is readable.
  EXPECT_EQ(blob_parse_untrusted(buf.b.head, len - 1, tb, nullptr, 2), 0);
  // The successful call before had filled this slot, so null here shows that a refusal clears the
  // table too.
  EXPECT_EQ(tb[1], nullptr);
  EXPECT_EQ(blob_parse_untrusted(buf.b.head, 3, tb, nullptr, 2), 0);
  // Comes last because it overwrites the buffer's own outer length, after which its child can no
  // longer be reached.
  blob_set_raw_len(buf.b.head, 2);
  EXPECT_EQ(blob_parse_untrusted(buf.b.head, len, tb, nullptr, 2), 0);
}

TEST(BlobCopy, PutRawMemdupAndEqual) {
  // Source and copy live in separate buffers, so growth of dst cannot move the memory s points to.
  Buf src;
  struct blob_attr *s = blob_put_string(&src.b, 4, "hello");
  Buf dst;
  struct blob_attr *copy = blob_put_raw(&dst.b, s, static_cast<unsigned int>(blob_raw_len(s)));
  ASSERT_NE(copy, nullptr);
  EXPECT_EQ(hex_of(dst.b), "00000010 0400000a 68656c6c 6f000000");
  EXPECT_TRUE(blob_attr_equal(s, copy));
  // Three bytes cannot hold even the 4-byte header, so nothing is appended.
  EXPECT_EQ(blob_put_raw(&dst.b, s, 3), nullptr);

  // The duplicate is a separate heap block that the caller releases with free.
  struct blob_attr *dup = blob_memdup(s);
  ASSERT_NE(dup, nullptr);
  EXPECT_TRUE(blob_attr_equal(dup, s));
  // Changing the duplicate makes the two differ, which shows that the comparison looks at the
  // payload and that the copy shares no memory with s.
  static_cast<char *>(blob_data(dup))[0] = 'j';
  EXPECT_FALSE(blob_attr_equal(dup, s));
  free(dup);
  // Two nulls count as equal, while a null and a real attribute do not.
  EXPECT_TRUE(blob_attr_equal(nullptr, nullptr));
  EXPECT_FALSE(blob_attr_equal(s, nullptr));
}

}  // namespace
