// The command-line client against the real bus daemon and the test server.
#include <gtest/gtest.h>

#include <regex>

#include "harness.h"

namespace {

using harness::result;
using harness::run;
using strings = std::vector<std::string>;

// GoogleTest builds a fresh fixture for each test, so each one gets its own daemon and server. A
// test may therefore make the server exit, as server_gone_mid_call_times_out does, without
// touching the next one.
class cli_test : public ::testing::Test {
 protected:
  void SetUp() override {
    ubusd_ = harness::start_ubusd();
    // A failed ASSERT here leaves SetUp, and GoogleTest then skips the test body but still runs
    // TearDown. The server connects to the bus, so the bus has to be up first.
    ASSERT_GT(ubusd_, 0) << "bus daemon did not come up";
    server_ = harness::start_test_server();
    ASSERT_GT(server_, 0) << "test server did not come up";
  }

  void TearDown() override {
    harness::stop(server_);
    harness::stop(ubusd_);
  }

  // Runs the client once and waits for its result. For as_nobody the program path is swapped for
  // the copy harness::copy_for_nobody returns; opts goes on to run unchanged.
  static result ubus(const strings &args, harness::run_options opts = {}) {
    strings argv = {opts.as_nobody ? harness::copy_for_nobody(harness::ubus_cli_bin) : harness::ubus_cli_bin};
    argv.insert(argv.end(), args.begin(), args.end());
    return run(argv, opts);
  }

  // Both stay at -1 until their process is started, so after a failed SetUp TearDown passes stop a
  // -1 and not an indeterminate value.
  pid_t ubusd_ = -1;
  pid_t server_ = -1;
};

TEST_F(cli_test, list_prints_sorted_paths) {
  result r = ubus({"list"});
  EXPECT_EQ(r.rc, 0) << r.err;
  EXPECT_EQ(r.out, "test\ntest.empty\ntest.two\n");

  // The trailing * matches by prefix: "test.t" fits test.two, but neither test nor test.empty.
  r = ubus({"list", "test.t*"});
  EXPECT_EQ(r.rc, 0);
  EXPECT_EQ(r.out, "test.two\n");

  r = ubus({"list", "nope"});
  EXPECT_EQ(r.rc, 4);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "Command failed: Not found\n");
}

TEST_F(cli_test, verbose_list_prints_ids_and_signatures) {
  result r = ubus({"-v", "list", "test"});
  ASSERT_EQ(r.rc, 0) << r.err;
  std::smatch m;
  // The object id differs from run to run, so just its form of eight hex digits is checked. [^]*
  // takes the rest because it matches newlines too, which a dot does not in this regex grammar.
  ASSERT_TRUE(std::regex_match(r.out, m, std::regex("'test' @([0-9a-f]{8})\n([^]*)"))) << r.out;
  // Methods come in a fixed order, not sorted. Three of the eight fields of "types" (l, d and u)
  // have a type the client prints as "(unknown)".
  EXPECT_EQ(m[2].str(),
            "\t\"echo\":{\"msg\":\"String\"}\n"
            "\t\"status\":{\"code\":\"Integer\"}\n"
            "\t\"nothing\":{}\n"
            "\t\"twice\":{}\n"
            "\t\"types\":{\"t\":\"Table\",\"a\":\"Array\",\"b\":\"Boolean\",\"i\":\"Integer\","
            "\"l\":\"(unknown)\",\"d\":\"(unknown)\",\"s\":\"String\",\"u\":\"(unknown)\"}\n"
            "\t\"hang\":{}\n"
            "\t\"die\":{}\n");

  // regex_match must cover the whole output, so this also proves that an object without methods
  // prints nothing after its header line.
  r = ubus({"-v", "list", "test.empty"});
  EXPECT_TRUE(std::regex_match(r.out, std::regex("'test.empty' @[0-9a-f]{8}\n"))) << r.out;

  // -S wins over -v: the ids and signatures are gone and the plain path list is back.
  r = ubus({"-S", "-v", "list"});
  EXPECT_EQ(r.out, "test\ntest.empty\ntest.two\n");
}

