// The VICI codec against the recorded version exchange and a table of
// malformed and hostile packets and messages.
#include <gtest/gtest.h>

#include <cerrno>
#include <map>
#include <string>

#include "vici_codec.h"

#include "vici_bytes.h"

namespace vici_test {
namespace {

// Runs the codec over byte strings in memory, without a socket. On the way out a writer is
// initialised, given its pairs and finished, and the tests look for failure at the finish. On the
// way in vici_frame_complete finds the length of the body, vici_packet_parse splits that body into
// type, name and message, and a cursor walks the message element by element. The tables hold
// malformed input beside good input, and each row states how far reading must get before it stops.
const std::string VERSION_REQUEST = unhex("00 00 00 09 00 07 76 65 72 73 69 6f 6e");
const std::string VERSION_RESPONSE = unhex(
    "00 00 00 5d 01 03 06 64 61 65 6d 6f 6e 00 06 63"
    "68 61 72 6f 6e 03 07 76 65 72 73 69 6f 6e 00 05"
    "35 2e 39 2e 38 03 07 73 79 73 6e 61 6d 65 00 05"
    "4c 69 6e 75 78 03 07 72 65 6c 65 61 73 65 00 10"
    "36 2e 31 38 2e 34 34 2d 66 63 2d 76 32 38 33 36"
    "03 07 6d 61 63 68 69 6e 65 00 06 78 38 36 5f 36"
    "34");

// Copies by length, because a value may contain zero bytes.
std::string str(vici_bytes b) { return std::string(b.data, b.len); }

TEST(ViciCodec, WritesTheRecordedVersionRequest) {
  uint8_t buf[64];
  vici_writer w;
  vici_writer_init(&w, buf, sizeof buf, VICI_CMD_REQUEST, "version");
  int len = vici_writer_finish(&w);
  // 13 is the 4-byte length prefix, the type byte, the name-length byte and the 7 letters of
  // version.
  ASSERT_EQ(len, 13);
  EXPECT_EQ(std::string(reinterpret_cast<char *>(buf), 13), VERSION_REQUEST);
}

TEST(ViciCodec, WritesTheRecordedRegistrationAndAFilter) {
  uint8_t buf[64];
  vici_writer w;
  vici_writer_init(&w, buf, sizeof buf, VICI_EVENT_REGISTER, "list-sa");
  ASSERT_EQ(vici_writer_finish(&w), 13);
  EXPECT_EQ(std::string(reinterpret_cast<char *>(buf), 13), unhex("00 00 00 09 03 07 6c 69 73 74 2d 73 61"));

  // Initialising again starts a new packet in the same buffer; nothing of the registration may
  // remain in it.
  vici_writer_init(&w, buf, sizeof buf, VICI_CMD_REQUEST, "list-sas");
  vici_writer_key_value(&w, "ike", "site", 4);
  int len = vici_writer_finish(&w);
  EXPECT_EQ(std::string(reinterpret_cast<char *>(buf), static_cast<size_t>(len)),
            packet(VICI_CMD_REQUEST, "list-sas", kv("ike", "site")));
}

TEST(ViciCodec, WriterRefusesWhatDoesNotFitOrCannotBeSent) {
  // The request alone fits: 4 bytes of prefix, 1 of type, 1 of name length and 8 of name make 14
  // of the 16. It is the pair that overflows.
  uint8_t buf[16];
  vici_writer w;
  vici_writer_init(&w, buf, sizeof buf, VICI_CMD_REQUEST, "list-sas");
  vici_writer_key_value(&w, "ike", "a-much-too-long-name", 20);
  // Cleared after the write that did not fit, so the finish itself has to set EMSGSIZE.
  errno = 0;
  EXPECT_EQ(vici_writer_finish(&w), -1);
  EXPECT_EQ(errno, EMSGSIZE);

  // Large enough for either packet below, so a refusal here is about the name and not about room.
  // The length of a name is sent in one byte, which makes 255 the longest.
  uint8_t big[600];
  vici_writer_init(&w, big, sizeof big, VICI_CMD_REQUEST, std::string(256, 'x').c_str());
  EXPECT_EQ(vici_writer_finish(&w), -1) << "name over 255 bytes";
  vici_writer_init(&w, big, sizeof big, VICI_CMD_REQUEST, "bad\nname");
  EXPECT_EQ(vici_writer_finish(&w), -1) << "control byte in a name";
}

TEST(ViciCodec, ReadsTheRecordedVersionResponse) {
  size_t body;
  // body counts what follows the 4-byte prefix, 93 of the 97 bytes here, which is why parsing
  // starts at offset 4.
  ASSERT_EQ(vici_frame_complete(bytes(VERSION_RESPONSE), VERSION_RESPONSE.size(), &body), 1);
  ASSERT_EQ(body, 0x5du);
  vici_packet p;
  ASSERT_EQ(vici_packet_parse(bytes(VERSION_RESPONSE) + 4, body, &p), 0);
  EXPECT_EQ(p.type, VICI_CMD_RESPONSE);
  EXPECT_EQ(p.name.len, 0u);

  std::map<std::string, std::string> got;
  vici_cursor c;
  vici_element e;
  vici_cursor_init(&c, p.message, p.message_len);
  int r;
  while ((r = vici_cursor_next(&c, &e)) == 1) {
    ASSERT_EQ(e.type, VICI_KEY_VALUE);
    got[str(e.name)] = str(e.value);
  }
  // The loop ends both at the end of the message and on an error; only 0 means that everything was
  // read.
  EXPECT_EQ(r, 0);
  std::map<std::string, std::string> want = {{"daemon", "charon"},
                                             {"version", "5.9.8"},
                                             {"sysname", "Linux"},
                                             {"release", "6.18.44-fc-v2836"},
                                             {"machine", "x86_64"}};
  EXPECT_EQ(got, want);
}

TEST(ViciCodec, FramingWaitsForTheWholePacketAtEverySplit) {
  // Cuts below 4 leave the length itself incomplete, later ones the body. Both must answer 0,
  // meaning wait for more, and not an error.
  for (size_t cut = 0; cut < VERSION_RESPONSE.size(); ++cut) {
    size_t body = 0;
    EXPECT_EQ(vici_frame_complete(bytes(VERSION_RESPONSE), cut, &body), 0) << "cut at " << cut;
  }
  std::string two = VERSION_RESPONSE + unhex("00 00 00 01 01");
  size_t body;
  ASSERT_EQ(vici_frame_complete(bytes(two), two.size(), &body), 1);
  // The offset and the remaining size are worked out from the first body, 93, before the call
  // overwrites it with the second. That leaves 102 - 4 - 93 = 5 bytes, exactly the second packet.
  ASSERT_EQ(vici_frame_complete(bytes(two) + 4 + body, two.size() - 4 - body, &body), 1);
  EXPECT_EQ(body, 1u);
}

TEST(ViciCodec, FramingRefusesLengthsOverTheLimit) {
  size_t body;
  // A length exactly at the limit is accepted. Only the prefix has arrived, so the answer is 0,
  // yet body is already filled in.
  std::string at = prefix(VICI_PACKET_MAX);
  EXPECT_EQ(vici_frame_complete(bytes(at), 4, &body), 0);
  EXPECT_EQ(body, VICI_PACKET_MAX);
  // Just past the limit and the largest 32-bit length. Both are refused on the prefix alone,
  // before any of the body has come.
  for (size_t len : {VICI_PACKET_MAX + 1, size_t{0xffffffff}}) {
    std::string over = prefix(len);
    errno = 0;
    EXPECT_EQ(vici_frame_complete(bytes(over), 4, &body), -1) << len;
    EXPECT_EQ(errno, EMSGSIZE);
  }
}

// The last three fields are compared only when result is 0; in the refused rows they are just
// filler.
struct packet_case {
  const char *name;
  std::string body;  // after the prefix
  int result;
  uint8_t type;
  std::string packet_name;
  std::string message;
};

TEST(ViciCodec, PacketTable) {
  // Rows with a zero byte give the string's length, since a plain literal would end at that byte.
  // Some literals are split after an escape because the letter b is also a hex digit: written
  // together, \x01b would be read as one escape.
  const packet_case cases[] = {
      {"empty response", "\x01", 0, VICI_CMD_RESPONSE, "", ""},
      {"unknown command", "\x02", 0, VICI_CMD_UNKNOWN, "", ""},
      {"confirm", "\x05", 0, VICI_EVENT_CONFIRM, "", ""},
      {"event with data", "\x07\x07list-sa" + kv("a", "b"), 0, VICI_EVENT, "list-sa", kv("a", "b")},
      {"zero-length packet", "", -1, 0, "", ""},
      {"type 8", "\x08", -1, 0, "", ""},
      {"type 255", "\xff", -1, 0, "", ""},
      {"event without name", "\x07", -1, 0, "", ""},
      {"empty event name", std::string("\x07\x00", 2), -1, 0, "", ""},
      {"name past the end", "\x07\x09list-sa", -1, 0, "", ""},
      {"name with a control byte",
       "\x07\x03"
       "a\x01"
       "b",
       -1, 0, "", ""},
      {"name with a high byte",
       "\x07\x03"
       "a\xc3"
       "b",
       -1, 0, "", ""},
      {"confirm with trailing bytes", "\x05zz", -1, 0, "", ""},
      {"unknown with trailing bytes", std::string("\x02\x00", 2), -1, 0, "", ""},
  };
  for (const packet_case &c : cases) {
    SCOPED_TRACE(c.name);
    vici_packet p;
    errno = 0;
    int r = vici_packet_parse(bytes(c.body), c.body.size(), &p);
    ASSERT_EQ(r, c.result);
    // After a refusal only errno is checked, and the contents of p are not looked at.
    if (r < 0) {
      EXPECT_EQ(errno, EBADMSG);
      continue;
    }
    EXPECT_EQ(p.type, c.type);
    EXPECT_EQ(str(p.name), c.packet_name);
    EXPECT_EQ(std::string(reinterpret_cast<const char *>(p.message), p.message_len), c.message);
  }
}

// Opens depth sections inside one another and closes them all, so an accepted message yields two
// elements for each level.
std::string nested(int depth) {
  std::string s;
  for (int i = 0; i < depth; ++i) s += "\x01\x01s";
  for (int i = 0; i < depth; ++i) s += "\x02";
  return s;
}

struct message_case {
  const char *name;
  std::string message;
  int result;    // of walking the whole message
  int elements;  // read before the result; -1: not counted
};

TEST(ViciCodec, MessageTable) {
  // Starts and ends count as elements: a list of two gives 4, its start, two items and its end. A
  // failing row counts what was read before the fault, so a list inside a list gives 1, the outer
  // start. One level too deep and 10000 levels both stop after VICI_DEPTH_MAX starts, so the work
  // does not grow with the nesting.
  const message_case cases[] = {
      {"empty", "", 0, 0},
      {"one key", kv("k", "v"), 0, 1},
      {"empty value", kv("k", ""), 0, 1},
      {"value with NUL and high bytes", kv("k", std::string("\0\xff", 2)), 0, 1},
      {"empty list", list("l", {}), 0, 2},
      {"list of two", list("l", {"a", "b"}), 0, 4},
      {"lab list-sa", lab_list_sa(), 0, -1},
      {"deepest allowed", nested(VICI_DEPTH_MAX), 0, 2 * VICI_DEPTH_MAX},
      {"one level too deep", nested(VICI_DEPTH_MAX + 1), -1, VICI_DEPTH_MAX},
      {"very deep", nested(10000), -1, VICI_DEPTH_MAX},
      {"element type 0", std::string("\x00", 1), -1, 0},
      {"element type 7", "\x07", -1, 0},
      {"element type 200", "\xc8", -1, 0},
      {"unclosed section", "\x01\x01s" + kv("k", "v"), -1, 2},
      {"end at root", "\x02", -1, 0},
      {"unclosed list", std::string("\x04\x01l\x05\x00\x01x", 7), -1, 2},
      {"item outside a list", std::string("\x05\x00\x01x", 4), -1, 0},
      {"list end outside a list", "\x06", -1, 0},
      {"nested list", "\x04\x01l\x04\x01m", -1, 1},
      {"key inside a list", "\x04\x01l" + kv("k", "v") + "\x06", -1, 1},
      {"section inside a list", "\x04\x01l\x01\x01s\x02\x06", -1, 1},
      {"key name past the end",
       "\x03\x05"
       "ab",
       -1, 0},
      {"key without value length", "\x03\x01k\x00", -1, 0},
      {"value past the end",
       std::string("\x03\x01k\x00\x05"
                   "abc",
                   7),
       -1, 0},
      {"value length 65535, 3 bytes there",
       std::string("\x03\x01k\xff\xff"
                   "abc",
                   7),
       -1, 0},
      {"item past the end",
       std::string("\x04\x01l\x05\x00\x09"
                   "ab",
                   8),
       -1, 1},
      {"section name with control byte", "\x01\x02s\n\x02", -1, 0},
      {"truncated section start", "\x01", -1, 0},
  };
  for (const message_case &c : cases) {
    SCOPED_TRACE(c.name);
    vici_cursor cur;
    vici_element e;
    vici_cursor_init(&cur, bytes(c.message), c.message.size());
    int r, n = 0;
    while ((r = vici_cursor_next(&cur, &e)) == 1) ++n;
    EXPECT_EQ(r, c.result);
    if (c.elements >= 0) {
      EXPECT_EQ(n, c.elements);
    }
    // Once failed it stays failed; at a good end it stays at the end.
    EXPECT_EQ(vici_cursor_next(&cur, &e), c.result);
    // The whole-message check must give the same verdict as walking the message with a cursor, for
    // good and bad rows alike.
    EXPECT_EQ(vici_message_check(bytes(c.message), c.message.size()), c.result);
  }
}

TEST(ViciCodec, HugeCountsAreBoundedByTheInputNotTrusted) {
  // 60000 list items of 0 bytes: read one by one, no allocation, fine.
  std::string items = "\x04\x01l";
  // Each item is its type byte and a two-byte length of zero.
  for (int i = 0; i < 60000; ++i) items += std::string("\x05\x00\x00", 3);
  // Without this end of the list the message would count as unclosed and be refused.
  items += "\x06";
  EXPECT_EQ(vici_message_check(bytes(items), items.size()), 0);
  // A value announcing 65535 bytes with only a few following.
  std::string short_value = std::string("\x04\x01l\x05\xff\xff", 6) + "abc";
  EXPECT_EQ(vici_message_check(bytes(short_value), short_value.size()), -1);
}

// Of two root keys with the same name the first wins, so the answer is yes and not again. A key
// inside a section does not count: when up appears only there, the result is 0, not found.
TEST(ViciCodec, FindTakesTheFirstRootKey) {
  std::string m = kv("up", "yes") + section("site", kv("up", "no")) + kv("up", "again");
  vici_bytes v;
  ASSERT_EQ(vici_message_find(bytes(m), m.size(), "up", &v), 1);
  EXPECT_EQ(str(v), "yes");
  std::string down = section("site", kv("up", "yes"));
  EXPECT_EQ(vici_message_find(bytes(down), down.size(), "up", &v), 0);
  // The wanted key comes before the fault, yet the call fails. A result of 1 therefore also says
  // that the rest of the message is well formed.
  std::string bad = kv("up", "yes") + "\x02";
  EXPECT_EQ(vici_message_find(bytes(bad), bad.size(), "up", &v), -1);
}

}  // namespace
}  // namespace vici_test
