// The "gpio" object's "set" and "info" and the bus events, end to end: the
// real daemon on the host bus daemon and the simulated chip, called through
// the host client. The output is active-low: the logical 1 is the level 0.
#include <json-c/json.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <memory>
#include <regex>

#include "wrenlink_fixture.h"

namespace wrenlink_test {
namespace {

using json_ptr = std::unique_ptr<json_object, decltype(&json_object_put)>;

// The returned pointer owns the whole tree and frees it when it goes out of scope. Text that is
// not JSON, an empty answer included, gives a null pointer, for which no deleter runs.
json_ptr parse(const std::string &text) { return json_ptr(json_tokener_parse(text.c_str()), json_object_put); }

// The member at a dotted path ("output.cause"), or null.
json_object *member(json_object *obj, const std::string &path) {
  // For "output.cause" the first pass finds the dot at 6 and steps into "output"; the second
  // starts at 7, finds no dot, takes "cause" and ends. A missing key, a step into something that
  // is not an object and a JSON null all come back as null. The result is borrowed from obj's
  // tree, so the json_ptr that owns it must outlive it.
  size_t from = 0;
  while (obj) {
    size_t dot = path.find('.', from);
    std::string key = path.substr(from, dot == std::string::npos ? std::string::npos : dot - from);
    json_object *next = nullptr;
    if (!json_object_object_get_ex(obj, key.c_str(), &next)) return nullptr;
    obj = next;
    if (dot == std::string::npos) break;
    from = dot + 1;
  }
  return obj;
}

// ASSERT macros cannot be used in a function that returns a value, so a missing member is recorded
// as a failure and the test goes on with -1. A member of another type is recorded too, and then
// converted by json-c.
int64_t int_at(json_object *obj, const std::string &path) {
  json_object *m = member(obj, path);
  EXPECT_TRUE(m && json_object_is_type(m, json_type_int)) << path << " in " << json_object_to_json_string(obj);
  return m ? json_object_get_int64(m) : -1;
}

// The text is copied out of the tree, so the result may outlive the answer. A missing member is a
// recorded failure and yields "", which is why a check against "" still fails when the key is
// absent.
std::string string_at(json_object *obj, const std::string &path) {
  json_object *m = member(obj, path);
  EXPECT_TRUE(m && json_object_is_type(m, json_type_string)) << path << " in " << json_object_to_json_string(obj);
  return m ? json_object_get_string(m) : "";
}

// A missing member reads as false but has already been recorded as a failure, so EXPECT_FALSE on
// the result cannot pass merely because the key is gone.
bool bool_at(json_object *obj, const std::string &path) {
  json_object *m = member(obj, path);
  EXPECT_TRUE(m && json_object_is_type(m, json_type_boolean)) << path << " in " << json_object_to_json_string(obj);
  return m && json_object_get_boolean(m);
}

// The array's integers in order.
std::vector<int64_t> ints_at(json_object *obj, const std::string &path) {
  json_object *m = member(obj, path);
  std::vector<int64_t> out;
  EXPECT_TRUE(m && json_object_is_type(m, json_type_array)) << path;
  // The expectation above does not stop the function, and json-c's array calls need a real array,
  // so the type is tested again before the loop.
  if (!m || !json_object_is_type(m, json_type_array)) return out;
  for (size_t i = 0; i < json_object_array_length(m); i++)
    out.push_back(json_object_get_int64(json_object_array_get_idx(m, i)));
  return out;
}

// Checks the shape alone, digits and separators with a closing Z: month 99 would match too. It is
// used with regex_match, so nothing may stand before or after the time.
const std::regex ISO_UTC("\\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\dZ");

class BusFace : public WrenlinkTest {
 protected:
  // The input's pin at level 1 (the value 0) unless a test puts another.
  void start(const std::vector<std::string> &args = {}) {
    // The level is put before the daemon starts, so that the value 0 is there from its first
    // reading and does not count as a change.
    sim_.set_drive(DI_LINE, 1);
    start_daemon(args);
    wait_lines_requested();
  }

  // "gpio set" with the JSON; the answer parsed (null on failure).
  json_ptr set(const std::string &json, int expect_status = 0) {
    // The check is non-fatal and a refused call prints nothing to parse, so callers wrap the
    // result in ASSERT_TRUE before they use it.
    run_result r = call("gpio", "set", json);
    EXPECT_EQ(r.status, expect_status) << json << "\nout: " << r.out << "\nerr: " << r.err;
    return parse(r.out);
  }

