// The parser's ways out of the process, watched from outside: options_driver
// (path in OPTIONS_DRIVER) parses its arguments with a test table; each case
// checks the exit status, standard output and standard error separately.
#include <errno.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <string.h>

#include <string>
#include <vector>

#include "case_name.h"
#include "run_process.h"
#include "test_table.h"

namespace {

// The reason text for an out-of-range value comes from the C library, so the expected messages
// match whatever wording this platform uses for ERANGE. It has to stand above kCases: objects in
// one source file are initialised from top to bottom, and the case rows copy this string.
const std::string kRange = strerror(ERANGE);

// The option is given as it was matched, without its value and without its cluster. For the
// argument "--num=0x" the parser names "--num", and for "-vs" it names "-s", so option_error("-s",
// "requires a value") gives "error: option `-s` requires a value" plus a line end.
std::string option_error(const std::string &option, const std::string &reason) {
  return "error: option `" + option + "` " + reason + "\n";
}

// Unlike option_error, this takes the whole argument as typed, value and cluster included: "-vz"
// is reported as "-vz", not "-z".
std::string unknown(const std::string &arg) { return "error: unknown option `" + arg + "`\n"; }

// One run of the driver and everything it must leave behind. All three results are compared in
// full, so an empty string means that the stream must stay silent.
struct exit_case {
  const char *name;
  std::vector<std::string> args;  // args[0]: the table (full, stop, bad)
  // 0 when the help was asked for or the parse returned, 1 when the parser ended the process over
  // an error.
  int status;
  std::string out;
  std::string err;
};

// 100002 bytes, far more than a small fixed buffer would hold. The same string is the argument and
// part of the expected message, so a shortened report fails the comparison.
const std::string kLongOption = "--" + std::string(100000, 'x');
const std::string kHelp = kFullHelp;
// Texts line up behind the widest row: "-s, --str=<str>" has 15 characters, rounded up to 16, and
// with 4 blanks before and 2 after the texts start at column 22. The row of kind 9 gets no value
// mark after its name.
const std::string kBadHelp =
    "Usage: prog [options]\n"
    "   or: prog [options] <file>\n"
    "Test table.\n"
    "\n"
    "    -v, --verbose     be chatty\n"
    "    -k, --kind        of kind 9\n"
    "    -s, --str=<str>   a text\n"
    "End.\n";

// The driver ends its line with puts(""), or with " <no null end>" when the rewritten list lacks
// its null. Expecting a bare line end therefore checks the null end too.
std::string stored(const std::string &fields) { return fields + "\n"; }

const exit_case kCases[] = {
    // help
    {"help short", {"full", "-h"}, 0, kHelp, ""},
    {"help long", {"full", "--help"}, 0, kHelp, ""},
    {"help in cluster", {"full", "-vh"}, 0, kHelp, ""},
    {"help before bad letter", {"full", "-hz"}, 0, kHelp, ""},
    {"help before bad option", {"full", "-h", "--zzz"}, 0, kHelp, ""},
    {"help with = value", {"full", "--help=x"}, 0, kHelp, ""},
    // missing values
    {"short value missing", {"full", "-n"}, 1, "", option_error("-n", "requires a value")},
    {"long value missing", {"full", "--num"}, 1, "", option_error("--num", "requires a value")},
    {"cluster value missing", {"full", "-vs"}, 1, "", option_error("-s", "requires a value")},
    {"text value missing", {"full", "--str"}, 1, "", option_error("--str", "requires a value")},
    {"real value missing", {"full", "-f"}, 1, "", option_error("-f", "requires a value")},
    // integers
    {"int trailing letters", {"full", "-n", "12x"}, 1, "", option_error("-n", "expects an integer value")},
    {"int bare hex prefix", {"full", "--num=0x"}, 1, "", option_error("--num", "expects an integer value")},
    {"int empty after =", {"full", "--num="}, 1, "", option_error("--num", "expects an integer value")},
    {"int empty argument", {"full", "-n", ""}, 1, "", option_error("-n", "expects an integer value")},
    {"int blanks only", {"full", "-n", "  "}, 1, "", option_error("-n", "expects an integer value")},
    {"int just above 32 bits", {"full", "-n", "2147483648"}, 1, "", option_error("-n", kRange)},
    {"int just below 32 bits", {"full", "--num=-2147483649"}, 1, "", option_error("--num", kRange)},
    {"int hex above 32 bits", {"full", "-n0x100000000"}, 1, "", option_error("-n", kRange)},
    {"int beyond long", {"full", "-n", "99999999999999999999"}, 1, "", option_error("-n", kRange)},
    {"int range before trailing", {"full", "-n", "99999999999999999999x"}, 1, "", option_error("-n", kRange)},
    // reals
    {"real trailing letters", {"full", "-f", "1.5x"}, 1, "", option_error("-f", "expects a numerical value")},
    {"real empty", {"full", "--real="}, 1, "", option_error("--real", "expects a numerical value")},
    {"real overflow", {"full", "--real=1e99"}, 1, "", option_error("--real", kRange)},
    // unknown options: the whole argument, then the help screen
    {"unknown long", {"full", "--zzz"}, 1, kHelp, unknown("--zzz")},
    {"long with value", {"full", "--foo=1"}, 1, kHelp, unknown("--foo=1")},
    {"long name abbreviated", {"full", "--verbos"}, 1, kHelp, unknown("--verbos")},
    {"long name extended", {"full", "--verbosex"}, 1, kHelp, unknown("--verbosex")},
    {"no- form not allowed", {"full", "--no-quiet"}, 1, kHelp, unknown("--no-quiet")},
    {"no- form of help", {"full", "--no-help"}, 1, kHelp, unknown("--no-help")},
    {"bare no-", {"full", "--no-"}, 1, kHelp, unknown("--no-")},
    {"three dashes", {"full", "---"}, 1, kHelp, unknown("---")},
    {"empty name with value", {"full", "--=x"}, 1, kHelp, unknown("--=x")},
    {"unknown letter", {"full", "-z"}, 1, kHelp, unknown("-z")},
    {"whole cluster reported", {"full", "-vz"}, 1, kHelp, unknown("-vz")},
    {"bad letter before help", {"full", "-zh"}, 1, kHelp, unknown("-zh")},
    {"short given =", {"full", "-q=1"}, 1, kHelp, unknown("-q=1")},
    {"odd bytes after dash", {"full", "-\xff\x80"}, 1, kHelp, unknown("-\xff\x80")},
    {"odd bytes after dashes", {"full", "--\x01\xfe"}, 1, kHelp, unknown("--\x01\xfe")},
    {"very long option", {"full", kLongOption}, 1, kHelp, unknown(kLongOption)},
    // an action returning -2: the option's own argument is reported
    {"action rejects short", {"full", "-u"}, 1, kHelp, unknown("-u")},
    {"action rejects in cluster", {"full", "-vu"}, 1, kHelp, unknown("-vu")},
    {"action rejects long", {"full", "--unk"}, 1, kHelp, unknown("--unk")},
    {"rejected after value =", {"full", "--rej=file"}, 1, kHelp, unknown("--rej=file")},
    {"rejected after next value", {"full", "--rej", "file"}, 1, kHelp, unknown("--rej")},
    {"rejected short next value", {"full", "-r", "file"}, 1, kHelp, unknown("-r")},
    // stored values when the parse returns
    {"value that looks like help",
     {"full", "-s", "-h"},
     0,
     stored("count=0 quiet=0 bits=0 number=0 real=0 text=-h hits=0 result=0 rest="),
     ""},
    {"help after double dash",
     {"full", "a", "--", "-h", "b"},
     0,
     stored("count=0 quiet=0 bits=0 number=0 real=0 text=<null> hits=0 result=3 rest=[a][-h][b]"),
     ""},
    {"stop at non-option",
     {"stop", "x", "-h"},
     0,
     stored("count=0 quiet=0 bits=0 number=0 real=0 text=<null> hits=0 result=2 rest=[x][-h]"),
     ""},
    {"all kinds",
     {"full", "-vvq", "--bit", "-n", "0x10", "--real=2.5", "-sfile", "-a", "x"},
     0,
     stored("count=2 quiet=1 bits=4 number=16 real=2.5 text=file hits=1 result=1 rest=[x]"),
     ""},
    // a row of unknown kind: reported without a line end, the parse goes on
    {"unknown kind",
     {"bad", "-vk"},
     0,
     stored("count=1 quiet=0 bits=0 number=0 real=0 text=<null> hits=1 result=0 rest="),
     "wrong option type: 9"},
    {"unknown kind, then error", {"bad", "--zz"}, 1, kBadHelp, "wrong option type: 9" + unknown("--zz")},
};

// No shared state is needed: each case runs in a new process, so action_hits and the stored values
// start afresh there.
class ExitTest : public ::testing::TestWithParam<exit_case> {};

// googletest finds this by argument-dependent lookup, so it must stay in the namespace of
// exit_case. Without it a failing case would be shown as raw bytes.
void PrintTo(const exit_case &c, std::ostream *os) { *os << c.name; }

TEST_P(ExitTest, StatusAndOutput) {
  // getenv returns null for an unset variable. The assertion ends the test there, before the null
  // pointer is used as a program path.
  const char *driver = getenv("OPTIONS_DRIVER");
  ASSERT_NE(driver, nullptr) << "OPTIONS_DRIVER is not set";
  const exit_case &c = GetParam();
  // args[0] has to arrive as the driver's argv[1], where it selects the table and then serves as
  // the program name in slot 0.
  process_result r = run_process(driver, c.args);
  // These are expectations, not assertions, so a failing case shows all its differences at once.
  EXPECT_EQ(r.status, c.status);
  EXPECT_EQ(r.out, c.out);
  EXPECT_EQ(r.err, c.err);
}

INSTANTIATE_TEST_SUITE_P(CommandLines, ExitTest, ::testing::ValuesIn(kCases), test_support::case_name());

}  // namespace
