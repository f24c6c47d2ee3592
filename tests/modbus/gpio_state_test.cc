// The state record: filled from a "gpio info" answer, moved by the events,
// and the derived seconds.
#include <gtest/gtest.h>

#include <string>

extern "C" {
#include <libubox/blobmsg_json.h>
}
#include "gpio_state.h"

namespace {

// A message built from JSON, as the bus would hand it over.
struct message {
  // Each top-level JSON member becomes one attribute in the buffer. A text that does not parse
  // leaves ok false, which the first test asserts before it uses the message.
  explicit message(const std::string &json) {
    blob_buf_init(&buf, 0);
    ok = blobmsg_add_json_from_string(&buf, json.c_str());
  }
  // The pointer from get() leads into this buffer, so it is good only as long as the message
  // lives.
  ~message() { blob_buf_free(&buf); }
  blob_attr *get() { return buf.head; }
  blob_buf buf = {};
  bool ok;
};

// The starting record of several tests: input 1 after 4 changes, output 0 after 7 changes with
// cause sms, a revert due in 30 s. The expected 4, 7, CAUSE_SMS and 30 further down come from here
// and must change with it.
const char *INFO =
    R"({"DI_value": 1, "DO_value": 0, "input": {"offset": 3, "value": 1, "changes": 4},
        "output": {"offset": 2, "value": 0, "changes": 7, "cause": "sms"},
        "pending": [30], "revert_in": 30, "events": true, "uptime": 100})";

TEST(GpioState, InfoFillsTheWholeRecord) {
  gpio_state s;
  gpio_state_init(&s);
  message m(INFO);
  ASSERT_TRUE(m.ok);
  // The last argument is the time of the answer in milliseconds; the remaining revert time and the
  // uptime are worked out from it later.
  ASSERT_EQ(gpio_state_apply_info(&s, m.get(), 1000000), 0);
  EXPECT_EQ(s.availability, GPIO_LIVE);
  EXPECT_EQ(s.input, 1);
  EXPECT_EQ(s.output, 0);
  EXPECT_EQ(s.input_changes, 4u);
  EXPECT_EQ(s.output_changes, 7u);
  EXPECT_EQ(s.cause, CAUSE_SMS);
  // The 30 s run from the time of the answer, so the revert is due at 1030000. At 1029001 there
  // are 999 ms left, which still reads as 1; 0 appears only when the time is up.
  EXPECT_EQ(gpio_state_revert_in(&s, 1000000), 30u);
  EXPECT_EQ(gpio_state_revert_in(&s, 1000000 + 29001), 1u);  // rounded up
  EXPECT_EQ(gpio_state_revert_in(&s, 1000000 + 30000), 0u);
  EXPECT_EQ(gpio_state_uptime(&s, 1000000), 100u);
  // Uptime rounds down, unlike the revert time: 100 s plus 5.5 s reads as 105.
  EXPECT_EQ(gpio_state_uptime(&s, 1000000 + 5500), 105u);

  gpio_state_away(&s);
  EXPECT_EQ(s.availability, GPIO_AWAY);
  EXPECT_EQ(s.input, 1) << "last values kept";
  // The derived seconds are not kept as the line values are: both read 0 while away, even at the
  // time of the answer, when they were 100 and 30.
  EXPECT_EQ(gpio_state_uptime(&s, 1000000), 0u);
  EXPECT_EQ(gpio_state_revert_in(&s, 1000000), 0u);
}

TEST(GpioState, EventsOffMeansNotLive) {
  gpio_state s;
  gpio_state_init(&s);
  // No revert_in here: with nothing pending the answer is complete without it, and the revert time
  // reads 0.
  message m(R"({"input": {"value": 0, "changes": 0}, "output": {"value": 1, "changes": 1, "cause": "start"},
               "pending": [], "events": false, "uptime": 3})");
  ASSERT_EQ(gpio_state_apply_info(&s, m.get(), 0), 0);
  EXPECT_EQ(s.availability, GPIO_NOT_LIVE);
  EXPECT_EQ(s.cause, CAUSE_START);
  EXPECT_EQ(gpio_state_revert_in(&s, 0), 0u);
}