  // Both checks are non-fatal, so a null answer can reach the caller. The member helpers accept
  // null and report the member as missing.
  json_ptr info() {
    run_result r = call("gpio", "info");
    EXPECT_EQ(r.status, 0) << r.err;
    json_ptr answer = parse(r.out);
    EXPECT_TRUE(answer) << r.out;
    return answer;
  }

  // Read from the simulated chip and not from the daemon, so it can confirm or contradict the
  // DO_value that the daemon answers.
  int output() { return sim_.line(DO_LINE).logical; }

  // Works on one snapshot of the log and does not wait: the caller first has to wait for a line
  // that comes after those being counted. The optional start is a byte offset into the log.
  size_t count_in_log(const std::string &text, size_t from = 0) {
    std::string out = daemon_->out();
    size_t n = 0;
    for (size_t at = out.find(text, from); at != std::string::npos; at = out.find(text, at + 1)) n++;
    return n;
  }
};

// One daemon takes the cases in order. The output starts at 0 and the expected values run 1, 0, 1,
// 0, 1, so each case has to change it and none can pass on what the one before left. The last case
// shows that a timeout of 0 arms no toggle.
TEST_F(BusFace, SetDrivesTheOutputAndAnswersTheStateAfterIt) {
  start();
  const struct {
    const char *json;
    int expect;
  } cases[] = {
      {"{\"value\": 1}", 1},
      {"{\"value\": 0}", 0},
      {"{\"value\": true}", 1},
      {"{\"value\": false}", 0},
      {"{\"value\": 1, \"timeout\": 0}", 1},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.json);
    json_ptr answer = set(c.json);
    ASSERT_TRUE(answer);
    EXPECT_EQ(int_at(answer.get(), "DO_value"), c.expect);
    EXPECT_EQ(int_at(answer.get(), "DI_value"), 0);
    EXPECT_EQ(member(answer.get(), "revert_in"), nullptr) << "no toggle is pending";
    EXPECT_EQ(output(), c.expect);
    EXPECT_EQ(sim_.line(DO_LINE).phys, c.expect ? 0 : 1) << "active-low";
    // The cache is updated at once.
    EXPECT_EQ(gpio_status().second, c.expect);
  }
  // Nothing is spooled for a set.
  EXPECT_TRUE(spool_files().empty());
}

// The SMS command puts the output at 1 with a 600 s toggle, which gives both things a refused set
// might disturb. The value 4294967297 is 2^32 + 1, whose low 32 bits are 1, so a check made after
// narrowing would take it for valid. The timeout 4294968 is one past the limit named in the
// message.
TEST_F(BusFace, BadInputChangesNothingCancelsNothingAndLogsOneEscapedLine) {
  start();
  ASSERT_EQ(sms("DO 1 600").status, 0);
  ASSERT_NE(daemon_->wait_out(",toggle timeout=600\n"), std::string::npos);
  const struct {
    const char *json;
    const char *log;
  } cases[] = {
      {"{}", "GPIO UBUS: set refused: 'value' is missing\n"},
      {"{\"timeout\": 5}", "GPIO UBUS: set refused: 'value' is missing\n"},
      {"{\"value\": 2}", "GPIO UBUS: set refused: 'value' must be 0, 1, false or true\n"},
      {"{\"value\": -1}", "GPIO UBUS: set refused: 'value' must be 0, 1, false or true\n"},
      {"{\"value\": \"1\"}", "GPIO UBUS: set refused: 'value' must be 0, 1, false or true\n"},
      {"{\"value\": 1.0}", "GPIO UBUS: set refused: 'value' must be 0, 1, false or true\n"},
      {"{\"value\": null}", "GPIO UBUS: set refused: 'value' must be 0, 1, false or true\n"},
      {"{\"value\": 4294967297}", "GPIO UBUS: set refused: 'value' must be 0, 1, false or true\n"},
      {"{\"value\": 0, \"timeout\": -1}", "GPIO UBUS: set refused: 'timeout' must be an integer from 0 to 4294967\n"},
      {"{\"value\": 0, \"timeout\": 4294968}",
       "GPIO UBUS: set refused: 'timeout' must be an integer from 0 to 4294967\n"},
      {"{\"value\": 0, \"timeout\": \"5\"}",
       "GPIO UBUS: set refused: 'timeout' must be an integer from 0 to 4294967\n"},
      {"{\"value\": 0, \"timeout\": true}", "GPIO UBUS: set refused: 'timeout' must be an integer from 0 to 4294967\n"},
      {"{\"value\": 0, \"timeout\": 2.5}", "GPIO UBUS: set refused: 'timeout' must be an integer from 0 to 4294967\n"},
      {"{\"value\": 0, \"Value\": 0}", "GPIO UBUS: set refused: 'Value' is not a known key\n"},
      {"{\"value\": 0, \"bad\\nkey\": 1}", "GPIO UBUS: set refused: 'bad\\nkey' is not a known key\n"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.json);
    // Taken before the call, so that everything after this offset in the log belongs to this case.
    size_t from = daemon_->out().size();
    run_result r = call("gpio", "set", c.json);
    // The client's exit status is the negated bus status cut to 8 bits: 2 becomes 256 - 2 = 254.
    // In the same way the later tests see 252 for 4 and 247 for 9.
    EXPECT_EQ(r.status, 254) << r.out << r.err;  // UBUS_STATUS_INVALID_ARGUMENT, as the client exits
    EXPECT_EQ(r.out, "");
    ASSERT_NE(daemon_->wait_out("set refused", from), std::string::npos) << daemon_->out().substr(from);
    // The one line is there whole, and nothing else was logged for it.
    ASSERT_TRUE(test_support::eventually([&] { return daemon_->out().size() >= from + strlen(c.log); }));
    // The comparison is exact, so an added line or a raw line break in a key fails it. For the key
    // with a newline the log must hold a backslash and an "n" instead.
    EXPECT_EQ(daemon_->out().substr(from), c.log);
    EXPECT_EQ(output(), 1);
  }
  // The SMS command's toggle is still pending.
  json_ptr now = info();
  ASSERT_TRUE(now);
  // The toggle was armed with 600 s; the wide lower bound leaves time for all the refused calls
  // above.
  std::vector<int64_t> pending = ints_at(now.get(), "pending");
  ASSERT_EQ(pending.size(), 1u);
  EXPECT_GT(pending[0], 500);
  EXPECT_LE(pending[0], 600);
}

TEST_F(BusFace, ATimedSetRevertsAndCancelsTheTogglesArmedBeforeIt) {
  start();
  // An SMS toggle due in 2 s, then a set whose own revert is due in 4 s: had
  // the first not been cancelled, it would have toggled first.
  ASSERT_EQ(sms("DO 1 2").status, 0);
  // The log line is awaited so that the SMS toggle exists before the set arrives; otherwise there
  // might be nothing to cancel.
  ASSERT_NE(daemon_->wait_out(",toggle timeout=2\n"), std::string::npos);
  json_ptr answer = set("{\"value\": 1, \"timeout\": 4}");
  ASSERT_TRUE(answer);
  EXPECT_EQ(int_at(answer.get(), "DO_value"), 1);
  // Some of the 4 s may already have run when the answer is made, so 3 is accepted as well.
  int64_t revert_in = int_at(answer.get(), "revert_in");
  EXPECT_GE(revert_in, 3);
  EXPECT_LE(revert_in, 4);
  EXPECT_NE(daemon_->out().find("1 toggle(s) cancelled"), std::string::npos) << daemon_->out();
  json_ptr before = info();
  // A single entry is the set's own revert; the SMS toggle would make it two.
  EXPECT_EQ(ints_at(before.get(), "pending").size(), 1u);

  ASSERT_NE(daemon_->wait_out("Toggled value: 0\n", 0, 30s), std::string::npos) << daemon_->out();
  EXPECT_EQ(count_in_log("Toggling DO......"), 1u) << daemon_->out();
  EXPECT_EQ(output(), 0);
  // Had the 2 s toggle survived, the wait above would have ended on that one, with the set's
  // revert still listed here.
  json_ptr after = info();
  EXPECT_TRUE(ints_at(after.get(), "pending").empty());
  EXPECT_EQ(member(after.get(), "revert_in"), nullptr);
  EXPECT_EQ(string_at(after.get(), "output.cause"), "timer");
}

// The counterpart of the test before: a set cancels earlier toggles, an SMS command does not. The
// SMS command writes the 1 that is already there, so if it did cancel the revert the output would
// stay at 1 and the wait for the toggle would run out.
TEST_F(BusFace, AnSmsCommandCancelsNothing) {
  start();
  json_ptr answer = set("{\"value\": 1, \"timeout\": 2}");
  ASSERT_TRUE(answer);
  ASSERT_EQ(sms("DO 1").status, 0);
  ASSERT_NE(daemon_->wait_out(" (no timeout)\n"), std::string::npos);
  // The set's revert still fires, over the SMS command's value.
  ASSERT_NE(daemon_->wait_out("Toggled value: 0\n", 0, 30s), std::string::npos) << daemon_->out();
  EXPECT_EQ(output(), 0);
}

TEST_F(BusFace, WithoutAnOutputLineTheSetIsNotFound) {
  // The fault has to be in place before the start, because the daemon requests the line while
  // starting up.
  sim_.inject(DO_LINE, gpiosim::fault::request, EBUSY);
  start_daemon();
  ASSERT_NE(daemon_->wait_err("Failed to request output line"), std::string::npos) << daemon_->err();
  size_t from = daemon_->out().size();
  run_result r = call("gpio", "set", "{\"value\": 1}");
  EXPECT_EQ(r.status, 252) << r.err;  // UBUS_STATUS_NOT_FOUND, as the client exits
  ASSERT_NE(daemon_->wait_out("GPIO UBUS: set refused: the output line is not available\n", from), std::string::npos);
  // Bad input is still told apart from a missing line.
  EXPECT_EQ(call("gpio", "set", "{\"value\": 7}").status, 254);
}

// The failing set is tried without and with a timeout. The second form would show up at the end as
// another pending toggle, if a failed write still armed its revert.
TEST_F(BusFace, AFailedSetIsReportedAndKeepsThePendingToggles) {
  start();
  ASSERT_EQ(sms("DO 1 600").status, 0);
  ASSERT_NE(daemon_->wait_out(",toggle timeout=600\n"), std::string::npos);
  // The fault stays in force until it is set to 0 below, so both calls in the loop meet it.
  sim_.inject(DO_LINE, gpiosim::fault::set, EIO);
  size_t from = daemon_->out().size();
  for (const char *json : {"{\"value\": 0}", "{\"value\": 0, \"timeout\": 5}"}) {
    SCOPED_TRACE(json);
    run_result r = call("gpio", "set", json);
    EXPECT_EQ(r.status, 247) << r.err;  // UBUS_STATUS_UNKNOWN_ERROR, as the client exits
    EXPECT_EQ(output(), 1);
  }
  EXPECT_NE(daemon_->wait_out("GPIO UBUS: set DO=0 failed: Input/output error\n", from), std::string::npos);
  sim_.inject(DO_LINE, gpiosim::fault::set, 0);
  json_ptr now = info();
  ASSERT_TRUE(now);
  std::vector<int64_t> pending = ints_at(now.get(), "pending");
  ASSERT_EQ(pending.size(), 1u) << "the SMS toggle stays, the failed set's own is gone";
  // More than 500 s left can only be the SMS command's 600 s toggle, not the 5 s one of the failed
  // set.
  EXPECT_GT(pending[0], 500);
}

TEST_F(BusFace, InfoWithoutASettingsFile) {
  start();
  // All expectations read this one answer, so values compared with each other, such as the two
  // start times, belong to the same moment.
  json_ptr i = info();
  ASSERT_TRUE(i);
  json_object *o = i.get();
  EXPECT_EQ(int_at(o, "DI_value"), 0);
  EXPECT_EQ(int_at(o, "DO_value"), 0);
  EXPECT_EQ(string_at(o, "chip"), "/dev/gpiochip0");
  EXPECT_EQ(int_at(o, "input.offset"), 3);
  // An unnamed line has no "name" key at all, in place of an empty string.
  EXPECT_EQ(member(o, "input.name"), nullptr) << "the chip names no line";
  EXPECT_TRUE(bool_at(o, "input.active_low"));
  EXPECT_EQ(int_at(o, "input.changes"), 0);
  EXPECT_EQ(int_at(o, "output.offset"), 2);
  EXPECT_TRUE(bool_at(o, "output.active_low"));
  EXPECT_EQ(string_at(o, "output.cause"), "start");
  EXPECT_EQ(int_at(o, "output.changes"), 0);
  EXPECT_TRUE(std::regex_match(string_at(o, "output.changed"), ISO_UTC));
  EXPECT_EQ(string_at(o, "output.changed"), string_at(o, "started")) << "no change yet: the start";
  EXPECT_TRUE(ints_at(o, "pending").empty());
  EXPECT_EQ(member(o, "revert_in"), nullptr);
  EXPECT_EQ(string_at(o, "sms"), "open");
  EXPECT_FALSE(bool_at(o, "events"));
  EXPECT_EQ(int_at(o, "alarm.recipients"), 0);
  EXPECT_EQ(string_at(o, "alarm.on"), "both");
  EXPECT_EQ(int_at(o, "alarm.interval"), 60);
  EXPECT_EQ(int_at(o, "alarm.debounce"), 50);
  // An empty array passes ints_at whatever its elements would be, so this checks that the key is
  // there and that it lists nothing.
  EXPECT_TRUE(ints_at(o, "alarm.ipsec").empty());
  EXPECT_EQ(int_at(o, "alarm.ipsec_grace"), 30);
  // Without a file the name is an empty string, yet the time of loading is still given.
  EXPECT_EQ(string_at(o, "settings.file"), "");
  EXPECT_TRUE(std::regex_match(string_at(o, "settings.loaded"), ISO_UTC));
  EXPECT_FALSE(bool_at(o, "settings.reload_refused"));
  EXPECT_EQ(member(o, "settings.reason"), nullptr);
  EXPECT_EQ(string_at(o, "version"), PROJECT_VERSION);
  EXPECT_TRUE(std::regex_match(string_at(o, "started"), ISO_UTC));
  EXPECT_GE(int_at(o, "uptime"), 0);
}

TEST_F(BusFace, InfoTellsTheSettingsLinesChangesAndPendingToggles) {
  gpiosim::chip_config chip;
  chip.names = {"", "", "", "", "", "relay", "", "door"};
  sim_.create_chip(chip);
  sim_.set_drive(7, 1);  // the input's value 0
  std::string file = write_config(
      "+4915111\npassword Pump-4-Barn\nalarm +4917000\nalarm 0170111\nalarm_on 1\nalarm_interval 120\n"
      "debounce 0\noutput_line relay\ninput_line door\nalarm_text_1 secret door text\n");
  start_daemon({"-p", file});
  // The level may change only once the daemon watches the line; an earlier change would be its
  // first reading and not a counted change.
  ASSERT_NE(daemon_->wait_out("Watching the input"), std::string::npos) << daemon_->out() << daemon_->err();
  sim_.set_drive(7, 0);  // the input's logical 1
  ASSERT_NE(daemon_->wait_out("DI changed to 1\n"), std::string::npos);
  ASSERT_TRUE(set("{\"value\": 1, \"timeout\": 600}"));
  ASSERT_TRUE(set("{\"value\": 1, \"timeout\": 900}"));
  ASSERT_EQ(sms("Pump-4-Barn DO 1 300", "+4915111").status, 0);
  ASSERT_NE(daemon_->wait_out(",toggle timeout=300\n"), std::string::npos);

  run_result raw = call("gpio", "info");
  ASSERT_EQ(raw.status, 0);
  // The raw text is searched, not single members, so a secret under an unexpected key is found as
  // well. The numbers are given without the "+" and so match with or without it.
  for (const char *secret : {"Pump-4-Barn", "4917000", "0170111", "4915111", "secret door text"})
    EXPECT_EQ(raw.out.find(secret), std::string::npos) << secret;
  json_ptr i = parse(raw.out);
  ASSERT_TRUE(i) << raw.out;
  json_object *o = i.get();
  EXPECT_EQ(int_at(o, "DI_value"), 1);
  EXPECT_EQ(int_at(o, "DO_value"), 1);
  EXPECT_EQ(int_at(o, "input.offset"), 7);
  EXPECT_EQ(string_at(o, "input.name"), "door");
  EXPECT_EQ(int_at(o, "input.value"), 1);
  EXPECT_EQ(int_at(o, "input.changes"), 1);
  EXPECT_EQ(int_at(o, "output.offset"), 5);
  EXPECT_EQ(string_at(o, "output.name"), "relay");
  EXPECT_EQ(int_at(o, "output.value"), 1);
  EXPECT_EQ(int_at(o, "output.changes"), 1) << "the second set and the SMS changed nothing";
  // The SMS command wrote the 1 that was already there, so the cause still names the last real
  // change, the first set.
  EXPECT_EQ(string_at(o, "output.cause"), "bus");
  EXPECT_GE(int_at(o, "output.since"), 0);
  EXPECT_TRUE(std::regex_match(string_at(o, "input.changed"), ISO_UTC));
  // The second set cancelled the first; the SMS command cancelled nothing.
  std::vector<int64_t> pending = ints_at(o, "pending");
  // The list is ordered by time left and not by arming: the 300 s toggle came last but stands
  // first. That is why revert_in equals the first entry.
  ASSERT_EQ(pending.size(), 2u);
  EXPECT_GT(pending[0], 200);
  EXPECT_LE(pending[0], 300);
  EXPECT_GT(pending[1], 800);
  EXPECT_LE(pending[1], 900);
  EXPECT_EQ(int_at(o, "revert_in"), pending[0]);
  EXPECT_EQ(string_at(o, "sms"), "senders");
  EXPECT_TRUE(bool_at(o, "events"));
  EXPECT_EQ(int_at(o, "alarm.recipients"), 2);
  EXPECT_EQ(string_at(o, "alarm.on"), "1");
  EXPECT_EQ(int_at(o, "alarm.interval"), 120);
  EXPECT_EQ(int_at(o, "alarm.debounce"), 0);
  EXPECT_EQ(string_at(o, "settings.file"), file);
  EXPECT_FALSE(bool_at(o, "settings.reload_refused"));
}

// Each case needs a daemon of its own, since the file is given at the start. Events are on for any
// of these files unless "events off" says otherwise, and a sender number alone selects "senders".
TEST_F(BusFace, InfoTellsTheSmsMode) {
  const struct {
    const char *settings;
    const char *mode;
    bool events;
  } cases[] = {
      {"commands off\n", "off", true},
      {"open\n", "open", true},
      {"+100\nevents off\n", "senders", false},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.settings);
    start_daemon({"-p", write_config(c.settings)});
    json_ptr i = info();
    ASSERT_TRUE(i);
    EXPECT_EQ(string_at(i.get(), "sms"), c.mode);
    EXPECT_EQ(bool_at(i.get(), "events"), c.events);
    EXPECT_EQ(stop_daemon(), 0);
  }
}

