// The command payloads of `<base>/output/set`: the three forms taken, and
// everything near them refused.
#include <gtest/gtest.h>

#include <string>

#include "command_payload.h"

namespace {

// Feeds byte strings to command_payload_parse and checks the return code, the filled
// output_command and the reason text. Payloads go in as a pointer and a length, so an embedded NUL
// reaches the parser like any other byte. One table lists accepted inputs with their expected
// fields, a second lists refused ones, and the last test probes the size limit from both sides.
TEST(CommandPayload, TheThreeFormsAreTaken) {
  const struct {
    std::string payload;
    int value;
    bool has_timeout;
    uint32_t timeout;
  } cases[] = {
      {"ON", 1, false, 0},
      {"OFF", 0, false, 0},
      {"{\"value\": 1}", 1, false, 0},
      {"{\"value\":0,\"timeout\":30}", 0, true, 30},
      {" { \"timeout\" : 0 , \"value\" : 1 } \n", 1, true, 0},
      {"{\"value\": true, \"timeout\": 4294967}", 1, true, 4294967},
      {"{\"value\": false}", 0, false, 0},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.payload);
    output_command cmd;
    const char *why = nullptr;
    ASSERT_EQ(command_payload_parse(c.payload.data(), c.payload.size(), &cmd, &why), 0) << why;
    EXPECT_EQ(cmd.value, c.value);
    EXPECT_EQ(cmd.has_timeout, c.has_timeout);
    EXPECT_EQ(cmd.timeout_s, c.timeout);
  }
}

TEST(CommandPayload, EverythingElseIsRefused) {
  // Two entries give std::string an explicit length, since the plain constructor would stop at the
  // NUL and turn the first of them into a valid ON. The last entry is well-formed JSON of 25 + 240
  // + 1 = 266 bytes, so its length alone gets it refused.
  const std::string cases[] = {
      "",
      "on",
      "On",
      "ON ",
      " OFF",
      "ONN",
      "1",
      "true",
      "{}",
      "{\"value\": 2}",
      "{\"value\": -1}",
      "{\"value\": 01}",
      "{\"value\": 1.0}",
      "{\"value\": 1e0}",
      "{\"value\": \"1\"}",
      "{\"value\": 1, \"value\": 0}",
      "{\"value\": 1, \"timeout\": 4294968}",
      "{\"value\": 1, \"timeout\": 99999999999999999999999}",
      "{\"value\": 1, \"timeout\": -5}",
      "{\"value\": 1, \"timeout\": 3, \"timeout\": 4}",
      "{\"value\": 1, \"extra\": 1}",
      "{\"value\": 1,}",
      "{\"value\": 1",
      "{\"value\": 1}}",
      "{\"value\": 1} x",
      "{\"val\\u0075e\": 1}",
      "[1]",
      std::string("ON\0", 3),
      std::string("{\"value\": 1}\0", 13),
      "{\"value\": 1, \"timeout\": 1" + std::string(240, ' ') + "}",
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c);
    output_command cmd;
    const char *why = nullptr;
    EXPECT_EQ(command_payload_parse(c.data(), c.size(), &cmd, &why), -1);
    EXPECT_NE(why, nullptr);
  }
}

TEST(CommandPayload, TheLengthBoundCountsEveryByte) {
  // The JSON without padding takes 12 bytes, 11 before the spaces and the closing brace, so the
  // total is exactly COMMAND_PAYLOAD_MAX.
  std::string fits = "{\"value\": 1" + std::string(COMMAND_PAYLOAD_MAX - 12, ' ') + "}";
  ASSERT_EQ(fits.size(), COMMAND_PAYLOAD_MAX);
  output_command cmd;
  EXPECT_EQ(command_payload_parse(fits.data(), fits.size(), &cmd, nullptr), 0);
  std::string over = fits + " ";
  const char *why = nullptr;
  EXPECT_EQ(command_payload_parse(over.data(), over.size(), &cmd, &why), -1);
  EXPECT_STREQ(why, "longer than 256 bytes");
}

}  // namespace
