// parse_command_line on command lines that parse: the path it keeps and the
// line it prints. Help and error paths end the process: see wrenlink_cli_test.cc.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "command_line.h"

#include "capture.h"
#include "case_name.h"

namespace {

struct cli_case {
  const char *name;
  std::vector<std::string> args;
  const char *path;  // expected config_path, nullptr for none
  std::string out;
  std::string err = "";  // standard error: a line per ignored argument
};

std::string kIgnored(const std::string &shown) {
  return "wrenlink: argument '" + shown + "' ignored; give the settings file with -p\n";
}

const cli_case kCases[] = {
    {"none", {}, nullptr, ""},
    {"short next", {"-p", "file"}, "file", "path: file\n"},
    {"short attached", {"-pfile"}, "file", "path: file\n"},
    {"long next", {"--path", "file"}, "file", "path: file\n"},
    {"long =", {"--path=file"}, "file", "path: file\n"},
    {"long = empty", {"--path="}, "", "path: \n"},
    {"value like help", {"-p", "-h"}, "-h", "path: -h\n"},
    {"last wins", {"-p", "a", "-p", "b"}, "b", "path: b\n"},
    {"non-options ignored", {"a", "b"}, nullptr, "", kIgnored("a") + kIgnored("b")},
    {"help after double dash", {"a", "--", "-h", "b"}, nullptr, "", kIgnored("a") + kIgnored("-h") + kIgnored("b")},
    {"lone dash and extras",
     {"-", "x", "-p", "y", "z"},
     "y",
     "path: y\n",
     kIgnored("-") + kIgnored("x") + kIgnored("z")},
    {"path after double dash", {"--", "-p", "x"}, nullptr, "", kIgnored("-p") + kIgnored("x")},
    // The settings file given without -p: said, not silently run open.
    {"file without -p", {"/etc/wrenlink/wrenlink.conf"}, nullptr, "", kIgnored("/etc/wrenlink/wrenlink.conf")},
    {"ignored argument escaped", {"-p", "f", "a\nb\x1b"}, "f", "path: f\n", kIgnored("a\\nb\\x1b")},
    {"long argument shortened", {std::string(300, 'x')}, nullptr, "", kIgnored(std::string(256, 'x') + "...")},
    // Kept as given; echoed escaped, as outside text in a log line is.
    {"odd bytes kept", {"-p", "sp ace\xff"}, "sp ace\xff", "path: sp ace\\xff\n"},
    {"line break escaped",
     {"-p", "a\nSMS commands must begin"},
     "a\nSMS commands must begin",
     "path: a\\nSMS commands must begin\n"},
};

class CommandLineTest : public ::testing::TestWithParam<cli_case> {};

void PrintTo(const cli_case &c, std::ostream *os) { *os << c.name; }

TEST_P(CommandLineTest, KeepsAndEchoesPath) {
  const cli_case &c = GetParam();
  std::vector<std::string> texts = c.args;
  texts.insert(texts.begin(), "wrenlink");
  std::vector<char *> argv;
  for (std::string &t : texts) argv.push_back(t.data());
  argv.push_back(nullptr);

  config_path = nullptr;
  std::string out;
  std::string err = capture_fd(
      2, [&] { out = capture_stdout([&] { parse_command_line(static_cast<int>(texts.size()), argv.data()); }); });
  EXPECT_EQ(out, c.out);
  EXPECT_EQ(err, c.err);
  if (c.path == nullptr) {
    EXPECT_EQ(config_path, nullptr);
  } else {
    ASSERT_NE(config_path, nullptr);
    EXPECT_STREQ(config_path, c.path);
    // The value is not copied: it points into one of the argument texts.
    bool inside = false;
    for (const std::string &t : texts) inside |= config_path >= t.data() && config_path <= t.data() + t.size();
    EXPECT_TRUE(inside);
  }
  config_path = nullptr;
}

INSTANTIATE_TEST_SUITE_P(Lines, CommandLineTest, ::testing::ValuesIn(kCases), test_support::case_name());

}  // namespace
