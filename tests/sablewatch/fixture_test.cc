// sablewatch against a stand-in ipsec tool that prints exactly what each case
// asks for: sizes at and over the two limits, long lines, nothing at all,
// standard error only, failing exits and output that arrives after a child of
// the daemon has ended.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <cstdlib>
#include <optional>
#include <ostream>
#include <string>

#include "harness.h"

namespace sablewatch_test {
namespace {

constexpr size_t STATUS_LIMIT = 4023;     // characters kept for "status"
constexpr size_t STATUSALL_LIMIT = 4095;  // characters kept for "statusall"

// Printable text of the given size in lines of the given length (line end
// included); the content shifts from line to line so that a lost, repeated
// or reordered piece shows.
std::string text_of(size_t size, size_t line_length = 80) {
  std::string text;
  text.reserve(size);
  for (size_t i = 0; text.size() < size; ++i) {
    size_t column = i % line_length;
    size_t line = i / line_length;
    text += column == line_length - 1 ? '\n' : static_cast<char>('!' + (column * 7 + line) % 94);
  }
  return text;
}

std::string line_of(size_t length) { return text_of(length, length + 1) + "\n"; }

// Where two texts first differ, for messages about large texts.
std::string first_difference(const std::string &got, const std::string &want) {
  size_t i = 0;
  while (i < got.size() && i < want.size() && got[i] == want[i]) ++i;
  return "got " + std::to_string(got.size()) + " characters, want " + std::to_string(want.size()) +
         "; first difference at offset " + std::to_string(i);
}

struct tool_case {
  const char *name;
  const char *method;
  std::optional<std::string> out;  // standard output; none: the tool prints nothing
  std::string err;                 // standard error
  int exit_status;
  std::string late;      // output that follows after the daemon's child has ended
  std::string args;      // request fields sent with the call
  std::string expected;  // the reply's "message"
};

// Failure messages name the case instead of dumping its bytes.
void PrintTo(const tool_case &c, std::ostream *os) { *os << c.name; }

class SablewatchFixture : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    bus_ = new bus_daemon;
    bus_->start();
    tool_dir_ = make_temp_dir("ipsec-fixture");
    daemon_ = new daemon_process;
    const char *path = std::getenv("PATH");
    daemon_->start({"PATH=" + required_env("SABLEWATCH_TEST_FIXTURE_DIR") + ":" + (path ? path : "/usr/bin:/bin"),
                    "IPSEC_FIXTURE_DIR=" + tool_dir_});
    write_file(tool_dir_ + "/daemon.pid", std::to_string(daemon_->pid()));
    ready_ = wait_for_object();
  }

  static void TearDownTestSuite() {
    // Method calls print nothing on the daemon's standard output.
    if (daemon_->out() != "") ADD_FAILURE() << "standard output: " << daemon_->out();
    auto status = daemon_->stop(SIGTERM);
    if (!status || !WIFEXITED(*status) || WEXITSTATUS(*status) != 0)
      ADD_FAILURE() << "ended with " << describe_status(status.value_or(-1));
    delete daemon_;
    delete bus_;
  }

  void SetUp() override {
    ASSERT_TRUE(ready_) << "ipsec-status never appeared on the bus; stderr: " << daemon_->err();
    for (const char *method : {"status", "statusall"})
      for (const char *suffix : {".out", ".err", ".rc", ".late", ".copy_rc"})
        std::remove((tool_dir_ + "/" + method + suffix).c_str());
    std::remove((tool_dir_ + "/calls").c_str());
  }

  static void set_tool(const tool_case &c) {
    std::string base = tool_dir_ + "/" + c.method;
    if (c.out) write_file(base + ".out", *c.out);
    if (!c.err.empty()) write_file(base + ".err", c.err);
    if (c.exit_status) write_file(base + ".rc", std::to_string(c.exit_status));
    if (!c.late.empty()) write_file(base + ".late", c.late);
  }

  static void expect_message(const std::string &method, const std::string &args, const std::string &expected) {
    call_result r = call_method(method, args);
    ASSERT_EQ(r.run.status, 0) << describe_status(r.run.status) << ": " << r.run.err;
    ASSERT_TRUE(r.message) << "no \"message\" field in " << r.run.out;
    EXPECT_TRUE(*r.message == expected) << first_difference(*r.message, expected);
  }

  static std::string tool_file(const std::string &name) { return read_file(tool_dir_ + "/" + name); }

  static inline bus_daemon *bus_;
  static inline daemon_process *daemon_;
  static inline std::string tool_dir_;
  static inline bool ready_;
};

class SablewatchToolOutput : public SablewatchFixture, public ::testing::WithParamInterface<tool_case> {};