// The cases pin the layout as well as the values. Each reply is a JSON document of its own, so
// "twice" prints two; -S puts each on a single line. In "types" an empty table still prints an
// indented blank line, and the double has six decimals.
TEST_F(cli_test, call_prints_each_reply_as_json) {
  struct {
    strings args;
    std::string out;
  } cases[] = {
      {{"call", "test", "echo", R"({"msg":"hi"})"}, "{\n\t\"msg\": \"hi\"\n}\n"},
      {{"-S", "call", "test", "echo", R"({"msg":"hi"})"}, "{\"msg\":\"hi\"}\n"},
      {{"call", "test", "nothing"}, ""},
      {{"call", "test", "twice"}, "{\n\t\"n\": 1\n}\n{\n\t\"n\": 2\n}\n"},
      {{"-S", "call", "test", "twice"}, "{\"n\":1}\n{\"n\":2}\n"},
      // 0 means no time limit, not an immediate time-out.
      {{"-t", "0", "call", "test", "echo", R"({"msg":"x"})"}, "{\n\t\"msg\": \"x\"\n}\n"},
      {{"call", "test.two", "echo", R"({"msg":"two"})"}, "{\n\t\"msg\": \"two\"\n}\n"},
      {{"call", "test", "types"},
       "{\n"
       "\t\"s\": \"a\\\"b\\\\c\\n\\t\\u0001/\",\n"
       "\t\"i\": -1,\n"
       "\t\"l\": -5,\n"
       "\t\"h\": -1,\n"
       "\t\"b\": true,\n"
       "\t\"f\": false,\n"
       "\t\"d\": 3.141590,\n"
       "\t\"n\": null,\n"
       "\t\"t\": {\n"
       "\t\t\"x\": 1,\n"
       "\t\t\"e\": {\n"
       "\t\t\t\n"
       "\t\t}\n"
       "\t},\n"
       "\t\"a\": [\n"
       "\t\t1,\n"
       "\t\t\"s\"\n"
       "\t]\n"
       "}\n"},
  };
  for (const auto &c : cases) {
    result r = ubus(c.args);
    EXPECT_EQ(r.rc, 0) << c.args.back() << ": " << r.err;
    EXPECT_EQ(r.out, c.out) << c.args.back();
    EXPECT_EQ(r.err, "") << c.args.back();
  }
}

// What a failure looks like depends on whether stderr is a terminal (-S: silent).
TEST_F(cli_test, failures_have_their_texts_and_exit_codes) {
  // Just the first line of the usage text. The checks below compare prefixes where it appears, so
  // the option list after it can change freely.
  const std::string usage_start = "Usage: ubus [<options>] <command> [arguments...]\n";
  struct {
    strings args;
    std::string pipe_err;  // prefix of stderr when it is a pipe
    // For most failed calls on a pipe the exit status is the negated ubus status, cut to eight
    // bits: status 3 gives 256 - 3 = 253, and 99 gives 157. A status of -1 thus becomes 1. A
    // failed object lookup is not negated and stays 4.
    int pipe_rc;
    std::string tty_err;
    // On a terminal the status is not negated: 3 stays 3, and -1 shows as 255.
    int tty_rc;
    // Exit status with -S. It equals tty_rc in each row, although this run's stderr is not made a
    // terminal.
    int simple_rc;
  } cases[] = {
      {{"call", "nope", "m"}, "Command failed: Not found\n", 4, "Command failed: Not found\n", 4, 4},
      {{"call", "test", "nomethod"},
       "Command failed: ubus call test nomethod (Method not found)\n",
       253,
       "Command failed: Method not found\n",
       3,
       3},
      {{"call", "test", "echo"},
       "Command failed: ubus call test echo (Invalid argument)\n" + usage_start,
       254,
       "Command failed: Invalid argument\n",
       2,
       2},
      {{"call", "test", "status", R"({"code":6})"},
       "Command failed: ubus call test status {\"code\":6} (Permission denied)\n",
       250,
       "Command failed: Permission denied\n",
       6,
       6},
      {{"call", "test", "status", R"({"code":99})"},
       "Command failed: ubus call test status {\"code\":99} (Unknown error: 99)\n",
       157,
       "Command failed: Unknown error: 99\n",
       99,
       99},
      {{"call", "test", "status", R"({"code":-1})"},
       "Command failed: ubus call test status {\"code\":-1} (Unknown error: -1)\n"
       "Command failed: Invalid command\n",
       1,
       "",
       255,
       255},
      {{"call", "test", "echo", "[1]"},
       "Command failed: ubus call test echo [1] (Parsing message data failed)\n",
       244,
       "Command failed: Parsing message data failed\n",
       12,
       12},
      {{"call", "test", "echo", "{bad"},
       "Command failed: ubus call test echo {bad (Parsing message data failed)\n",
       244,
       "Command failed: Parsing message data failed\n",
       12,
       12},
      {{"-t", "1", "call", "test", "hang"},
       "Command failed: ubus call test hang (Request timed out)\n",
       249,
       "Command failed: Request timed out\n",
       7,
       7},
      {{"-s", "/nonexistent/ubus.sock", "list"},
       "Failed to connect to ubus\n",
       255,
       "Failed to connect to ubus\n",
       255,
       255},
      {{}, usage_start, 1, usage_start, 1, 1},
      {{"frob"}, usage_start, 254, usage_start, 254, 254},
      {{"call", "test"}, usage_start, 254, usage_start, 254, 254},
      {{"list", "a", "b"}, usage_start, 254, usage_start, 254, 254},
  };
  for (const auto &c : cases) {
    // back() on an empty vector is undefined, and one case has no arguments.
    std::string what = c.args.empty() ? "(none)" : c.args.back();

    result r = ubus(c.args);
    EXPECT_EQ(r.rc, c.pipe_rc) << what;
    // substr cuts the output to the length of the expected text, so usage lines may follow it.
    // Output that is too short still differs and fails.
    EXPECT_EQ(r.err.substr(0, c.pipe_err.size()), c.pipe_err) << what;
    EXPECT_EQ(r.out, "") << what;

    r = ubus(c.args, {.stderr_tty = true});
    EXPECT_EQ(r.rc, c.tty_rc) << what;
    EXPECT_EQ(r.err.substr(0, c.tty_err.size()), c.tty_err) << what;
    // Without usage text the match must be exact. This gives the row with an empty tty_err its
    // force, since an empty prefix would match anything.
    if (c.tty_err.find("Usage") == std::string::npos) {
      EXPECT_EQ(r.err, c.tty_err) << what;
    }

    // -S has to stand before the command word, so it goes in front of the case's own arguments.
    strings simple = {"-S"};
    simple.insert(simple.end(), c.args.begin(), c.args.end());
    r = ubus(simple);
    EXPECT_EQ(r.rc, c.simple_rc) << what;
    if (c.pipe_err.find("Usage") == std::string::npos) {
      EXPECT_EQ(r.err, "") << what;
    }
  }
}