TEST_F(BusFace, AFileWithoutEventsLinesSendsEventsWithTheirCauses) {
  start({"-p", write_config("open\n")});
  std::unique_ptr<process> listener = start_event_listener({"gpio.output", "gpio.timer", "gpio.input"}, "gpio.timer");
  // The listener's earlier output is left out, so the events are numbered from the first set.
  size_t from = listener->out().size();
  ASSERT_TRUE(set("{\"value\": 1, \"timeout\": 1}"));
  // The first toggle has to be over before the SMS command, or its events would mix with the next
  // ones. Up to here events 0 to 3 are sent; the SMS command adds 4 and 5, the last set 6 and 7.
  ASSERT_NE(listener->wait_out("\"pending\":0", from, 30s), std::string::npos) << listener->out();
  ASSERT_EQ(sms("DO 1 600").status, 0);
  ASSERT_TRUE(set("{\"value\": 0}"));
  ASSERT_TRUE(test_support::eventually([&] { return events_after(*listener, from).size() >= 8; }, 30s))
      << listener->out();
  std::vector<std::string> events = events_after(*listener, from);
  // The wait above ends at eight or more, so the exact count is checked separately to catch an
  // extra event.
  ASSERT_EQ(events.size(), 8u) << listener->out();
  EXPECT_EQ(events[0], "{\"gpio.output\":{\"value\":1,\"previous\":0,\"cause\":\"bus\"}}");
  EXPECT_EQ(events[1], "{\"gpio.timer\":{\"pending\":1,\"revert_in\":1}}");
  EXPECT_EQ(events[2], "{\"gpio.output\":{\"value\":0,\"previous\":1,\"cause\":\"timer\"}}");
  EXPECT_EQ(events[3], "{\"gpio.timer\":{\"pending\":0,\"revert_in\":0}}");
  EXPECT_EQ(events[4], "{\"gpio.output\":{\"value\":1,\"previous\":0,\"cause\":\"sms\"}}");
  // The time left may have dropped a little below 600, so it is taken out of the text and bounded.
  // The match points into events[5], which must stay as it is until m has been read.
  std::smatch m;
  ASSERT_TRUE(
      std::regex_match(events[5], m, std::regex("\\{\"gpio.timer\":\\{\"pending\":1,\"revert_in\":(\\d+)\\}\\}")))
      << events[5];
  EXPECT_GT(std::stoi(m[1]), 590);
  // The cancel comes after the output's change.
  EXPECT_EQ(events[6], "{\"gpio.output\":{\"value\":0,\"previous\":1,\"cause\":\"bus\"}}");
  EXPECT_EQ(events[7], "{\"gpio.timer\":{\"pending\":0,\"revert_in\":0}}");
  listener->signal(SIGTERM);
}

