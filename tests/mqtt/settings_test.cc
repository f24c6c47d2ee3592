// wrenlink-mqtt's settings loader: each setting good and bad, the defaults,
// the checks across the file, and that no refusal shows a value or the
// password file's content.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "mqtt_settings.h"
#include "subprocess.h"

namespace {

// Writes settings text to temporary files, runs mqtt_settings_load on them and inspects the filled
// mqtt_settings or its error text. load() passes its content through file(), keeps the path in
// path_ for comparing messages, and leaves the outcome in s_, which successive loads in one test
// share. Paths made by file() are remembered so that TearDown can unlink them, also after an
// ASSERT has ended the test body early. A separate plain test covers how host names become device
// ids.
class MqttSettings : public ::testing::Test {
 protected:
  void TearDown() override {
    for (auto &p : paths_) unlink(p.c_str());
  }
  std::string file(const std::string &content, mode_t mode = 0600) {
    std::string p = test_support::write_temp_file("mqtt-settings", content, mode);
    EXPECT_NE(p, "");
    paths_.push_back(p);
    return p;
  }
  int load(const std::string &content, const char *host = "gw-7.example") {
    path_ = file(content);
    return mqtt_settings_load(path_.c_str(), host, &s_);
  }
  mqtt_settings s_{};
  std::string path_;
  std::vector<std::string> paths_;
};

TEST_F(MqttSettings, DefaultsFollowTheHostNameAndTls) {
  ASSERT_EQ(load("broker mq.example\n"), 0) << s_.error;
  // The dot of gw-7.example becomes an underscore while the hyphen stays.
  EXPECT_STREQ(s_.device_id, "gw-7_example");
  EXPECT_STREQ(s_.base_topic, "wrenlink/gw-7_example");
  EXPECT_STREQ(s_.discovery_prefix, "homeassistant");
  EXPECT_TRUE(s_.discovery);
  EXPECT_EQ(s_.keepalive_s, 60u);
  EXPECT_EQ(s_.brokers[0].port, MQTT_PORT_PLAIN);
  EXPECT_STREQ(s_.input_class, "");

  ASSERT_EQ(load("broker mq.example\ncafile /etc/ssl/ca.pem\nbroker [fd00::1]\nbroker 10.0.0.2:1884\n"), 0) << s_.error;
  ASSERT_EQ(s_.broker_count, 3u);
  EXPECT_EQ(s_.brokers[0].port, MQTT_PORT_TLS);
  EXPECT_STREQ(s_.brokers[1].host, "fd00::1");
  EXPECT_EQ(s_.brokers[1].port, MQTT_PORT_TLS);
  EXPECT_STREQ(s_.brokers[2].host, "10.0.0.2");
  EXPECT_EQ(s_.brokers[2].port, 1884u);
}

TEST_F(MqttSettings, EverySettingIsTaken) {
  // The text also holds a comment, an empty line and blanks around a broker line, none of which
  // may disturb the values. keepalive 5 is the lowest value taken; 4 is refused in the next test.
  ASSERT_EQ(load("# fleet\n\n  broker a.example:8883  \nbroker b.example:8884\ncafile /ca.pem\n"
                 "certfile /c.pem\nkeyfile /k.pem\nusername gw1\ndevice_id Site_3-b\n"
                 "base_topic plant/north/gw\ndiscovery_prefix ha\ndiscovery off\nkeepalive 5\n"
                 "input_class door\n"),
            0)
      << s_.error;
  EXPECT_EQ(s_.broker_count, 2u);
  EXPECT_STREQ(s_.brokers[0].host, "a.example");
  EXPECT_EQ(s_.brokers[1].port, 8884u);
  EXPECT_STREQ(s_.certfile, "/c.pem");
  EXPECT_STREQ(s_.keyfile, "/k.pem");
  EXPECT_STREQ(s_.username, "gw1");
  EXPECT_STREQ(s_.device_id, "Site_3-b");
  EXPECT_STREQ(s_.base_topic, "plant/north/gw");
  EXPECT_STREQ(s_.discovery_prefix, "ha");
  EXPECT_FALSE(s_.discovery);
  EXPECT_EQ(s_.keepalive_s, 5u);
  EXPECT_STREQ(s_.input_class, "door");
}

TEST_F(MqttSettings, RefusalsNameTheFileAndLine) {
  const struct {
    std::string content;
    const char *where;  // ":<line>: " or ": " for checks across the file
    const char *what;
  } cases[] = {
      {"", ": ", "no broker"},
      {"broker\n", ":1: ", "host is empty"},
      {"broker a:0\n", ":1: ", "port is not"},
      {"broker a:65536\n", ":1: ", "port is not"},
      {"broker a:x\n", ":1: ", "port is not"},
      {"broker fd00::1\n", ":1: ", "[ADDRESS]:PORT"},
      {"broker [fd00::1\n", ":1: ", "closing ']'"},
      {"broker a/b\n", ":1: ", "character no host name has"},
      {"broker a\n#\nbrokr b\n", ":3: ", "unknown setting"},
      {"broker a\ncafile ca.pem\n", ":2: ", "absolute path"},
      {"broker a\ncafile /a\ncafile /b\n", ":3: ", "given again (first on line 2)"},
      {"broker a\ndevice_id a/b\n", ":2: ", "only letters"},
      {"broker a\ndevice_id +\n", ":2: ", "only letters"},
      {"broker a\ndevice_id " + std::string(65, 'x') + "\n", ":2: ", "1 to 64"},
      {"broker a\nbase_topic a/+/b\n", ":2: ", "base_topic"},
      {"broker a\nbase_topic a/#\n", ":2: ", "base_topic"},
      {"broker a\nbase_topic a//b\n", ":2: ", "base_topic"},
      {"broker a\nbase_topic $SYS/x\n", ":2: ", "base_topic"},
      {"broker a\ndiscovery_prefix /ha\n", ":2: ", "discovery_prefix"},
      {"broker a\ndiscovery maybe\n", ":2: ", "on or off"},
      {"broker a\nkeepalive 4\n", ":2: ", "5 to 3600"},
      {"broker a\nkeepalive 3601\n", ":2: ", "5 to 3600"},
      {"broker a\ninput_class Door!\n", ":2: ", "device class"},
      {"broker a\n" + std::string(600, 'x') + "\n", ":2: ", "longer than 511"},
      {"broker a\ncafile /ca\ncertfile /c\n", ": ", "go together"},
      {"broker a\ncertfile /c\nkeyfile /k\n", ": ", "needs cafile"},
      {"broker a\npassword_file /p\n", ": ", "needs username"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.content);
    ASSERT_EQ(load(c.content), -1);
    std::string err = s_.error;
    // rfind from position 0 can match only at the start, so this is a prefix test: the message
    // must open with the path, followed for instance by ":3: ". Comment lines count towards that
    // number, as the brokr case shows.
    EXPECT_EQ(err.rfind(path_ + c.where, 0), 0u) << err;
    EXPECT_NE(err.find(c.what), std::string::npos) << err;
  }
}

TEST_F(MqttSettings, NoRefusalShowsTheLine) {
  // A mistyped keyword may stand before a secret.
  ASSERT_EQ(load("broker a\npasword hunter2-secret\n"), -1);
  EXPECT_EQ(std::string(s_.error).find("hunter2"), std::string::npos) << s_.error;
  // The hex escape ends at 01 because h is no hex digit. A secret starting with a digit or with a
  // to f would be swallowed by the escape.
  ASSERT_EQ(load("broker a\nusername \x01hunter2-secret\n"), -1);
  EXPECT_EQ(std::string(s_.error).find("hunter2"), std::string::npos) << s_.error;
}

TEST_F(MqttSettings, PasswordFileIsReadAndGuarded) {
  // The password is the first line without its newline; the second line must not reach
  // s_.password.
  std::string pw = file("s3cret-pass\nsecond line\n", 0600);
  ASSERT_EQ(load("broker a\nusername gw\npassword_file " + pw + "\n"), 0) << s_.error;
  EXPECT_TRUE(s_.has_password);
  EXPECT_STREQ(s_.password, "s3cret-pass");

  // Read permission for the group (040) or for others (004) gets the file refused. Mode 0620 lets
  // the group write but not read, and is taken.
  const struct {
    mode_t mode;
    bool taken;
  } modes[] = {{0400, true}, {0600, true}, {0640, false}, {0604, false}, {0644, false}, {0620, true}};
  for (const auto &m : modes) {
    // The trace prints the mode in decimal, so 0640 shows up as 416.
    SCOPED_TRACE(m.mode);
    ASSERT_EQ(chmod(pw.c_str(), m.mode), 0);
    int rc = load("broker a\nusername gw\npassword_file " + pw + "\n");
    EXPECT_EQ(rc == 0, m.taken) << s_.error;
    if (!m.taken) {
      std::string err = s_.error;
      EXPECT_NE(err.find("group or others may read it"), std::string::npos) << err;
      EXPECT_EQ(err.find("s3cret"), std::string::npos) << err;
    }
  }
  // An empty file, a blank first line and an overlong password are refused. The search for ppp
  // matters for the third, whose content must not appear in the message.
  for (const std::string &content : {std::string(), std::string("\n"), std::string(300, 'p')}) {
    std::string bad = file(content, 0600);
    ASSERT_EQ(load("broker a\nusername gw\npassword_file " + bad + "\n"), -1);
    EXPECT_EQ(std::string(s_.error).find("ppp"), std::string::npos) << s_.error;
  }
  ASSERT_EQ(load("broker a\nusername gw\npassword_file /nonexistent/pw\n"), -1);
  EXPECT_NE(std::string(s_.error).find("No such file"), std::string::npos) << s_.error;
}

TEST(MqttDeviceId, HostNamesAreReduced) {
  // Characters are replaced one for one, so a/b+#c gives a_b__c with two underscores in a row. An
  // empty host name falls back to wrenlink.
  const struct {
    const char *host;
    const char *id;
  } cases[] = {{"gw1", "gw1"}, {"gw.site-3", "gw_site-3"}, {"", "wrenlink"}, {"a/b+#c", "a_b__c"}};
  for (const auto &c : cases) {
    char id[MQTT_DEVICE_ID_MAX + 1];
    mqtt_device_id_from_host(c.host, id, sizeof id);
    EXPECT_STREQ(id, c.id) << c.host;
  }
  // A host name of 100 characters is cut to MQTT_DEVICE_ID_MAX; the extra byte is for the
  // terminator.
  char id[MQTT_DEVICE_ID_MAX + 1];
  mqtt_device_id_from_host(std::string(100, 'h').c_str(), id, sizeof id);
  EXPECT_EQ(strlen(id), MQTT_DEVICE_ID_MAX);
}

}  // namespace