TEST_P(SablewatchToolOutput, ReplyHoldsTheToolsStandardOutput) {
  const tool_case &c = GetParam();
  set_tool(c);
  expect_message(c.method, c.args, c.expected);

  // The tool ran once, with the method's subcommand and nothing else.
  EXPECT_EQ(tool_file("calls"), std::string(c.method) + "\n");
  // Its output was read to the end, also past the limit: writing it never
  // failed on a closed pipe.
  if (c.out) {
    EXPECT_EQ(tool_file(std::string(c.method) + ".copy_rc"), "0\n");
  }
}

const std::string status_text =
    "Security Associations (1 up, 0 connecting):\n"
    "office[3]: ESTABLISHED 12 minutes ago, 127.0.0.1[a]...127.0.0.2[b]\n"
    "office{7}:  INSTALLED, TUNNEL, reqid 7, ESP SPIs: c1a2b3c4_i c5d6e7f8_o\n";
const std::string special_text = "name=\"tunnel\"\tpath=C:\\ipsec\\\r\nbell\x07 caf\xc3\xa9 /x\n";
const std::string long_lines =
    line_of(126) + line_of(127) + line_of(128) + line_of(254) + line_of(300) + text_of(1000, 1001);
const std::string huge = text_of(200000);

const tool_case tool_cases[] = {
    {"StatusPlain", "status", status_text, "", 0, "", "", status_text},
    {"StatusallPlain", "statusall", status_text, "", 0, "", "", status_text},
    {"StatusEmpty", "status", "", "", 0, "", "", ""},
    {"StatusallPrintsNothing", "statusall", std::nullopt, "", 0, "", "", ""},
    {"StatusOnlyStandardError", "status", std::nullopt, "ipsec: charon is not running\n", 7, "", "", ""},
    {"StatusallErrorsAfterOutput", "statusall", status_text, "ipsec: something failed\n", 3, "", "", status_text},
    {"StatusSpecialCharacters", "status", special_text, "", 0, "", "", special_text},
    {"StatusLongLines", "status", long_lines, "", 0, "", "", long_lines},
    {"StatusallLongLines", "statusall", long_lines, "", 0, "", "", long_lines},
    {"StatusExactlyAtLimit", "status", text_of(STATUS_LIMIT), "", 0, "", "", text_of(STATUS_LIMIT)},
    {"StatusallExactlyAtLimit", "statusall", text_of(STATUSALL_LIMIT), "", 0, "", "", text_of(STATUSALL_LIMIT)},
    {"StatusLimitWithLongLastLine", "status", text_of(STATUS_LIMIT, 2000), "", 0, "", "", text_of(STATUS_LIMIT, 2000)},
    {"StatusOneOverLimit", "status", text_of(STATUS_LIMIT + 1), "", 0, "", "", text_of(STATUS_LIMIT)},
    {"StatusallOneOverLimit", "statusall", text_of(STATUSALL_LIMIT + 1), "", 0, "", "", text_of(STATUSALL_LIMIT)},
    {"StatusBetweenTheLimits", "status", text_of(4050), "", 0, "", "", text_of(STATUS_LIMIT)},
    {"StatusallBetweenTheLimits", "statusall", text_of(4050), "", 0, "", "", text_of(4050)},
    {"StatusFarOverLimit", "status", huge, "", 0, "", "", huge.substr(0, STATUS_LIMIT)},
    {"StatusallFarOverLimit", "statusall", huge, "", 0, "", "", huge.substr(0, STATUSALL_LIMIT)},
    {"StatusCallWithFields", "status", status_text, "", 0, "", R"({"verbose":true,"name":"office"})", status_text},
    {"StatusallCallWithFields", "statusall", status_text, "", 0, "", R"({"conn":"office"})", status_text},
    // The daemon's child ends while the read waits for the rest of the output.
    {"StatusOutputAfterChildExit", "status", "first line\nsecond part", "", 0, " joined\n", "",
     "first line\nsecond part joined\n"},
    {"StatusallOutputAfterChildExit", "statusall", status_text, "", 0, line_of(200), "", status_text + line_of(200)},
};

INSTANTIATE_TEST_SUITE_P(Cases, SablewatchToolOutput, ::testing::ValuesIn(tool_cases),
                         [](const ::testing::TestParamInfo<tool_case> &info) { return std::string(info.param.name); });

TEST_F(SablewatchFixture, EachCallGetsOnlyItsOwnOutput) {
  write_file(tool_dir_ + "/statusall.out", text_of(STATUSALL_LIMIT));
  expect_message("statusall", "", text_of(STATUSALL_LIMIT));
  write_file(tool_dir_ + "/status.out", text_of(STATUS_LIMIT));
  expect_message("status", "", text_of(STATUS_LIMIT));
  write_file(tool_dir_ + "/statusall.out", "short\n");
  expect_message("statusall", "", "short\n");
  std::remove((tool_dir_ + "/status.out").c_str());
  expect_message("status", "", "");
  EXPECT_EQ(tool_file("calls"), "statusall\nstatus\nstatusall\nstatus\n");
}

}  // namespace
}  // namespace sablewatch_test