TEST_F(cli_test, timeout_is_in_seconds) {
  result r = ubus({"-t", "1", "call", "test", "hang"});
  EXPECT_EQ(r.rc, 249);
  // The lower bound would catch a value taken as milliseconds; the upper one is wide so that a
  // slow machine does not fail the test.
  EXPECT_GE(r.seconds, 1.0);
  EXPECT_LT(r.seconds, 10.0);
}

// The bus daemon does not answer calls whose server vanished: the caller times out.
TEST_F(cli_test, server_gone_mid_call_times_out) {
  result r = ubus({"-t", "2", "call", "test", "die"});
  EXPECT_EQ(r.rc, 249);
  EXPECT_EQ(r.err, "Command failed: ubus call test die (Request timed out)\n");
  // The client learns nothing of the server's end and waits out its full two seconds.
  EXPECT_GE(r.seconds, 2.0);

  // Its objects went with it.
  r = ubus({"list"});
  EXPECT_EQ(r.out, "");
  r = ubus({"call", "test", "echo", R"({"msg":"x"})"});
  // Now the lookup itself fails, so the answer is status 4 at once and not a time-out.
  EXPECT_EQ(r.rc, 4);
}

// Without ACL files a non-root caller sees only method-less objects and may
// call nothing.
TEST_F(cli_test, non_root_caller_is_refused) {
  result r = ubus({"list"}, {.as_nobody = true});
  EXPECT_EQ(r.rc, 0) << r.err;
  EXPECT_EQ(r.out, "test.empty\n");

  // test.empty is visible to this caller, so the lookup succeeds and the call itself is refused:
  // 256 - 6 = 250.
  r = ubus({"call", "test.empty", "x"}, {.as_nobody = true});
  EXPECT_EQ(r.rc, 250);
  EXPECT_EQ(r.err, "Command failed: ubus call test.empty x (Permission denied)\n");

  // An object hidden from the caller fails at the lookup, hence "Not found" and 4 where the
  // visible one gave "Permission denied".
  r = ubus({"call", "test", "echo", R"({"msg":"x"})"}, {.as_nobody = true});
  EXPECT_EQ(r.rc, 4);
  EXPECT_EQ(r.err, "Command failed: Not found\n");
}

}  // namespace
