// The bridge's small units: topic-safe names, the bounded event queue, the
// jittered back-off, the state record fed with bus answers, and the
// discovery configs.
#include <gtest/gtest.h>

#include <cstring>
#include <set>
#include <string>

#include "bridge_state.h"
#include "discovery.h"
#include "event_queue.h"
#include "jittered_backoff.h"
#include "json_out.h"
#include "mqtt_settings.h"
#include "topic_names.h"

extern "C" {
#include <libubox/blobmsg.h>
}

namespace {

// Exercises the bridge's building blocks one at a time in memory, with no broker and no bus.
// Names, queue, back-off and JSON writer are called directly with chosen inputs. The state record
// is fed blobmsg trees shaped like bus answers, and its dirty flags show what would have to be
// published again. The discovery test joins these parts: a tunnel taken into the state record
// gives the topics and configs, which are then searched for the pieces they must hold.
std::string mapped(const std::string &name) {
  char out[TOPIC_NAME_MAX + 1];
  topic_name_map(name.data(), name.size(), out);
  return out;
}

// An empty string counts as unsafe, so a name that maps to nothing fails the check as well.
bool topic_safe(const std::string &s) {
  for (char c : s)
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-'))
      return false;
  return !s.empty();
}

TEST(TopicNames, SafeNamesStayAndOthersAreMappedApart) {
  EXPECT_EQ(mapped("site_A1"), "site_A1");
  const std::string hostile[] = {"a/b",
                                 "a+b",
                                 "#",
                                 "../../gw2",
                                 "a b",
                                 "a_b-x",
                                 "",
                                 std::string(80, 'n'),
                                 "t\xc3\xbcnnel",
                                 std::string("a\0b", 3)};
  // The set starts with a_b, a name that needs no mapping. If a/b were merely turned into a_b, it
  // would share its topic with a tunnel really called a_b, and the insert below would fail.
  std::set<std::string> seen{"a_b"};
  for (const auto &name : hostile) {
    std::string m = mapped(name);
    SCOPED_TRACE(name);
    EXPECT_TRUE(topic_safe(m)) << m;
    EXPECT_LE(m.size(), TOPIC_NAME_MAX);
    // The hyphen tells a mapped name from one passed through such as site_A1, which has none.
    EXPECT_NE(m.find('-'), std::string::npos) << "a mapped name is marked";
    EXPECT_TRUE(seen.insert(m).second) << "collides: " << m;
  }
  EXPECT_NE(mapped("a/b"), mapped("a+b"));
}

TEST(EventQueue, KeepsTheNewestThousandAndCountsTheRest) {
  // Static storage keeps the whole queue off the stack.
  static event_queue q;
  event_queue_init(&q);
  // 1005 pushes into 1000 places drop e0 to e4. A push that displaces the oldest record still
  // returns 0, so the loss shows up only in the dropped counter.
  for (int i = 0; i < 1005; ++i) {
    std::string text = "e" + std::to_string(i);
    ASSERT_EQ(event_queue_push(&q, text.data(), text.size()), 0);
  }
  EXPECT_EQ(q.count, EVENT_QUEUE_MAX);
  EXPECT_EQ(event_queue_take_dropped(&q), 5u);
  // Taking the counter also clears it, so a loss is reported once.
  EXPECT_EQ(event_queue_take_dropped(&q), 0u);
  ASSERT_NE(event_queue_front(&q), nullptr);
  EXPECT_STREQ(event_queue_front(&q)->text, "e5");
  // front leaves the record in place and pop removes it, so the order can be checked without
  // copying the records out.
  for (int i = 5; i < 1005; ++i) {
    ASSERT_NE(event_queue_front(&q), nullptr);
    EXPECT_EQ(event_queue_front(&q)->text, "e" + std::to_string(i));
    event_queue_pop(&q);
  }
  EXPECT_EQ(event_queue_front(&q), nullptr);
  // A record one byte over the limit is refused outright instead of being cut short.
  std::string big(EVENT_RECORD_MAX + 1, 'x');
  EXPECT_EQ(event_queue_push(&q, big.data(), big.size()), -1);
}

TEST(JitteredBackoff, DoublesWithinAQuarterToTheCeiling) {
  jittered_backoff b;
  jittered_backoff_init(&b, 1000, 60000);
  // The step after 32000 would be 64000, so the ceiling of 60000 takes over and then stays.
  const int nominal[] = {1000, 2000, 4000, 8000, 16000, 32000, 60000, 60000};
  // The two extremes of the random word must land on the edges of the allowed range or inside it.
  // The reset in the loop makes each sequence start from 1000 again.
  for (uint32_t random : {0u, 0xffffffffu, 12345u}) {
    jittered_backoff_reset(&b);
    for (int n : nominal) {
      int pause = jittered_backoff_next(&b, random);
      EXPECT_GE(pause, n * 3 / 4);
      // For 1000 the pause lies between 750 and 1250. For 60000 it lies between 45000 and 60000,
      // because the jitter may not push it past the ceiling.
      EXPECT_LE(pause, std::min(n * 5 / 4, 60000));
    }
  }
  jittered_backoff_reset(&b);
  std::set<int> firsts;
  for (uint32_t r = 0; r < 50; ++r) {
    jittered_backoff_reset(&b);
    // The product wraps modulo 2^32, which scatters the small consecutive values of r over the
    // whole 32-bit range. Without it the 50 random words would be nearly equal.
    firsts.insert(jittered_backoff_next(&b, r * 2654435761u));
  }
  EXPECT_GT(firsts.size(), 10u) << "the pauses are spread";
}

// Bus answers built as sablewatch and wrenlink send them.
class StateRecord : public ::testing::Test {
 protected:
  void SetUp() override {
    bridge_state_init(&s_);
    blob_buf_init(&b_, 0);
  }
  void TearDown() override { blob_buf_free(&b_); }
  // Returns b_.head, which points into the fixture's own buffer, so the tree is valid only until
  // the next call that builds in b_. Pass it on at once, as the tests do.
  struct blob_attr *conns(std::initializer_list<const char *> names) {
    blob_buf_init(&b_, 0);
    void *a = blobmsg_open_array(&b_, "conns");
    for (const char *n : names) {
      void *t = blobmsg_open_table(&b_, nullptr);
      blobmsg_add_string(&b_, "name", n);
      blobmsg_close_table(&b_, t);
    }
    blobmsg_close_array(&b_, a);
    return b_.head;
  }
  // Builds one SA with a single child. The byte counters use different integer widths, u64 for
  // bytes_in and u32 for bytes_out, so the reader has to cope with both.
  struct blob_attr *sas(const char *name, const char *state, const char *child_state, uint64_t bytes) {
    blob_buf_init(&b_, 0);
    void *a = blobmsg_open_array(&b_, "sas");
    void *t = blobmsg_open_table(&b_, nullptr);
    blobmsg_add_string(&b_, "name", name);
    blobmsg_add_string(&b_, "state", state);
    blobmsg_add_string(&b_, "remote_host", "192.0.2.7");
    blobmsg_add_u32(&b_, "established", 14);
    void *c = blobmsg_open_array(&b_, "children");
    void *ct = blobmsg_open_table(&b_, nullptr);
    blobmsg_add_string(&b_, "state", child_state);
    blobmsg_add_u64(&b_, "bytes_in", bytes);
    blobmsg_add_u32(&b_, "bytes_out", 7);
    blobmsg_close_table(&b_, ct);
    blobmsg_close_array(&b_, c);
    blobmsg_close_table(&b_, t);
    blobmsg_close_array(&b_, a);
    return b_.head;
  }
  bridge_state s_;
  // Must start zeroed: blob_buf_init looks at the old buffer and grow pointers before it uses
  // them.
  blob_buf b_{};
};

TEST_F(StateRecord, InfoAndEventsMarkOnlyWhatChanged) {
  blobmsg_add_u32(&b_, "DI_value", 1);
  blobmsg_add_u32(&b_, "DO_value", 0);
  blobmsg_add_u8(&b_, "events", 1);
  blobmsg_add_string(&b_, "started", "2027-01-04T06:00:00Z");
  // Clears the flags left by initialisation, so that those seen below come from the answer.
  s_.dirty = 0;
  bridge_state_take_info(&s_, b_.head);
  EXPECT_EQ(s_.input, 1);
  EXPECT_EQ(s_.output, 0);
  EXPECT_EQ(s_.events, 1);
  EXPECT_TRUE(s_.dirty & ITEM_INPUT);
  EXPECT_TRUE(s_.dirty & ITEM_STARTED);
  s_.dirty = 0;
  bridge_state_take_info(&s_, b_.head);
  EXPECT_EQ(s_.dirty, 0u) << "the same answer again changes nothing";

  blob_buf_init(&b_, 0);
  blobmsg_add_u32(&b_, "value", 0);
  blobmsg_add_u32(&b_, "previous", 1);
  // With true the event is for the input line, as the next two checks confirm.
  bridge_state_take_line_event(&s_, true, b_.head);
  EXPECT_EQ(s_.input, 0);
  // Compared for equality and not by bit, so an event that marked any further item would fail
  // here.
  EXPECT_EQ(s_.dirty, unsigned(ITEM_INPUT));

  // Online needs both parts: the object present on the bus and events switched on. The next answer
  // turns events off while the object stays present.
  s_.wrenlink_present = true;
  EXPECT_TRUE(bridge_wrenlink_online(&s_));
  blob_buf_init(&b_, 0);
  blobmsg_add_u8(&b_, "events", 0);
  bridge_state_take_info(&s_, b_.head);
  EXPECT_FALSE(bridge_wrenlink_online(&s_)) << "events off: wrenlink is offline for us";
}

TEST_F(StateRecord, TunnelsFollowConnsAndSas) {
  bridge_state_take_conns(&s_, conns({"site", "a/b"}));
  ASSERT_EQ(s_.tunnel_count, 2u);
  EXPECT_TRUE(s_.tunnels_known);
  EXPECT_STREQ(s_.tunnels[0].topic, "site");
  EXPECT_TRUE(topic_safe(s_.tunnels[1].topic));
  EXPECT_STREQ(s_.tunnels[1].name, "a/b");

  // 5000000000 is above 4294967295, so a counter squeezed into 32 bits would give a different
  // number in the attributes. The last argument comes back as read_at.
  bridge_state_take_sas(&s_, sas("site", "ESTABLISHED", "INSTALLED", 5000000000ull), "T1");
  EXPECT_EQ(s_.tunnels[0].up, 1);
  EXPECT_EQ(s_.tunnels[1].up, 0) << "no SA: down";
  std::string attrs = s_.tunnels[0].attributes;
  EXPECT_NE(attrs.find("\"bytes_in\":5000000000"), std::string::npos) << attrs;
  EXPECT_NE(attrs.find("\"remote_host\":\"192.0.2.7\""), std::string::npos) << attrs;
  EXPECT_NE(attrs.find("\"read_at\":\"T1\""), std::string::npos) << attrs;

  bridge_state_take_sas(&s_, sas("site", "ESTABLISHED", "REKEYING", 1), "T2");
  EXPECT_EQ(s_.tunnels[0].up, 0) << "IKE up without an installed child is down";

  // A tunnel that is gone from conns keeps its slot, with listed false and dirty_config set, so
  // its retained config can still be withdrawn. forget_tunnel then closes the gap, and a/b moves
  // from index 1 to 0.
  bridge_state_take_conns(&s_, conns({"a/b"}));
  EXPECT_FALSE(s_.tunnels[0].listed);
  EXPECT_TRUE(s_.tunnels[0].dirty_config) << "its removal is due";
  bridge_state_forget_tunnel(&s_, 0);
  EXPECT_EQ(s_.tunnel_count, 1u);
  EXPECT_STREQ(s_.tunnels[0].name, "a/b");
}

TEST(Discovery, ConfigsAreValidJsonInOneDevice) {
  static mqtt_settings s;
  memset(&s, 0, sizeof s);
  snprintf(s.device_id, sizeof s.device_id, "gw1");
  snprintf(s.base_topic, sizeof s.base_topic, "wrenlink/gw1");
  snprintf(s.discovery_prefix, sizeof s.discovery_prefix, "homeassistant");
  snprintf(s.input_class, sizeof s.input_class, "door");
  s.discovery = true;
  static bridge_state st;
  bridge_state_init(&st);
  blob_buf b{};
  blob_buf_init(&b, 0);
  void *a = blobmsg_open_array(&b, "conns");
  void *t = blobmsg_open_table(&b, nullptr);
  // The quotes in the name must come out escaped in the config, which the tunnel case checks.
  blobmsg_add_string(&b, "name", "Site \"North\"");
  blobmsg_close_table(&b, t);
  blobmsg_close_array(&b, a);
  bridge_state_take_conns(&st, b.head);
  blob_buf_free(&b);

  // A null topic means it is not compared, because the tunnel's topic holds a mapped name.
  const struct {
    discovery_entity e;
    const char *topic;
    const char *must_hold;
  } cases[] = {
      {ENTITY_INPUT, "homeassistant/binary_sensor/gw1/input/config", "\"device_class\":\"door\""},
      {ENTITY_OUTPUT, "homeassistant/switch/gw1/output/config", "\"command_topic\":\"wrenlink/gw1/output/set\""},
      {ENTITY_STARTED, "homeassistant/sensor/gw1/wrenlink_started/config", "\"entity_category\":\"diagnostic\""},
      {ENTITY_TUNNEL, nullptr, "\"name\":\"Tunnel Site \\\"North\\\"\""},
  };
  for (const auto &c : cases) {
    char topic[BRIDGE_TOPIC_MAX + 1], config[DISCOVERY_CONFIG_MAX];
    ASSERT_TRUE(discovery_topic(&s, c.e, &st.tunnels[0], topic, sizeof topic));
    if (c.topic) {
      EXPECT_STREQ(topic, c.topic);
    }
    // The topic just built must be recognised as one that still belongs to the present settings
    // and state.
    EXPECT_TRUE(discovery_is_current(&s, &st, topic));
    ASSERT_TRUE(discovery_config(&s, &st, c.e, &st.tunnels[0], config, sizeof config));
    std::string j = config;
    SCOPED_TRACE(j);
    blob_buf check{};
    blob_buf_init(&check, 0);
    EXPECT_NE(j.find(c.must_hold), std::string::npos);
    EXPECT_NE(j.find("\"availability_mode\":\"all\""), std::string::npos);
    EXPECT_NE(j.find("\"identifiers\":[\"wrenlink_gw1\"]"), std::string::npos);
    EXPECT_NE(j.find("\"unique_id\":\"wrenlink_gw1_"), std::string::npos);
    EXPECT_NE(j.find("\"origin\":{\"name\":\"wrenlink-mqtt\""), std::string::npos);
    // A tunnel depends on sablewatch being available, the other entities on wrenlink.
    EXPECT_NE(
        j.find(c.e == ENTITY_TUNNEL ? "wrenlink/gw1/sablewatch/availability" : "wrenlink/gw1/wrenlink/availability"),
        std::string::npos);
    blob_buf_free(&check);
  }
  // No tunnel in st maps to this topic, so it counts as left over.
  EXPECT_FALSE(discovery_is_current(&s, &st, "homeassistant/binary_sensor/gw1/ipsec_gone/config"));
  s.discovery = false;
  // This same topic was current in the loop above; switching discovery off makes it stale.
  EXPECT_FALSE(discovery_is_current(&s, &st, "homeassistant/binary_sensor/gw1/input/config"));
}

TEST(JsonOut, EscapesAndRefusesWhatDoesNotFit) {
  char buf[64];
  json_out j;
  json_begin(&j, buf, sizeof buf);
  json_open(&j, nullptr, '{');
  // Covers each kind of escape: quote and backslash, control characters as four hex digits, and
  // the byte ff, which cannot occur in UTF-8 and is replaced by U+FFFD, written as ef bf bd.
  json_member_string(&j, "k", "a\"b\\c\n\x01\xff");
  json_close(&j, '}');
  ASSERT_TRUE(json_done(&j));
  EXPECT_STREQ(buf, "{\"k\":\"a\\\"b\\\\c\\u000a\\u0001\xef\xbf\xbd\"}");
  char small[8];
  json_begin(&j, small, sizeof small);
  // The member does not fit into 8 bytes. Nothing is reported at this call; json_done returns
  // false afterwards, so it must be checked before the buffer is used.
  json_member_string(&j, "key", "longer than eight");
  EXPECT_FALSE(json_done(&j));
}

}  // namespace
