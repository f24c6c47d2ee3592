// The real wrenlink binary (WRENLINK_BIN) on command lines that end inside
// the option parser: help screen (status 0) and bad command lines (status 1).
// Command lines that parse would go on to start the daemon; they are tested
// in-process in command_line_test.cc.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <string>
#include <vector>

#include "case_name.h"
#include "help_screen.h"
#include "run_process.h"

namespace {

struct bin_case {
  const char *name;
  std::vector<std::string> args;
  int status;
  std::string out;
  std::string err;
};

const std::string kHelp = kWrenlinkHelp;

std::string unknown(const std::string &arg) { return "error: unknown option `" + arg + "`\n"; }

const bin_case kCases[] = {
    {"help short", {"-h"}, 0, kHelp, ""},
    {"help long", {"--help"}, 0, kHelp, ""},
    {"help then path letter", {"-hp"}, 0, kHelp, ""},
    {"help before path", {"-h", "-p", "x"}, 0, kHelp, ""},
    // the path is echoed only once the whole line has parsed
    {"path before help", {"-p", "x", "-h"}, 0, kHelp, ""},
    {"help after non-option", {"x", "--help"}, 0, kHelp, ""},
    // a value given with "=" to the help switch is ignored
    {"help with = value", {"--help=x"}, 0, kHelp, ""},
    {"path value missing", {"-p"}, 1, "", "error: option `-p` requires a value\n"},
    {"path value missing long", {"--path"}, 1, "", "error: option `--path` requires a value\n"},
    {"path value missing after others", {"x", "-p", "y", "-p"}, 1, "", "error: option `-p` requires a value\n"},
    {"abbreviated", {"--pa"}, 1, kHelp, unknown("--pa")},
    {"extended", {"--pathx"}, 1, kHelp, unknown("--pathx")},
    {"extended with value", {"--path-x=1"}, 1, kHelp, unknown("--path-x=1")},
    {"no-help", {"--no-help"}, 1, kHelp, unknown("--no-help")},
    {"no-path", {"--no-path"}, 1, kHelp, unknown("--no-path")},
    {"unknown letter before help", {"-xh"}, 1, kHelp, unknown("-xh")},
    {"unknown long with value", {"--foo=1"}, 1, kHelp, unknown("--foo=1")},
    {"unknown after path", {"-p", "x", "--bogus"}, 1, kHelp, unknown("--bogus")},
    {"upper case", {"-H"}, 1, kHelp, unknown("-H")},
    {"odd bytes", {"-\xc3\xa9"}, 1, kHelp, unknown("-\xc3\xa9")},
};

class WrenlinkCli : public ::testing::TestWithParam<bin_case> {};

void PrintTo(const bin_case &c, std::ostream *os) { *os << c.name; }

TEST_P(WrenlinkCli, StatusAndOutput) {
  const char *bin = getenv("WRENLINK_BIN");
  ASSERT_NE(bin, nullptr) << "WRENLINK_BIN is not set";
  const bin_case &c = GetParam();
  process_result r = run_process(bin, c.args);
  EXPECT_EQ(r.status, c.status);
  EXPECT_EQ(r.out, c.out);
  EXPECT_EQ(r.err, c.err);
}

INSTANTIATE_TEST_SUITE_P(CommandLines, WrenlinkCli, ::testing::ValuesIn(kCases), test_support::case_name());

}  // namespace
