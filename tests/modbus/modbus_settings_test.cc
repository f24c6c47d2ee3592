// wrenlink-modbus's settings file: defaults, every setting, and each
// refusal as one line with the file and the line.
#include <gtest/gtest.h>

#include <string>

#include "fd_capture.h"
#include "modbus_settings.h"

namespace {

// Empty text is a valid file: the result is 0, and each field has the value that a missing setting
// gets.
TEST(ModbusSettings, Defaults) {
  modbus_settings s;
  ASSERT_EQ(modbus_settings_parse(&s, "f", "", 0), 0);
  EXPECT_STREQ(s.listen, "127.0.0.1");
  EXPECT_EQ(s.port, 502);
  EXPECT_EQ(s.unit_id, 1);
  EXPECT_FALSE(s.writes);
  EXPECT_EQ(s.allow.count, 0u);
  EXPECT_EQ(s.max_connections, 8u);
  EXPECT_EQ(s.idle_timeout_s, 60u);
}

// The text mixes forms that must be accepted: names and on/off in other case, a comment after a
// value, a blank line, a CRLF ending and a last line without a newline. The allow lines add up, 2
// + 1 = 3 entries, and 247, 64 and 86400 are the highest values allowed.
TEST(ModbusSettings, EverySetting) {
  std::string text =
      "# the plant's SCADA\n"
      "LISTEN ::   # every address\n"
      "port 1502\n"
      "\n"
      "unit_id 247\n"
      "writes On\n"
      "allow 10.0.0.0/8 192.0.2.7\r\n"
      "allow fd00::/8\n"
      "max_connections 64\n"
      "idle_timeout 86400";
  modbus_settings s;
  ASSERT_EQ(modbus_settings_parse(&s, "f", text.data(), text.size()), 0);
  EXPECT_STREQ(s.listen, "::");
  EXPECT_EQ(s.port, 1502);
  EXPECT_EQ(s.unit_id, 247);
  EXPECT_TRUE(s.writes);
  EXPECT_EQ(s.allow.count, 3u);
  EXPECT_EQ(s.max_connections, 64u);
  EXPECT_EQ(s.idle_timeout_s, 86400u);
}

// message is compared with the whole of what is written to stderr, so a second line would fail the
// test.
struct refusal {
  const char *text;
  const char *message;
};

TEST(ModbusSettings, RefusalsNameFileAndLine) {
  const refusal cases[] = {
      {"port 0\n", "m.conf:1: port needs a number from 1 to 65535\n"},
      {"\nport 65536\n", "m.conf:2: port needs a number from 1 to 65535\n"},
      {"port 502 503\n", "m.conf:1: port takes one value\n"},
      {"port\n", "m.conf:1: port needs a number from 1 to 65535\n"},
      {"port +5\n", "m.conf:1: port needs a number from 1 to 65535\n"},
      {"unit_id 0\n", "m.conf:1: unit_id needs a number from 1 to 247 (255 and 0 are answered anyway)\n"},
      {"unit_id 255\n", "m.conf:1: unit_id needs a number from 1 to 247 (255 and 0 are answered anyway)\n"},
      {"writes yes\n", "m.conf:1: writes needs on or off\n"},
      {"listen gateway.example\n", "m.conf:1: listen needs an IPv4 or IPv6 address (127.0.0.1, ::1, 0.0.0.0, ::)\n"},
      {"allow\n", "m.conf:1: allow needs one or more addresses or networks\n"},
      {"allow 10.0.0.0/8 10.0.0.0/40\n",
       "m.conf:1: '10.0.0.0/40' is not an address or network (192.0.2.7, 10.0.0.0/8, fd00::/8)\n"},
      {"max_connections 65\n", "m.conf:1: max_connections needs a number from 1 to 64\n"},
      {"idle_timeout 0\n", "m.conf:1: idle_timeout needs seconds from 1 to 86400\n"},
      {"password secret\n",
       "m.conf:1: unknown setting 'password' (listen, port, unit_id, writes, allow, max_connections, idle_timeout)\n"},
      {"port\x01 5\n",
       "m.conf:1: unknown setting 'port\\x01' (listen, port, unit_id, writes, allow, max_connections, idle_timeout)\n"},
  };
  for (const auto &c : cases) {
    modbus_settings s;
    std::string text = c.text;
    // A new capture for each row, so a message cannot be mixed with that of the row before.
    test_support::fd_capture err(2);
    EXPECT_EQ(modbus_settings_parse(&s, "m.conf", text.data(), text.size()), -1) << c.text;
    EXPECT_EQ(err.text(), c.message) << c.text;
    EXPECT_EQ(s.port, 502) << "defaults kept";
  }
}

TEST(ModbusSettings, LongLinesAndNulBytes) {
  modbus_settings s;
  // The length limit applies to comments too: this line has nothing but 600 '#' characters.
  std::string text = "port 1502\n" + std::string(600, '#') + "\n";
  test_support::fd_capture err(2);
  EXPECT_EQ(modbus_settings_parse(&s, "m.conf", text.data(), text.size()), -1);
  EXPECT_EQ(err.text(), "m.conf:2: line longer than 511 bytes\n");
  // The length is given because the constructor would otherwise stop at the NUL: 9 characters, the
  // NUL and the newline make 11.
  text = std::string("port 1502\0\n", 11);
  // Starts a second capture while err is still in scope, so that err2 holds the second message
  // alone.
  test_support::fd_capture err2(2);
  EXPECT_EQ(modbus_settings_parse(&s, "m.conf", text.data(), text.size()), -1);
  EXPECT_EQ(err2.text(), "m.conf:1: NUL byte in the line\n");
}

TEST(ModbusSettings, AMissingFile) {
  modbus_settings s;
  test_support::fd_capture err(2);
  // A file that cannot be opened is an error and does not fall back to the defaults; the message
  // has no line number, as no line was read.
  EXPECT_EQ(modbus_settings_load(&s, "/nonexistent/modbus.conf"), -1);
  EXPECT_EQ(err.text(), "/nonexistent/modbus.conf: cannot read: No such file or directory\n");
}

}  // namespace
