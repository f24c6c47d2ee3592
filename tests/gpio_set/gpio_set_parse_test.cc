// gpio_set_parse on messages built with blobmsg directly: every integer
// width, booleans, other types, unknown and repeated keys; one log line for
// each refusal.
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "fd_capture.h"
#include "gpio_set.h"

namespace {

using build_fn = std::function<void(blob_buf *)>;

// One message and what the parser must make of it. The value and timeout columns are compared only
// for accepted messages, so the zeros in refused rows assert nothing.
struct parse_case {
  const char *name;
  build_fn build;
  bool accepted;
  int value;
  unsigned timeout;
  const char *log;  // the one line printed on a refusal
};

// GoogleTest finds this by argument-dependent lookup and names the case in failures.
void PrintTo(const parse_case &c, std::ostream *os) { *os << c.name; }

const parse_case CASES[] = {
    {"int32_one", [](blob_buf *b) { blobmsg_add_u32(b, "value", 1); }, true, 1, 0, ""},
    {"bool_true", [](blob_buf *b) { blobmsg_add_u8(b, "value", 1); }, true, 1, 0, ""},
    {"bool_false", [](blob_buf *b) { blobmsg_add_u8(b, "value", 0); }, true, 0, 0, ""},
    {"int16_zero", [](blob_buf *b) { blobmsg_add_u16(b, "value", 0); }, true, 0, 0, ""},
    {"int64_one_timeout_int64_max",
     [](blob_buf *b) {
       blobmsg_add_u64(b, "value", 1);
       // The largest timeout accepted; one more is refused in timeout_too_long.
       blobmsg_add_u64(b, "timeout", 4294967);
     },
     true, 1, 4294967, ""},
    {"timeout_int16_first",
     [](blob_buf *b) {
       // The timeout comes before the value here, so the result must not depend on key order.
       blobmsg_add_u16(b, "timeout", 30);
       blobmsg_add_u32(b, "value", 0);
     },
     true, 0, 30, ""},
    {"missing", [](blob_buf *) {}, false, 0, 0, "GPIO UBUS: set refused: 'value' is missing\n"},
    {"value_two", [](blob_buf *b) { blobmsg_add_u32(b, "value", 2); }, false, 0, 0,
     "GPIO UBUS: set refused: 'value' must be 0, 1, false or true\n"},
    {"value_int64_wraps_to_one", [](blob_buf *b) { blobmsg_add_u64(b, "value", (1ull << 32) + 1); }, false, 0, 0,
     "GPIO UBUS: set refused: 'value' must be 0, 1, false or true\n"},
    {"value_string", [](blob_buf *b) { blobmsg_add_string(b, "value", "1"); }, false, 0, 0,
     "GPIO UBUS: set refused: 'value' must be 0, 1, false or true\n"},
    {"value_table",
     [](blob_buf *b) {
       void *t = blobmsg_open_table(b, "value");
       blobmsg_close_table(b, t);
     },
     false, 0, 0, "GPIO UBUS: set refused: 'value' must be 0, 1, false or true\n"},
    {"timeout_negative_int32",
     [](blob_buf *b) {
       blobmsg_add_u32(b, "value", 1);
       // Stored as the bits 0xffffffff, which are out of range whether read as -1 or as
       // 4294967295.
       blobmsg_add_u32(b, "timeout", static_cast<uint32_t>(-1));
     },
     false, 0, 0, "GPIO UBUS: set refused: 'timeout' must be an integer from 0 to 4294967\n"},
    {"timeout_too_long",
     [](blob_buf *b) {
       blobmsg_add_u32(b, "value", 1);
       blobmsg_add_u32(b, "timeout", 4294968);
     },
     false, 0, 0, "GPIO UBUS: set refused: 'timeout' must be an integer from 0 to 4294967\n"},
    {"timeout_bool",
     [](blob_buf *b) {
       blobmsg_add_u32(b, "value", 1);
       // As a number 1 would be in range, so this refusal rests on the type alone. The same type
       // is accepted for 'value'.
       blobmsg_add_u8(b, "timeout", 1);
     },
     false, 0, 0, "GPIO UBUS: set refused: 'timeout' must be an integer from 0 to 4294967\n"},
    {"repeated_value",
     [](blob_buf *b) {
       blobmsg_add_u32(b, "value", 1);
       // Each entry would be valid alone; only the repetition is wrong.
       blobmsg_add_u32(b, "value", 0);
     },
     false, 0, 0, "GPIO UBUS: set refused: 'value' is given twice\n"},
    {"unknown_key_escaped",
     [](blob_buf *b) {
       blobmsg_add_u32(b, "value", 1);
       // The key imitates a log line and holds a real newline. The expected text shows it as a
       // backslash and an n, so the refusal stays on one line.
       blobmsg_add_u32(b, "GPIO UBUS: set DO=1\nx", 1);
     },
     false, 0, 0, "GPIO UBUS: set refused: 'GPIO UBUS: set DO=1\\nx' is not a known key\n"},
};

class SetParse : public ::testing::TestWithParam<parse_case> {};

TEST_P(SetParse, AcceptsOrRefusesInOneLine) {
  const parse_case &c = GetParam();
  blob_buf b = {};
  ASSERT_EQ(blob_buf_init(&b, 0), 0);
  c.build(&b);
  // No accepted row expects -1 or 99, so a parser that accepts without filling the request is
  // noticed.
  gpio_set_request out = {-1, 99};
  bool accepted;
  std::string log;
  {
    test_support::fd_capture captured(1);
    accepted = gpio_set_parse(b.head, &out);
    // Text printed through stdio may still sit in its buffer, so it is flushed before the capture
    // is read.
    fflush(stdout);
    log = captured.text();
  }
  blob_buf_free(&b);
  EXPECT_EQ(accepted, c.accepted);
  // Accepted rows expect an empty log.
  EXPECT_EQ(log, c.log);
  if (c.accepted) {
    EXPECT_EQ(out.value, c.value);
    EXPECT_EQ(out.timeout, c.timeout);
  }
}

// The case names become part of the test names, so they must be unique and use only letters,
// digits and underscores.
INSTANTIATE_TEST_SUITE_P(Messages, SetParse, ::testing::ValuesIn(CASES),
                         [](const ::testing::TestParamInfo<parse_case> &i) { return std::string(i.param.name); });

}  // namespace
