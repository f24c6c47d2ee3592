// Texts from charon on the bus: UTF-8 whatever charon sends, cut before a
// whole character, and a connection's or CHILD SA's name the same in
// "sas", "conns" and the "ipsec.*" events.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "tunnel_events.h"
#include "utf8.h"
#include "vici_blobmsg.h"
#include "vici_bytes.h"
#include "vici_text.h"
#include "vici_tunnels.h"

extern "C" {
#include <libubox/blobmsg_json.h>
}

namespace vici_test {
namespace {

// Runs crafted byte strings and VICI messages through the code that turns charon's texts into
// blobmsg strings and tunnel records. Messages are translated into a blob_buf, and strings_of
// flattens the result into a list that valid_utf8 and contains can check. The same SA message also
// goes through vici_tunnels_walk, whose records feed the event bodies, so the names from both
// routes can be compared. FFFD is the UTF-8 form of the replacement character, expected in place
// of each invalid byte.
const std::string FFFD = "\xef\xbf\xbd";

// Steps by the length utf8_decode reports, where 0 means that no valid character starts here.
// Passing only the bytes left makes a character cut off at the end count as invalid. An empty text
// is valid.
bool valid_utf8(const std::string &text) {
  for (size_t at = 0; at < text.size();) {
    uint32_t code_point;
    size_t n = utf8_decode(reinterpret_cast<const unsigned char *>(text.data() + at), text.size() - at, &code_point);
    if (n == 0) return false;
    at += n;
  }
  return true;
}

std::string repeat(const std::string &piece, size_t times) {
  std::string out;
  for (size_t i = 0; i < times; ++i) out += piece;
  return out;
}

TEST(ViciText, CleansAndCutsBeforeAWholeCharacter) {
  const struct {
    const char *name;
    std::string in;
    // Size of the destination with its terminating NUL: 4 leaves room for three bytes, so "abcdef"
    // gives "abc".
    size_t size;
    // The text ends at the first character that does not fit, even if a later one would: "a" and a
    // four-byte character need six bytes with the NUL, so a size of 5 drops the "z" as well.
    std::string out;
  } cases[] = {
      {"ASCII whole", "site", 64, "site"},
      {"ASCII cut", "abcdef", 4, "abc"},
      {"two-byte character not split", "ab\xc3\xa9", 4, "ab"},
      {"two-byte character fits", "ab\xc3\xa9", 5, "ab\xc3\xa9"},
      {"four-byte character not split", "a\xf0\x9f\x94\x92z", 5, "a"},
      {"lone continuation byte", "a\x80z", 64, "a" + FFFD + "z"},
      {"truncated character at the end", "a\xe2\x82", 64, "a" + FFFD + FFFD},
      {"overlong form", "\xc0\xaf", 64, FFFD + FFFD},
      {"surrogate", "\xed\xa0\x80", 64, FFFD + FFFD + FFFD},
      {"beyond U+10FFFF", "\xf4\x90\x80\x80", 64, repeat(FFFD, 4)},
      {"NUL", std::string("a\0b", 3), 64, "a" + FFFD + "b"},
      {"replacement not split", "ab\xff", 5, "ab"},
      {"empty", "", 1, ""},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    // The filler is not NUL, so a NUL found at out[n] must have been written by the copy.
    std::vector<char> out(c.size + 8, 'X');
    size_t n = vici_text_copy(out.data(), c.size, c.in.data(), c.in.size());
    EXPECT_EQ(std::string(out.data(), n), c.out);
    EXPECT_EQ(out[n], '\0');
    EXPECT_TRUE(valid_utf8(std::string(out.data(), n)));
    // vici_text_length takes no size and gives the full cleaned length, so it is compared only
    // where 64 bytes leave the text uncut. The four bytes beyond U+10FFFF count as 4 * 3 = 12.
    if (c.size == 64) {
      EXPECT_EQ(vici_text_length(c.in.data(), c.in.size()), c.out.size());
    }
  }
}

std::string to_json(blob_buf *buf) {
  char *text = blobmsg_format_json(buf->head, true);
  std::string out = text ? text : "";
  free(text);
  return out;
}

// Every string in a blobmsg table or array, depth first.
void strings_of(const blob_attr *attr, std::vector<std::string> *out) {
  const blob_attr *pos;
  size_t rem;
  blobmsg_for_each_attr(pos, attr, rem) {
    // A blobmsg string's length includes its terminating NUL, hence the minus one. Building from
    // pointer and length keeps a NUL inside the text, where a plain C string would end.
    if (blobmsg_type(pos) == BLOBMSG_TYPE_STRING)
      out->push_back(std::string(static_cast<const char *>(blobmsg_data(pos)), blobmsg_data_len(pos) - 1));
    else if (blobmsg_type(pos) == BLOBMSG_TYPE_TABLE || blobmsg_type(pos) == BLOBMSG_TYPE_ARRAY)
      strings_of(pos, out);
  }
}

// Every string of the reply, and the "name" of each element of its array.
struct translated {
  std::vector<std::string> strings;
  std::string json;
};

translated translate(const std::string &message, vici_blobmsg_kind kind) {
  blob_buf buf = {};
  blob_buf_init(&buf, 0);
  void *array = blobmsg_open_array(&buf, "sas");
  EXPECT_EQ(vici_blobmsg_add_sections(&buf, bytes(message), message.size(), kind), 0);
  blobmsg_close_array(&buf, array);
  translated t;
  // The strings are copied out before blob_buf_free releases the memory they lie in.
  strings_of(buf.head, &t.strings);
  t.json = to_json(&buf);
  blob_buf_free(&buf);
  return t;
}

struct records {
  std::vector<tunnel_ike> ikes;
  std::vector<tunnel_child> children;
};

void keep_ike(void *context, const tunnel_ike *ike, vici_role) {
  // push_back copies the record, so it can be read after the walk has returned.
  static_cast<records *>(context)->ikes.push_back(*ike);
}

void keep_child(void *context, const tunnel_child *child, vici_role) {
  static_cast<records *>(context)->children.push_back(*child);
}

bool contains(const std::vector<std::string> &strings, const std::string &s) {
  for (const std::string &each : strings)
    if (each == s) return true;
  return false;
}

// Bytes charon may send in the texts it does not check: a CHILD SA's name,
// states and hosts (a name as a section name is printable ASCII by VICI's
// own rule, up to 255 bytes).
TEST(ViciText, EverythingBuiltFromViciIsUtf8AndNamesAgree) {
  // The four-byte name is 1 + 4 * 70 = 281 bytes long. Its characters end at bytes 61 and 65, and
  // at 253 and 257, so a cut at 63 or 255 falls inside one.
  const struct {
    const char *name;
    std::string ike;    // the connection's section name
    std::string child;  // the CHILD SA's "name" value
    std::string state;
    std::string host;
  } cases[] = {
      {"plain", "site", "net", "INSTALLED", "192.0.2.2"},
      {"invalid bytes", "site",
       "n\xff"
       "et\x80",
       "INST\xc3"
       "ALLED",
       "host\xfe"},
      {"long two-byte name", std::string(255, 'a'), repeat("\xc3\xa9", 200), repeat("\xc3\xa9", 30),
       repeat("\xe2\x82\xac", 30)},
      {"long four-byte name cut mid-character at 63 and 255", std::string(100, 's'),
       "x" + repeat("\xf0\x9f\x94\x92", 70), "S", "h"},
      {"NUL in a name", "site", std::string("n\0t", 3), "INSTALLED", "h"},
      {"a name that reads like a flag", "yes", "yes", "INSTALLED", "h"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    // The section is called "c-1" while the "name" value carries the odd bytes, since the value is
    // the name under test. The 0xff in "local-ts" puts a bad byte into a list item too.
    std::string child = section("c-1", kv("name", c.child) + kv("uniqueid", "7") + kv("reqid", "1") +
                                           kv("state", c.state) + list("local-ts", {"10.1.0.0/24\xff"}));
    std::string sa = section(
        c.ike, kv("uniqueid", "3") + kv("state", c.state) + kv("remote-host", c.host) + section("child-sas", child));
    translated sas = translate(sa, VICI_BLOBMSG_SA);
    std::string conn = section(
        c.ike, kv("version", "IKEv2\xff") + section("children", section(c.ike.substr(0, 10), kv("mode", "TUNNEL"))));
    translated conns = translate(conn, VICI_BLOBMSG_CONN);
    for (const translated *t : {&sas, &conns})
      for (const std::string &s : t->strings) EXPECT_TRUE(valid_utf8(s)) << s;

    records seen;
    vici_sa_visitor visitor = {keep_ike, keep_child, &seen};
    bool up;
    ASSERT_EQ(vici_tunnels_walk(bytes(sa), sa.size(), &visitor, &up), 0);
    // ASSERT ends the test on a wrong count, because element 0 of both vectors is read next.
    ASSERT_EQ(seen.ikes.size(), 1u);
    ASSERT_EQ(seen.children.size(), 1u);
    const tunnel_ike &ike = seen.ikes[0];
    const tunnel_child &ch = seen.children[0];
    // The events' names are those of "sas" and "conns", byte for byte.
    EXPECT_TRUE(contains(sas.strings, ike.name)) << ike.name;
    EXPECT_TRUE(contains(conns.strings, ike.name)) << ike.name;
    EXPECT_TRUE(contains(sas.strings, ch.name)) << ch.name;
    EXPECT_EQ(std::string(ch.ike), std::string(ike.name));
    EXPECT_EQ(std::string(ike.name), c.ike);
    EXPECT_LE(strlen(ch.name), VICI_NAME_MAX);

    blob_buf buf = {};
    for (bool up_edge : {true, false}) {
      tunnel_events_ike_body(&buf, &ike, up_edge);
      std::vector<std::string> strings;
      strings_of(buf.head, &strings);
      // The body functions start the buffer afresh, so the IKE body's strings are collected before
      // the child body replaces them.
      tunnel_events_child_body(&buf, &ch, up_edge);
      strings_of(buf.head, &strings);
      for (const std::string &s : strings) EXPECT_TRUE(valid_utf8(s)) << s;
    }
    blob_buf_free(&buf);
  }
}

TEST(ViciText, VersionIsUtf8) {
  std::string message = kv("daemon", "charon\xff") + kv("version", repeat("\xe2\x82", 3)) + kv("sysname", "Linux");
  blob_buf buf = {};
  blob_buf_init(&buf, 0);
  ASSERT_EQ(vici_blobmsg_add_flat(&buf, bytes(message), message.size()), 0);
  std::vector<std::string> strings;
  strings_of(buf.head, &strings);
  // Each "\xe2\x82" lacks its third byte, and both of its bytes are replaced separately: three
  // pairs give six characters.
  EXPECT_EQ(strings, (std::vector<std::string>{"charon" + FFFD, repeat(FFFD, 6), "Linux"}));
  blob_buf_free(&buf);
}

}  // namespace
}  // namespace vici_test
