// The one translation rule from VICI messages to blobmsg, checked on the
// lab's messages as JSON text (what `ubus call` prints).
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "vici_blobmsg.h"

extern "C" {
#include <libubox/blobmsg_json.h>
}

#include "vici_bytes.h"

namespace vici_test {
namespace {

// Feeds hand-built VICI messages to the blobmsg translation and compares the result as JSON text,
// so the order of members and the choice between number, boolean and string are checked along with
// the values. Section messages go through sections_json, which wraps them in one named array,
// while the single-value and flat-table tests fill a buffer of their own. Both ways end in
// to_json, which only reads the buffer; whoever initialised it must free it. Errors show in the
// result code, not in the text.
std::string to_json(blob_buf *buf) {
  char *text = blobmsg_format_json(buf->head, true);
  // A std::string must not be built from a null pointer, so a failed format becomes the text
  // (null) and the comparison fails with something readable.
  std::string out = text ? text : "(null)";
  free(text);
  return out;
}

// Returns the printed text whether or not the translation succeeded. A caller that cares about
// failure must pass result and check it.
std::string sections_json(const char *array, const std::string &message, vici_blobmsg_kind kind,
                          int *result = nullptr) {
  blob_buf buf = {};
  blob_buf_init(&buf, 0);
  void *cookie = blobmsg_open_array(&buf, array);
  int r = vici_blobmsg_add_sections(&buf, bytes(message), message.size(), kind);
  if (result) *result = r;
  // While the array is open, the buffer's head is the nested attribute; closing it puts the outer
  // object back and sets the array's length. Printing must therefore wait for this call, also
  // after a failed translation.
  blobmsg_close_array(&buf, cookie);
  std::string out = to_json(&buf);
  blob_buf_free(&buf);
  return out;
}

// Counters and times come out as bare numbers but the SPIs stay quoted, so 033d2892 keeps its
// leading zero.
TEST(ViciBlobmsg, LabTunnelAsListed) {
  int r;
  std::string json = sections_json("sas", lab_list_sa(), VICI_BLOBMSG_SA, &r);
  EXPECT_EQ(r, 0);
  EXPECT_EQ(json,
            "{\"sas\":[{\"name\":\"site\",\"uniqueid\":1,\"version\":2,\"state\":\"ESTABLISHED\","
            "\"local_host\":\"192.0.2.1\",\"local_port\":4500,\"local_id\":\"left.example\","
            "\"remote_host\":\"192.0.2.2\",\"remote_port\":4500,\"remote_id\":\"right.example\","
            "\"initiator\":true,\"initiator_spi\":\"1ed0405436a18e67\",\"responder_spi\":\"b45413cdcf0874b2\","
            "\"nat_remote\":true,\"nat_any\":true,\"encr_alg\":\"AES_CBC\",\"encr_keysize\":128,"
            "\"integ_alg\":\"HMAC_SHA2_256_128\",\"prf_alg\":\"PRF_HMAC_SHA2_256\",\"dh_group\":\"MODP_2048\","
            "\"established\":14,\"rekey_time\":13161,\"children\":[{\"name\":\"net\",\"uniqueid\":1,"
            "\"reqid\":1,\"state\":\"INSTALLED\",\"mode\":\"TUNNEL\",\"protocol\":\"ESP\",\"encap\":true,"
            "\"spi_in\":\"033d2892\",\"spi_out\":\"6195037f\",\"encr_alg\":\"AES_CBC\",\"encr_keysize\":128,"
            "\"integ_alg\":\"HMAC_SHA2_256_128\",\"bytes_in\":0,\"packets_in\":0,\"bytes_out\":240,"
            "\"packets_out\":5,\"use_out\":10,\"rekey_time\":3334,\"life_time\":3946,\"install_time\":14,"
            "\"local_ts\":[\"10.1.0.0/24\"],\"remote_ts\":[\"10.2.0.0/24\"]}]}]}");
}

// Sections named local-1 and local-2 are gathered in message order into one array called local,
// and remote-1 into remote; their entries get no name member. The child section does keep its own,
// as "name":"net". Dashes in keys turn into underscores, so local-ts is printed as local_ts.
TEST(ViciBlobmsg, LabConnectionAsListed) {
  // The four empty lists must come out as [] and not disappear, so that each local and remote
  // entry has the same members.
  auto auth = [](const std::string &id) {
    return kv("id", id) + kv("class", "pre-shared key") + list("groups", {}) + list("cert_policy", {}) +
           list("certs", {}) + list("cacerts", {});
  };
  std::string message = section(
      "site", list("local_addrs", {"192.0.2.1"}) + list("remote_addrs", {"192.0.2.2"}) + kv("version", "IKEv2") +
                  kv("reauth_time", "0") + kv("rekey_time", "14400") + kv("unique", "UNIQUE_NO") +
                  section("local-1", auth("left.example")) + section("local-2", auth("eap")) +
                  section("remote-1", auth("right.example")) +
                  section("children",
                          section("net", kv("mode", "TUNNEL") + kv("rekey_time", "3600") + kv("close_action", "none") +
                                             list("local-ts", {"10.1.0.0/24"}) + list("remote-ts", {"10.2.0.0/24"}))));
  int r;
  std::string json = sections_json("conns", message, VICI_BLOBMSG_CONN, &r);
  EXPECT_EQ(r, 0);
  const std::string groups = "\"groups\":[],\"cert_policy\":[],\"certs\":[],\"cacerts\":[]";
  EXPECT_EQ(json,
            "{\"conns\":[{\"name\":\"site\",\"local_addrs\":[\"192.0.2.1\"],\"remote_addrs\":[\"192.0.2.2\"],"
            "\"version\":\"IKEv2\",\"reauth_time\":0,\"rekey_time\":14400,\"unique\":\"UNIQUE_NO\","
            "\"local\":[{\"id\":\"left.example\",\"class\":\"pre-shared key\"," +
                groups + "},{\"id\":\"eap\",\"class\":\"pre-shared key\"," + groups +
                "}],\"remote\":[{\"id\":\"right.example\",\"class\":\"pre-shared key\"," + groups +
                "}],\"children\":[{\"name\":\"net\",\"mode\":\"TUNNEL\",\"rekey_time\":3600,"
                "\"close_action\":\"none\",\"local_ts\":[\"10.1.0.0/24\"],\"remote_ts\":[\"10.2.0.0/24\"]}]}]}");
}

// One key and value with the member they must turn into. The test adds the outer braces, since
// to_json prints a whole object.
struct value_case {
  const char *key;
  std::string value;
  std::string json;  // the member as printed
};

// Key and text decide the form together. A key known as numeric gives a number only when its whole
// text is a decimal integer that can be held: version 2 is a number, while IKEv1/2, 12a, a lone
// minus sign, the empty string and a 24-digit value stay strings. The text alone is not enough, as
// esn with 1 stays a string. Values such as 99999999999 need more than 32 bits.
TEST(ViciBlobmsg, ValueRuleTable) {
  const value_case cases[] = {
      {"uniqueid", "7", "\"uniqueid\":7"},
      {"version", "2", "\"version\":2"},
      {"version", "IKEv1/2", "\"version\":\"IKEv1/2\""},
      {"reqid", "12", "\"reqid\":12"},
      {"local_port", "500", "\"local_port\":500"},
      {"integ_keysize", "256", "\"integ_keysize\":256"},
      {"bytes_in", "18446744073", "\"bytes_in\":18446744073"},
      {"packets_out", "3", "\"packets_out\":3"},
      {"use_in", "2", "\"use_in\":2"},
      {"established", "0", "\"established\":0"},
      {"life_time", "-3", "\"life_time\":-3"},
      {"rekey_time", "99999999999", "\"rekey_time\":99999999999"},
      {"uniqueid", "", "\"uniqueid\":\"\""},
      {"uniqueid", "12a", "\"uniqueid\":\"12a\""},
      {"uniqueid", "-", "\"uniqueid\":\"-\""},
      {"uniqueid", "123456789012345678901234", "\"uniqueid\":\"123456789012345678901234\""},
      {"initiator", "yes", "\"initiator\":true"},
      {"esn", "1", "\"esn\":\"1\""},
      {"state", "ESTABLISHED", "\"state\":\"ESTABLISHED\""},
      {"spi_in", "00001234", "\"spi_in\":\"00001234\""},
      {"msg", "a\"b", "\"msg\":\"a\\\"b\""},
  };
  for (const value_case &c : cases) {
    SCOPED_TRACE(std::string(c.key) + "=" + c.value);
    // A fresh buffer for each row keeps the printed object down to the one member under test.
    blob_buf buf = {};
    blob_buf_init(&buf, 0);
    vici_blobmsg_add_value(&buf, c.key, c.value.data(), c.value.size());
    EXPECT_EQ(to_json(&buf), "{" + c.json + "}");
    blob_buf_free(&buf);
  }
}

// The pairs land straight in the outer object, with no array around them and no name member.
TEST(ViciBlobmsg, VersionIsAFlatTableOfStrings) {
  std::string m = kv("daemon", "charon") + kv("version", "5.9.8") + kv("sysname", "Linux") + kv("release", "6.1") +
                  kv("machine", "x86_64");
  blob_buf buf = {};
  blob_buf_init(&buf, 0);
  EXPECT_EQ(vici_blobmsg_add_flat(&buf, bytes(m), m.size()), 0);
  EXPECT_EQ(to_json(&buf),
            "{\"daemon\":\"charon\",\"version\":\"5.9.8\",\"sysname\":\"Linux\","
            "\"release\":\"6.1\",\"machine\":\"x86_64\"}");
  blob_buf_free(&buf);
}

// No sections still gives an array, not a missing member, so a reader of the JSON can loop over it
// in either case. The same holds for children when the child-sas section is empty.
TEST(ViciBlobmsg, EmptyAndMalformedMessages) {
  EXPECT_EQ(sections_json("sas", "", VICI_BLOBMSG_SA), "{\"sas\":[]}");
  // IKE up without a CHILD SA.
  EXPECT_EQ(sections_json("sas", section("site", kv("uniqueid", "3") + section("child-sas", "")), VICI_BLOBMSG_SA),
            "{\"sas\":[{\"name\":\"site\",\"uniqueid\":3,\"children\":[]}]}");
  int r = 0;
  // The extra byte ends a section when none is open. The section before it is well formed, so the
  // error must come from what follows it.
  sections_json("sas", section("site", kv("uniqueid", "3")) + "\x02", VICI_BLOBMSG_SA, &r);
  EXPECT_EQ(r, -1);
  // Deep nesting stops at the codec's bound, whatever the translation holds open.
  std::string deep;
  // Each round opens one more section, named s, inside the last: a start byte, a name length of 1
  // and the name. None is ever closed.
  for (int i = 0; i < 40; ++i) deep += "\x01\x01s";
  sections_json("sas", deep, VICI_BLOBMSG_SA, &r);
  EXPECT_EQ(r, -1);
}

}  // namespace
}  // namespace vici_test
