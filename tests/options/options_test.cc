// The option parser in-process: values stored, leftovers rewritten, results,
// and the help screen. Exit paths run in options_exit_test.cc.
#include <gtest/gtest.h>
#include <limits.h>
#include <string.h>

#include <algorithm>
#include <string>
#include <vector>

#include "options.h"

#include "capture.h"
#include "case_name.h"
#include "test_table.h"

namespace {

// An argument list as the process entry gets it, with one extra slot past the
// null end that the parser must never touch.
struct arg_list {
  // Owns the characters that slots points to. It must not change after the constructor, and a
  // copied arg_list would still point into the strings of the original.
  std::vector<std::string> texts;
  // For {"-v"} this holds "prog", "-v", null, sentinel. The parser rewrites it in place from slot
  // 0, so the program name is overwritten too.
  std::vector<const char *> slots;
  // Recognised by its address, not its text, so even an equal string written over it would be
  // noticed.
  static inline const char sentinel[] = "sentinel";

  // The program name goes in before any pointer is taken. Inserting moves the strings, and a short
  // string keeps its characters inside the object, so earlier c_str() pointers would be left
  // dangling.
  explicit arg_list(const std::vector<std::string> &args) : texts(args) {
    texts.insert(texts.begin(), "prog");
    for (const std::string &t : texts) slots.push_back(t.c_str());
    slots.push_back(nullptr);
    slots.push_back(sentinel);
  }
  // Counts the texts, not the slots, so neither the null end nor the sentinel is included.
  int argc() const { return static_cast<int>(texts.size()); }
  const char **argv() { return slots.data(); }
};

// A case names its table instead of holding it, because the rows store into a test_values object
// that exists only while the test body runs.
enum which_table { FULL, BAD_KIND };

struct parse_case {
  const char *name;
  std::vector<std::string> args;
  // The values before the parse, for cases where the outcome depends on them, such as a count
  // already at INT32_MAX.
  test_values start;
  // All fields are compared, so one left out here must still have its default afterwards. A case
  // that sets a field in start has to state its outcome here.
  test_values want;
  int32_t hits;
  // The leftovers without the program name. Their number is also the result expected from the
  // parser.
  std::vector<std::string> rest;
  uint32_t flags = 0;
  which_table table = FULL;
  // The complete standard error text; by default the parser must print nothing.
  const char *err = "";
};

const std::string kLong(100000, 'a');

// A switch adds 1 but stops at INT32_MAX, and a negative count becomes 0 in either form: -5 gives
// 0, not -4. The no- form takes 1 away but not below 0, so 2 gives 1 and 0 stays 0. The bit row
// has mask 4: 1 becomes 5 when set and 1 again when cleared, and 0x10 becomes 0x14. Integers
// follow their prefix, so "0x10" is 16 and "010" is 8. A value-taking letter uses up the rest of
// its cluster: "-vsvv" counts one v and stores "vv".
const parse_case kParseCases[] = {
    {"nothing", {}, {}, {}, 0, {}},
    // switches
    {"cluster counts", {"-vvv"}, {}, {.count = 3}, 0, {}},
    {"short and long add up", {"-v", "--verbose", "-v"}, {}, {.count = 3}, 0, {}},
    {"no- form on 0 stays 0", {"--no-verbose"}, {}, {.count = 0}, 0, {}},
    {"no- form counts down", {"--no-verbose"}, {.count = 2}, {.count = 1}, 0, {}},
    {"no- form from below 0 gives 0", {"--no-verbose"}, {.count = INT32_MIN}, {.count = 0}, 0, {}},
    {"count saturates", {"-v"}, {.count = INT32_MAX}, {.count = INT32_MAX}, 0, {}},
    {"plain form from -5 gives 0", {"-v"}, {.count = -5}, {.count = 0}, 0, {}},
    {"plain form from below 0 gives 0", {"-v"}, {.count = INT32_MIN}, {.count = 0}, 0, {}},
    {"no-neg switch counts", {"-q", "--quiet"}, {}, {.quiet = 2}, 0, {}},
    {"long name only", {"--long-only"}, {}, {.count = 1}, 0, {}},
    {"long name only, no- form", {"--no-long-only"}, {.count = 1}, {.count = 0}, 0, {}},
    {"short name only", {"-oo"}, {}, {.count = 2}, 0, {}},
    // bits
    {"bits set", {"--bit"}, {.bits = 1}, {.bits = 5}, 0, {}},
    {"bits set then cleared", {"--bit", "--no-bit"}, {.bits = 1}, {.bits = 1}, 0, {}},
    {"bits short form", {"-b"}, {.bits = 0x10}, {.bits = 0x14}, 0, {}},
    // integers
    {"int hex", {"-n", "0x10"}, {}, {.number = 16}, 0, {}},
    {"int octal in cluster", {"-n010"}, {}, {.number = 8}, 0, {}},
    {"int negative after =", {"--num=-8"}, {}, {.number = -8}, 0, {}},
    {"int from next argument", {"--num", "42"}, {}, {.number = 42}, 0, {}},
    {"int next argument with dash", {"-n", "-5"}, {}, {.number = -5}, 0, {}},
    {"int max", {"-n", "2147483647"}, {}, {.number = INT32_MAX}, 0, {}},
    {"int min", {"--num=-2147483648"}, {}, {.number = INT32_MIN}, 0, {}},
    {"int leading blanks", {"-n", " 7"}, {}, {.number = 7}, 0, {}},
    // reals
    {"float", {"-f", "2.5"}, {}, {.real = 2.5f}, 0, {}},
    {"float exponent", {"--real=-1e3"}, {}, {.real = -1000.0f}, 0, {}},
    {"float in cluster", {"-vf0.25"}, {}, {.count = 1, .real = 0.25f}, 0, {}},
    // texts
    {"text next", {"-s", "file"}, {}, {.text = "file"}, 0, {}},
    {"text attached", {"-sfile"}, {}, {.text = "file"}, 0, {}},
    {"text long next", {"--str", "file"}, {}, {.text = "file"}, 0, {}},
    {"text long =", {"--str=file"}, {}, {.text = "file"}, 0, {}},
    {"text long = empty", {"--str="}, {}, {.text = ""}, 0, {}},
    {"text keeps later =", {"--str=a=b"}, {}, {.text = "a=b"}, 0, {}},
    {"text looks like option", {"-s", "-v"}, {}, {.text = "-v"}, 0, {}},
    {"text next empty", {"-s", ""}, {}, {.text = ""}, 0, {}},
    {"text ends cluster", {"-vsvv"}, {}, {.count = 1, .text = "vv"}, 0, {}},
    {"text rest is own letter", {"-ss"}, {}, {.text = "s"}, 0, {}},
    {"text looks like help", {"-s", "-h"}, {}, {.text = "-h"}, 0, {}},
    // actions
    {"action short", {"-aa"}, {}, {}, 2, {}},
    {"action long", {"--act"}, {}, {}, 1, {}},
    // a value given with "=" to a row that takes none is ignored
    {"= value to action row", {"--act=x"}, {}, {}, 1, {}},
    {"= value to switch", {"--verbose=x", "-v"}, {}, {.count = 2}, 0, {}},
    {"= value to no- form", {"--no-verbose=", "a"}, {.count = 1}, {.count = 0}, 0, {"a"}},
    {"= value to bits", {"--bit=9"}, {}, {.bits = 4}, 0, {}},
    // leftovers
    {"non-options kept in order", {"a", "-v", "b"}, {}, {.count = 1}, 0, {"a", "b"}},
    {"double dash ends options", {"a", "--", "-h", "b"}, {}, {}, 0, {"a", "-h", "b"}},
    {"double dash last", {"-v", "--"}, {}, {.count = 1}, 0, {}},
    {"second double dash kept", {"--", "--"}, {}, {}, 0, {"--"}},
    {"kept then unread", {"x", "-v", "y", "--", "-v", "z"}, {}, {.count = 1}, 0, {"x", "y", "-v", "z"}},
    {"lone dash is non-option", {"-", "-v", "-"}, {}, {.count = 1}, 0, {"-", "-"}},
    {"empty argument is non-option", {"", "-v", ""}, {}, {.count = 1}, 0, {"", ""}},
    {"odd bytes non-option", {"\xff\x01", "a b"}, {}, {}, 0, {"\xff\x01", "a b"}},
    {"long non-option", {kLong, "-v"}, {}, {.count = 1}, 0, {kLong}},
    {"value not kept", {"a", "-s", "b", "c"}, {}, {.text = "b"}, 0, {"a", "c"}},
    // STOP_AT_NON_OPTION
    {"stop at first non-option", {"x", "-h"}, {}, {}, 0, {"x", "-h"}, STOP_AT_NON_OPTION},
    {"stop after options", {"-v", "x", "-v"}, {}, {.count = 1}, 0, {"x", "-v"}, STOP_AT_NON_OPTION},
    {"stop at lone dash", {"-v", "-", "-v"}, {}, {.count = 1}, 0, {"-", "-v"}, STOP_AT_NON_OPTION},
    {"stop, double dash consumed", {"--", "x"}, {}, {}, 0, {"x"}, STOP_AT_NON_OPTION},
    // a row of unknown kind is reported, stores nothing, runs its action
    {"unknown kind reported", {"-v"}, {}, {.count = 1}, 0, {}, 0, BAD_KIND, "wrong option type: 9"},
    {"unknown kind matched", {"-k", "--kind=x", "a"}, {}, {}, 2, {"a"}, 0, BAD_KIND, "wrong option type: 9"},
};

class ParseTest : public ::testing::TestWithParam<parse_case> {};

// Needed in this namespace so that googletest shows the case name when a case fails.
void PrintTo(const parse_case &c, std::ostream *os) { *os << c.name; }

// Every case here must come back from the parser. One that made it exit would end the whole test
// program, so such command lines belong with the driver tests.
TEST_P(ParseTest, StoresValuesAndRewritesList) {
  const parse_case &c = GetParam();
  // A copy, because the case is const and the parser writes through the table into v. It must
  // outlive both tables and the parse.
  test_values v = c.start;
  // Both tables stay in scope until the end of the test, since the parser record keeps only a
  // pointer to the rows.
  auto full = full_table(v);
  auto bad = bad_kind_table(v);
  // The counter is global and other tests in this process raise it as well.
  action_hits = 0;
  arg_list args(c.args);
  option_parser parser;
  option_parser_init(&parser, c.table == FULL ? full.data() : bad.data(), test_usages, c.flags);
  // No case expects -1, so a result that was never assigned cannot pass.
  int32_t result = -1;
  std::string err = capture_stderr([&] { result = option_parser_parse(&parser, args.argc(), args.argv()); });

  // The kind report belongs to the parse and not to a match: it is expected for "-v" alone, and
  // only once when "-k" and "--kind=x" both match the row.
  EXPECT_EQ(err, c.err);
  EXPECT_EQ(v.count, c.want.count);
  EXPECT_EQ(v.quiet, c.want.quiet);
  EXPECT_EQ(v.bits, c.want.bits);
  EXPECT_EQ(v.number, c.want.number);
  // Exact comparison works because 2.5, -1000 and 0.25 have exact float representations. A new
  // case with a value like 0.1 needs the f suffix on its expected value.
  EXPECT_EQ(v.real, c.want.real);
  // Null and empty differ here: an option that was not given leaves null, while "--str=" stores an
  // empty text.
  if (c.want.text == nullptr)
    EXPECT_EQ(v.text, nullptr);
  else
    EXPECT_STREQ(v.text, c.want.text);
  EXPECT_EQ(action_hits, c.hits);

  // An assertion, because result serves as an index below; a wrong count must not lead to a read
  // outside slots.
  ASSERT_EQ(result, static_cast<int32_t>(c.rest.size()));
  // Leftovers start at slot 0. From "prog", "a", "-v", "b" the parser makes "a", "b", null and
  // returns 2.
  std::vector<std::string> rest(args.slots.begin(), args.slots.begin() + result);
  EXPECT_EQ(rest, c.rest);
  // The null end moves up with the leftovers. With none left it stands in slot 0, in place of the
  // program name.
  EXPECT_EQ(args.slots[result], nullptr);
  EXPECT_EQ(args.slots.back(), arg_list::sentinel);
  // A value ignored by its row, as in "--act=x", must not stay behind for a later option to pick
  // up.
  EXPECT_EQ(parser.pending_value, nullptr);
}

INSTANTIATE_TEST_SUITE_P(Lists, ParseTest, ::testing::ValuesIn(kParseCases), test_support::case_name());

// The parser stores a pointer into the caller's argument and makes no copy, so a stored text lives
// only as long as the argument strings do.
TEST(Parse, TextValuePointsIntoArgumentList) {
  test_values v;
  auto table = full_table(v);
  struct {
    std::vector<std::string> args;
    // Index in the list before the parse, with "prog" at 0.
    int slot;
    // Characters in front of the value: 2 for "-s", 6 for "--str=", 0 when the value is an
    // argument of its own.
    size_t offset;
  } cases[] = {{{"-sfile"}, 1, 2}, {{"--str=file"}, 1, 6}, {{"-s", "file"}, 2, 0}, {{"-vs", "file"}, 2, 0}};
  for (auto &c : cases) {
    arg_list args(c.args);
    // Worked out before the parse, which rewrites the slots.
    const char *expected = args.slots[c.slot] + c.offset;
    option_parser parser;
    option_parser_init(&parser, table.data(), nullptr, 0);
    option_parser_parse(&parser, args.argc(), args.argv());
    // Compares addresses; comparing the characters would also accept a copy. It has to happen
    // inside the loop, because args and its strings are gone after each round.
    EXPECT_EQ(v.text, expected) << c.args[0];
  }
}

// Without a program name there is nothing to read and nothing to rewrite.
TEST(Parse, NoProgramNameTouchesNothing) {
  test_values v;
  auto table = full_table(v);
  // INT_MIN is included because subtracting 1 from it, as for a skipped program name, would
  // overflow.
  for (int argc : {0, -1, INT_MIN}) {
    // Both slots are checked afterwards, so even writing the usual null end one slot too far would
    // show.
    const char *list[] = {nullptr, arg_list::sentinel};
    option_parser parser;
    option_parser_init(&parser, table.data(), nullptr, 0);
    EXPECT_EQ(option_parser_parse(&parser, argc, list), 0);
    EXPECT_EQ(list[0], nullptr);
    EXPECT_EQ(list[1], arg_list::sentinel);
  }
  option_parser parser;
  option_parser_init(&parser, table.data(), nullptr, 0);
  // A null list must be caught although the count claims three entries.
  EXPECT_EQ(option_parser_parse(&parser, 3, nullptr), 0);
  EXPECT_EQ(v.count, 0);
}

// A list that ends (null) before argc says is read only up to that end.
TEST(Parse, StopsAtEarlyNullEnd) {
  test_values v;
  auto table = full_table(v);
  // The count of 6 reaches up to "b", but the list ends at slot 3. Only "a" and the first "-v" may
  // be read.
  const char *list[] = {"prog", "a", "-v", nullptr, "-v", "b", nullptr};
  option_parser parser;
  option_parser_init(&parser, table.data(), nullptr, 0);
  EXPECT_EQ(option_parser_parse(&parser, 6, list), 1);
  // Reading past the null would meet the second "-v" and give 2.
  EXPECT_EQ(v.count, 1);
  EXPECT_STREQ(list[0], "a");
  EXPECT_EQ(list[1], nullptr);
  EXPECT_STREQ(list[4], "-v");
}

// The rest left unread after "--" or a stop at a non-option ends at that
// null as well: it is neither counted nor moved, nor anything after it.
TEST(Parse, UnreadRestStopsAtEarlyNullEnd) {
  struct rest_case {
    const char *name;
    uint32_t flags;
    std::vector<const char *> list;
    // Larger than the number of entries before the null, so the count alone would lead the parser
    // past the end.
    int argc;
    // Leftovers up to the null: in the first row "x" is counted, but "-v" and "y" behind the null
    // are not.
    int32_t want;
  };
  const rest_case cases[] = {
      {"after --", 0, {"prog", "--", "x", nullptr, "-v", "y", nullptr}, 6, 1},
      {"null right after --", 0, {"prog", "-v", "--", nullptr, "y", nullptr}, 5, 0},
      {"stop at non-option", STOP_AT_NON_OPTION, {"prog", "a", "b", nullptr, "c", nullptr}, 5, 2},
  };
  for (const rest_case &c : cases) {
    // Adds the case name to failures inside the loop, which would otherwise all point at the same
    // lines.
    SCOPED_TRACE(c.name);
    test_values v;
    auto table = full_table(v);
    // The parser rewrites its list, and the untouched original is needed below to check the
    // entries past the end.
    std::vector<const char *> list = c.list;
    option_parser parser;
    option_parser_init(&parser, table.data(), nullptr, c.flags);
    // Must hold before c.want is used as an index into the list.
    ASSERT_EQ(option_parser_parse(&parser, c.argc, list.data()), c.want);
    EXPECT_EQ(list[c.want], nullptr);
    // What lies past the list's end is left as it was.
    for (size_t i = std::find(c.list.begin(), c.list.end(), nullptr) - c.list.begin() + 1; i < c.list.size(); i++)
      EXPECT_EQ(list[i], c.list[i]);
  }
}

TEST(ParseDeath, ValueMissingAtEarlyNullEnd) {
  test_values v;
  auto table = full_table(v);
  // With a count of 3 the slot after "-s" is still within range but null. It must count as a
  // missing value, and "x" behind it must not be taken instead.
  const char *list[] = {"prog", "-s", nullptr, "x", nullptr};
  option_parser parser;
  option_parser_init(&parser, table.data(), nullptr, 0);
  // EXPECT_EXIT runs the parse in a child process, so the parser's exit does not end the test
  // program. The anchors leave no room for other output around the message.
  EXPECT_EXIT(option_parser_parse(&parser, 3, list), ::testing::ExitedWithCode(1),
              "^error: option `-s` requires a value\n$");
}

// A second parse with the same record must not carry over the first one's
// kept count into a shorter list.
TEST(Parse, ReusedRecordStartsAfresh) {
  test_values v;
  auto table = full_table(v);
  option_parser parser;
  // The only init in this test; the second parse has to reset the record by itself.
  option_parser_init(&parser, table.data(), nullptr, 0);
  // Leaves 4 entries kept and ends with an ignored "=" value, the two things that could leak into
  // the next parse.
  arg_list first({"a", "b", "c", "d", "--verbose=x"});
  EXPECT_EQ(option_parser_parse(&parser, first.argc(), first.argv()), 4);
  // Its slots are "prog", "-v", "e", null, sentinel. With a kept count of 4 carried over, "e"
  // would land in slot 4, on top of the sentinel.
  arg_list second({"-v", "e"});
  EXPECT_EQ(option_parser_parse(&parser, second.argc(), second.argv()), 1);
  EXPECT_STREQ(second.slots[0], "e");
  EXPECT_EQ(second.slots[1], nullptr);
  EXPECT_EQ(second.slots.back(), arg_list::sentinel);
  // One from "--verbose=x" and one from "-v": the record starts afresh, but the stored values add
  // up across parses.
  EXPECT_EQ(v.count, 2);
}

TEST(Parser, InitClearsAndDescribeSets) {
  option_parser parser;
  // Filled with a non-zero pattern so that a field skipped by init shows up instead of passing as
  // zero.
  memset(&parser, 0xa5, sizeof parser);
  option_spec end[] = {{OPT_END, 0, nullptr, nullptr, nullptr, nullptr, 0, 0}};
  option_parser_init(&parser, end, test_usages, STOP_AT_NON_OPTION);
  EXPECT_EQ(parser.options, end);
  EXPECT_EQ(parser.usages, test_usages);
  EXPECT_EQ(parser.flags, STOP_AT_NON_OPTION);
  EXPECT_EQ(parser.description, nullptr);
  EXPECT_EQ(parser.epilog, nullptr);
  EXPECT_EQ(parser.remaining, 0);
  EXPECT_EQ(parser.current, nullptr);
  EXPECT_EQ(parser.arg_list, nullptr);
  EXPECT_EQ(parser.kept, 0);
  EXPECT_EQ(parser.pending_value, nullptr);
  // Has to follow init, which sets both texts to null.
  option_parser_describe(&parser, "d", "e");
  EXPECT_STREQ(parser.description, "d");
  EXPECT_STREQ(parser.epilog, "e");
}

// option_apply on its own: the action's result is passed on, 0 without one.
TEST(Apply, ResultIsTheActions) {
  test_values v;
  auto table = full_table(v);
  option_parser parser;
  option_parser_init(&parser, table.data(), nullptr, 0);
  action_hits = 0;
  // The rows are picked by position, so the name checks below stop the test if the table's order
  // changes, before a wrong row is applied.
  const option_spec *verbose = &table[2], *act = &table[11], *unk = &table[12];
  ASSERT_STREQ(verbose->long_name, "verbose");
  ASSERT_STREQ(act->long_name, "act");
  ASSERT_STREQ(unk->long_name, "unk");
  EXPECT_EQ(option_apply(&parser, verbose, OPT_MATCH_LONG), 0);
  EXPECT_EQ(option_apply(&parser, act, 0), 0);
  // The rejection is only handed back here; the process goes on, and the error message and exit
  // seen in the driver tests come from the parse.
  EXPECT_EQ(option_apply(&parser, unk, OPT_MATCH_LONG), OPT_ACTION_UNKNOWN);
  EXPECT_EQ(v.count, 1);
  // Both act and unk count a run, including the one that rejects; the switch has no part in it.
  EXPECT_EQ(action_hits, 2);
}

// The usage function returns after printing, so it can run in this process with its output caught.
std::string usage_of(const option_parser &parser) {
  return capture_stdout([&] { option_parser_usage(&parser); });
}

TEST(Usage, FullTable) {
  test_values v;
  auto table = full_table(v);
  option_parser parser;
  option_parser_init(&parser, table.data(), test_usages, 0);
  // The same two texts as in options_driver, so that the screen here and the one printed there can
  // share kFullHelp.
  option_parser_describe(&parser, "Test table.", "End.");
  EXPECT_EQ(usage_of(parser), kFullHelp);
}

TEST(Usage, UsageListDescriptionEpilog) {
  option_spec rows[] = {
      {OPT_SWITCH, 'v', nullptr, nullptr, "v", nullptr, 0, 0},
      {OPT_END, 0, nullptr, nullptr, nullptr, nullptr, 0, 0},
  };
  const char *const none[] = {nullptr};
  // An empty entry ends the list only from the second place on. As the first it is still printed,
  // giving "Usage: " with nothing after it.
  const char *const empty_first[] = {"", "b", nullptr};
  // Printing stops at the empty third entry, so "c" must not appear.
  const char *const stops_at_empty[] = {"a", "b", "", "c", nullptr};
  struct {
    const char *name;
    const char *const *usages;
    const char *description, *epilog;
    // A null description or epilog prints nothing, while an empty one still prints its line end.
    // That is why the last case has one more blank line above the row and one below it.
    std::string want;
  } cases[] = {
      {"no list", nullptr, nullptr, nullptr, "Usage:\n\n    -v    v\n"},
      // an empty list (first entry null) prints like no list at all
      {"empty list", none, nullptr, nullptr, "Usage:\n\n    -v    v\n"},
      {"empty first entry", empty_first, nullptr, nullptr, "Usage: \n   or: b\n\n    -v    v\n"},
      {"stops at empty entry", stops_at_empty, nullptr, nullptr, "Usage: a\n   or: b\n\n    -v    v\n"},
      {"description and epilog", nullptr, "\nAbout.", "Bye.", "Usage:\n\nAbout.\n\n    -v    v\nBye.\n"},
      {"empty texts", nullptr, "", "", "Usage:\n\n\n    -v    v\n\n"},
  };
  for (auto &c : cases) {
    option_parser parser;
    option_parser_init(&parser, rows, c.usages, 0);
    option_parser_describe(&parser, c.description, c.epilog);
    EXPECT_EQ(usage_of(parser), c.want) << c.name;
  }
}

TEST(Usage, OddRows) {
  int32_t n = 0;
  option_spec rows[] = {
      {OPT_GROUP, 0, nullptr, nullptr, nullptr, nullptr, 0, 0},     // heading without text
      {OPT_SWITCH, 'x', "extra", nullptr, nullptr, nullptr, 0, 0},  // row without help text
      {OPT_INT, 0, nullptr, &n, "nameless", nullptr, 0, 0},
      {OPT_FLOAT, 0, "rate", &n, "long float", nullptr, 0, 0},
      {9, 'k', "kind", nullptr, "unknown kind", nullptr, 0, 0},
      {OPT_END, 0, nullptr, nullptr, nullptr, nullptr, 0, 0},
  };
  option_parser parser;
  option_parser_init(&parser, rows, nullptr, 0);
  // widths: extra 11->12, nameless 6->8, rate 12->12, kind 10->12: texts at column 18
  EXPECT_EQ(usage_of(parser),
            "Usage:\n"
            "\n"
            "\n"
            "    -x, --extra\n"
            "    =<int>        nameless\n"
            "    --rate=<flt>  long float\n"
            "    -k, --kind    unknown kind\n");
}

TEST(Usage, EmptyTable) {
  option_spec rows[] = {{OPT_END, 0, nullptr, nullptr, nullptr, nullptr, 0, 0}};
  option_parser parser;
  option_parser_init(&parser, rows, nullptr, 0);
  EXPECT_EQ(usage_of(parser), "Usage:\n\n");
  // A null table prints the same as one holding nothing but its end row. The record is simply
  // initialised again for it.
  option_parser_init(&parser, nullptr, nullptr, 0);
  EXPECT_EQ(usage_of(parser), "Usage:\n\n");
}

}  // namespace