TEST_F(BusFace, WithoutASettingsFileOrWithEventsOffNoEventIsSent) {
  for (bool with_file : {false, true}) {
    SCOPED_TRACE(with_file ? "events off" : "no file");
    if (with_file)
      start({"-p", write_config("open\nevents off\n")});
    else
      start();
    std::unique_ptr<process> listener = start_event_listener({"gpio.output", "gpio.timer", "gpio.input"}, "gpio.timer");
    size_t from = listener->out().size();
    ASSERT_TRUE(set("{\"value\": 1, \"timeout\": 1}"));
    // Waiting for the revert covers both moments at which events could be sent, the set and the
    // toggle.
    ASSERT_NE(daemon_->wait_out("Toggled value: 0\n", 0, 30s), std::string::npos);
    // That something is not sent cannot be waited for. This probe goes out after the daemon's last
    // possible event, so its arrival marks the point at which the list may be checked. The list
    // has to be empty although the probe is in the output, so events_after must leave probes out.
    test_support::run({env_or_die("UBUS_BIN"), "send", "gpio.timer", "{\"probe\":2}"});
    ASSERT_NE(listener->wait_out("\"probe\":2", from), std::string::npos);
    EXPECT_TRUE(events_after(*listener, from).empty()) << listener->out();
    listener->signal(SIGTERM);
    EXPECT_EQ(stop_daemon(), 0);
  }
}