TEST(GpioState, MalformedAnswersChangeNothing) {
  // The rows after the empty object break one rule each: output missing, a value other than 0 or
  // 1, a negative count, a number given as a string, uptime missing.
  const char *bad[] = {
      R"({})",
      R"({"input": {"value": 1, "changes": 1}, "uptime": 1})",
      R"({"input": {"value": 2, "changes": 1}, "output": {"value": 0, "changes": 0}, "uptime": 1})",
      R"({"input": {"value": 1, "changes": -1}, "output": {"value": 0, "changes": 0}, "uptime": 1})",
      R"({"input": {"value": "1", "changes": 1}, "output": {"value": 0, "changes": 0}, "uptime": 1})",
      R"({"input": {"value": 1, "changes": 1}, "output": {"value": 0, "changes": 0}})",
  };
  for (const char *json : bad) {
    gpio_state s;
    gpio_state_init(&s);
    message m(json);
    EXPECT_EQ(gpio_state_apply_info(&s, m.get(), 0), -1) << json;
    // Had a refused answer been applied in part, the record could claim to be live with values
    // that were never read.
    EXPECT_EQ(s.availability, GPIO_AWAY) << json;
  }
}

// One event applied to the record from INFO. The fields after rc are the whole record expected
// afterwards, so a row with rc -1 repeats the values of INFO.
struct event_case {
  const char *type;
  const char *json;
  int rc;
  int input, output;
  uint32_t input_changes, output_changes;
  gpio_cause cause;
  uint32_t revert_in;
};

TEST(GpioState, EventsMoveTheRecord) {
  // A valid line event raises its own counter by one, input from 4 to 5 or output from 7 to 8, and
  // leaves the revert at 30; only a timer event moves that. A timer event without "pending" is
  // refused, so its 45 is not taken over.
  const event_case cases[] = {
      {"input", R"({"value": 0, "previous": 1})", 0, 0, 0, 5, 7, CAUSE_SMS, 30},
      {"input", R"({"value": 7})", -1, 1, 0, 4, 7, CAUSE_SMS, 30},
      {"output", R"({"value": 1, "previous": 0, "cause": "bus"})", 0, 1, 1, 4, 8, CAUSE_BUS, 30},
      {"output", R"({"value": 0, "previous": 1, "cause": "timer"})", 0, 1, 0, 4, 8, CAUSE_TIMER, 30},
      {"output", R"({"previous": 1})", -1, 1, 0, 4, 7, CAUSE_SMS, 30},
      {"timer", R"({"pending": 0, "revert_in": 0})", 0, 1, 0, 4, 7, CAUSE_SMS, 0},
      {"timer", R"({"pending": 2, "revert_in": 45})", 0, 1, 0, 4, 7, CAUSE_SMS, 45},
      {"timer", R"({"revert_in": 45})", -1, 1, 0, 4, 7, CAUSE_SMS, 30},
  };
  for (const auto &c : cases) {
    gpio_state s;
    gpio_state_init(&s);
    message info(INFO);
    ASSERT_EQ(gpio_state_apply_info(&s, info.get(), 0), 0);
    message m(c.json);
    std::string type = c.type;
    // Only the timer call takes a time, because it sets a new due time from the seconds in the
    // event. With 0 here and in the check below, the seconds come back unchanged.
    int rc = type == "input"    ? gpio_state_apply_input(&s, m.get())
             : type == "output" ? gpio_state_apply_output(&s, m.get())
                                : gpio_state_apply_timer(&s, m.get(), 0);
    EXPECT_EQ(rc, c.rc) << c.type << " " << c.json;
    EXPECT_EQ(s.input, c.input) << c.json;
    EXPECT_EQ(s.output, c.output) << c.json;
    EXPECT_EQ(s.input_changes, c.input_changes) << c.json;
    EXPECT_EQ(s.output_changes, c.output_changes) << c.json;
    EXPECT_EQ(s.cause, c.cause) << c.json;
    EXPECT_EQ(gpio_state_revert_in(&s, 0), c.revert_in) << c.json;
  }
}

TEST(GpioState, SetAnswerCountsTheChangeOnlyWithoutEvents) {
  for (bool events : {true, false}) {
    gpio_state s;
    gpio_state_init(&s);
    message info(events ? INFO : R"({"input": {"value": 1, "changes": 4}, "output": {"value": 0, "changes": 7},
                                    "events": false, "uptime": 1})");
    ASSERT_EQ(gpio_state_apply_info(&s, info.get(), 0), 0);
    message m(R"({"DO_value": 1, "DI_value": 0, "revert_in": 10})");
    ASSERT_EQ(gpio_state_apply_set(&s, m.get(), 0), 0);
    EXPECT_EQ(s.output, 1);
    EXPECT_EQ(gpio_state_revert_in(&s, 0), 10u);
    // With events the gpio.output event counts it (and the input's own).
    EXPECT_EQ(s.output_changes, events ? 7u : 8u);
    // With events on, the answer's DI_value is left to the input event, so the input stays 1.
    // Without events the answer is the only news, so the input moves to 0 and the output count
    // goes from 7 to 8. Counting in both places would count one change twice.
    EXPECT_EQ(s.input, events ? 1 : 0);
  }
}

}  // namespace