TEST_F(BusFace, AnInputThatCannotReportEdgesIsReadOnceASecondAsBefore) {
  // The simulator's edge requests need a FIFO beside the state file: a
  // directory in its place makes them fail, and plain requests still work.
  std::string fifo = state_file_ + ".line" + std::to_string(DI_LINE) + ".events";
  ASSERT_EQ(mkdir(fifo.c_str(), 0700), 0);
  sim_.set_drive(DI_LINE, 1);
  start_daemon({"-p", write_config("open\n")});
  ASSERT_NE(daemon_->wait_out("The input cannot report its changes"), std::string::npos) << daemon_->out();
  EXPECT_NE(daemon_->err().find("Failed to request input line on chip1 for edge events"), std::string::npos);
  // Neither edge is requested on the line, so the value checked below cannot have come from an
  // edge event.
  EXPECT_FALSE(sim_.line(DI_LINE).rising || sim_.line(DI_LINE).falling);
  // The reading of 0 is awaited before the level moves, so that the move to 1 is a change and the
  // count below is 1.
  EXPECT_TRUE(status_becomes(0, 0));
  sim_.set_drive(DI_LINE, 0);
  EXPECT_TRUE(status_becomes(1, 0));
  // The output's events still go out.
  json_ptr i = info();
  ASSERT_TRUE(i);
  EXPECT_TRUE(bool_at(i.get(), "events"));
  EXPECT_EQ(int_at(i.get(), "input.changes"), 1);
  rmdir(fifo.c_str());
}

TEST_F(BusFace, StatusKeepsItsAnswerAndItsLogLines) {
  start();
  // Makes the two values differ, so that an answer with input and output swapped would be noticed.
  ASSERT_TRUE(set("{\"value\": 1}"));
  size_t from = daemon_->out().size();
  run_result r = call("gpio", "status");
  // Compared as raw text, because the layout and the order of the keys are part of what has to
  // stay the same.
  EXPECT_EQ(r.out, "{\n\t\"DI_value\": 0,\n\t\"DO_value\": 1\n}\n");
  // This is the last of the request's four log lines; once it is there, the comparison below sees
  // all of them.
  ASSERT_NE(daemon_->wait_out("GPIO UBUS: GPIO status request completed\n", from), std::string::npos);
  EXPECT_EQ(daemon_->out().substr(from),
            "GPIO UBUS: Received GPIO status request\n"
            "blob_buf_init successfully\n"
            "GPIO UBUS: Returning DI=0, DO=1\n"
            "GPIO UBUS: GPIO status request completed\n");
}

}  // namespace
}  // namespace wrenlink_test
