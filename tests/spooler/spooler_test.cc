/*
 * Runs the spooler on temporary directories and compares what it prints, which files it leaves and
 * when it pauses. A table of number lists drives the main test, which walks the printed lines
 * recipient by recipient and opens the files they name; the smaller tests cover the random field,
 * null and empty arguments, the rename into place and the clock. The pause callback takes no
 * arguments, so it reports through two globals: a test that passes record_pause sets g_spool_dir
 * first, and SetUp clears g_pauses.
 */
#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/inotify.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "spooler.h"

#include "stdout_capture.h"

namespace fs = std::filesystem;

namespace {

// The directory the recording pause looks at, and what it saw.
std::string g_spool_dir;
// Its length is the number of pauses, and each value tells whether the recipient's file was
// already there: two created files give 1, 2.
std::vector<size_t> g_pauses;  // files in the spool directory at each pause

// The error_code form yields an empty list for a missing directory or a plain file, where the
// other form would throw. Hidden names are listed too, which is how leftovers show up. Sorting
// makes the result comparable, as directory order is unspecified.
std::vector<std::string> dir_entries(const std::string &dir) {
  std::vector<std::string> names;
  std::error_code ec;
  for (const auto &e : fs::directory_iterator(dir, ec)) names.push_back(e.path().filename());
  std::sort(names.begin(), names.end());
  return names;
}

void record_pause() { g_pauses.push_back(dir_entries(g_spool_dir).size()); }
void no_pause() {}

std::string read_file(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// The milliseconds need more than 32 bits, hence the wide type.
struct spool_name {
  unsigned long long ms;
  int index;
  int draw;
};

// Checks that path is dir/sms_<ms>_<index>_<draw>.txt, numbers without
// leading zeros, and returns the three fields.
bool parse_spool_path(const std::string &path, const std::string &dir, spool_name *out) {
  // The draw has one to three digits, so 0 and 999 pass while 007 and 1000 do not.
  static const std::regex name(R"(sms_(0|[1-9][0-9]*)_(0|[1-9][0-9]*)_(0|[1-9][0-9]{0,2})\.txt)");
  if (path.compare(0, dir.size() + 1, dir + "/") != 0) return false;
  std::smatch m;
  std::string base = path.substr(dir.size() + 1);
  if (!std::regex_match(base, m, name)) return false;
  out->ms = std::stoull(m[1]);
  out->index = std::stoi(m[2]);
  out->draw = std::stoi(m[3]);
  return true;
}

// Takes the line that starts at *pos if it begins with prefix; returns the rest
// of that line.
bool take_line(const std::string &out, size_t *pos, const std::string &prefix, std::string *rest) {
  // On a mismatch neither *pos nor *rest changes, so the caller can still print what was there.
  // Text without a closing line feed does not count as a line.
  size_t end = out.find('\n', *pos);
  if (end == std::string::npos || out.compare(*pos, prefix.size(), prefix) != 0) return false;
  *rest = out.substr(*pos + prefix.size(), end - *pos - prefix.size());
  *pos = end + 1;
  return true;
}

// A number as the log shows it: escaped, so that the line stays one line.
// The lists here hold no other control character and no backslash.
std::string escaped(const std::string &s) {
  std::string r;
  for (char c : s) r += c == '\r' ? "\\r" : c == '\n' ? "\\n" : c == '\t' ? "\\t" : std::string(1, c);
  return r;
}

// FAILED means that a file name was tried and reported; REFUSED means that the recipient was
// skipped before any name was made. Each of the three takes up an index and a pause.
enum outcome { CREATED, FAILED, REFUSED };
// A missing directory and a plain file in its place stop root as well, which missing write
// permission would not.
enum where { SPOOL_OK, SPOOL_MISSING, SPOOL_IS_FILE };
constexpr rlim_t NO_LIMIT = RLIM_INFINITY;

struct spool_case {
  // Becomes part of the test's name, so it must be unique and made of letters, digits and
  // underscores.
  const char *name;
  std::string numbers;
  std::string text;
  std::vector<std::pair<outcome, std::string>> recipients;  // in order
  where dir = SPOOL_OK;
  rlim_t file_size_limit = NO_LIMIT;
  bool list_refused = false;  // longer than the spooler takes: nothing at all
};

// GoogleTest finds this by argument type; without it, a failure would print the case as raw bytes.
void PrintTo(const spool_case &c, std::ostream *os) { *os << c.name; }

// count numbers of 9 characters, each followed by a comma.
std::string long_list(int count) {
  std::string s;
  for (int i = 0; i < count; i++) {
    char piece[16];
    snprintf(piece, sizeof piece, "+%08d,", i);
    s += piece;
  }
  return s;
}
// Must format the numbers just as long_list does, without the comma.
std::vector<std::pair<outcome, std::string>> long_list_recipients(int count) {
  std::vector<std::pair<outcome, std::string>> r;
  for (int i = 0; i < count; i++) {
    char num[16];
    snprintf(num, sizeof num, "+%08d", i);
    r.push_back({CREATED, num});
  }
  return r;
}

// Works on its own copy, so that a table row can be written as one expression.
std::vector<std::pair<outcome, std::string>> with(std::vector<std::pair<outcome, std::string>> r,
                                                  std::pair<outcome, std::string> last) {
  r.push_back(last);
  return r;
}

// Has to stay above CASES: globals of one file are initialized in order, and the table copies this
// string.
const std::string REPLY = "DO Value 1 Set Successfully";

// Spaces before a number are dropped, those behind it kept; a piece of spaces is an empty
// recipient, while nothing between two commas is none. For the length, 102 numbers of 10
// characters make 1020, and "+12" brings them to 1023. For the size limits, "To: +100" and its two
// line feeds are 10 bytes: 0 stops the first byte, 6 cuts the header, 12 lets two bytes of text
// through.
const spool_case CASES[] = {
    {"one_number", "+100", REPLY, {{CREATED, "+100"}}},
    {"comma_space", "+100, +200", REPLY, {{CREATED, "+100"}, {CREATED, "+200"}}},
    {"trailing_space_kept", "+100 ,+200", REPLY, {{CREATED, "+100 "}, {CREATED, "+200"}}},
    {"doubled_and_outer_commas", ",,+100,,", REPLY, {{CREATED, "+100"}}},
    {"empty_list", "", REPLY, {}},
    {"commas_only", ",,,", REPLY, {}},
    {"spaces_only", "   ", REPLY, {{CREATED, ""}}},
    {"space_comma_number", " ,123", REPLY, {{CREATED, ""}, {CREATED, "123"}}},
    {"tab_kept", "\t+100", REPLY, {{CREATED, "\t+100"}}},
    {"empty_text", "+100", "", {{CREATED, "+100"}}},
    {"text_bytes_as_given", "+100", "a\r\nb\n\x01\xff\xa0 ", {{CREATED, "+100"}}},
    {"long_text", "+100", std::string(5000, 'm'), {{CREATED, "+100"}}},
    // 1023 characters are taken whole; one more and the list is refused
    // whole rather than cut, which could leave a fragment of a number.
    {"list_of_1023", long_list(102) + "+12", REPLY, with(long_list_recipients(102), {CREATED, "+12"})},
    {"list_of_1024_refused", long_list(102) + "+123", REPLY, {}, SPOOL_OK, NO_LIMIT, true},
    {"list_of_1100_refused", long_list(110), REPLY, {}, SPOOL_OK, NO_LIMIT, true},

    {"line_feed_refused", "+100\nX-Extra: 1,+200", REPLY, {{REFUSED, "+100\nX-Extra: 1"}, {CREATED, "+200"}}},
    {"carriage_return_refused",
     "+100, +200\r,+300",
     REPLY,
     {{CREATED, "+100"}, {REFUSED, "+200\r"}, {CREATED, "+300"}}},

    {"missing_dir", "+100, +200", REPLY, {{FAILED, "+100"}, {FAILED, "+200"}}, SPOOL_MISSING},
    {"dir_is_a_file", "+100", REPLY, {{FAILED, "+100"}}, SPOOL_IS_FILE},
    {"first_write_fails", "+100, +200", REPLY, {{FAILED, "+100"}, {FAILED, "+200"}}, SPOOL_OK, 0},
    {"partial_write_fails", "+100", REPLY, {{FAILED, "+100"}}, SPOOL_OK, 6},
    {"text_write_fails", "+100", REPLY, {{FAILED, "+100"}}, SPOOL_OK, 12},
};

// The spool directory is a child of base_, so it can be absent or a file, and anything written
// beside it is noticed. GetParam() may be called only from the TEST_P test, as the TEST_F tests
// have no parameter.
class SpoolTest : public testing::TestWithParam<spool_case> {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/spooler_test.XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    base_ = tmpl;
    g_pauses.clear();
  }
  void TearDown() override { fs::remove_all(base_); }
  std::string base_;
};

// Runs fn with the process's file size limit at limit, SIGXFSZ ignored so that
// a write past it fails with EFBIG instead of ending the process.
template <typename F>
void with_file_size_limit(rlim_t limit, F &&fn) {
  if (limit == NO_LIMIT) return fn();
  rlimit saved;
  getrlimit(RLIMIT_FSIZE, &saved);
  // Just the soft limit goes down. The hard one stays, because an unprivileged process could not
  // raise it again.
  rlimit small = saved;
  small.rlim_cur = limit;
  // The signal is ignored before the limit drops and restored after it is lifted, so at no point
  // can a write past the limit end the process.
  auto old_handler = signal(SIGXFSZ, SIG_IGN);
  setrlimit(RLIMIT_FSIZE, &small);
  fn();
  setrlimit(RLIMIT_FSIZE, &saved);
  signal(SIGXFSZ, old_handler);
}

TEST_P(SpoolTest, FilesAndPrintedLines) {
  const spool_case &c = GetParam();
  std::string dir = base_ + "/outgoing";
  if (c.dir == SPOOL_OK) fs::create_directory(dir);
  if (c.dir == SPOOL_IS_FILE) std::ofstream(dir) << "not a directory";
  g_spool_dir = dir;

  unsigned long long before = now_ms();
  std::string out;
  with_file_size_limit(c.file_size_limit, [&] {
    out = capture_stdout([&] { spool_outgoing_sms_to(dir.c_str(), c.numbers.c_str(), c.text.c_str(), record_pause); });
  });
  unsigned long long after = now_ms();

  size_t pos = 0;
  std::string rest;
  // A list that is too long gets a single error line: no "Processing" line, no pause, no file.
  if (c.list_refused) {
    EXPECT_EQ(out, "Error: number list longer than 1023 characters, nothing spooled\n");
    EXPECT_EQ(g_pauses, std::vector<size_t>{});
    EXPECT_EQ(dir_entries(dir), std::vector<std::string>{});
    return;
  }
  // The list is shown escaped: one line, whatever it holds.
  std::string processing = "Processing SMS for: " + escaped(c.numbers) + "\n";
  ASSERT_EQ(out.substr(0, processing.size()), processing);
  pos = processing.size();

  std::set<std::string> created;
  // Expected pause readings: the files created so far, noted after each recipient. Created,
  // refused, created gives 1, 1, 2.
  std::vector<size_t> files_at_pause;
  unsigned long long last_ms = before;
  for (size_t i = 0; i < c.recipients.size(); i++) {
    const auto &[expect, recipient] = c.recipients[i];
    SCOPED_TRACE("recipient " + std::to_string(i) + " '" + escaped(recipient) + "'");
    if (expect == REFUSED) {
      ASSERT_TRUE(take_line(out, &pos, "Error: recipient contains a line break, skipped: ", &rest)) << out;
      EXPECT_EQ(rest, escaped(recipient));
    } else {
      ASSERT_TRUE(take_line(out, &pos, "Sending to: ", &rest)) << out;
      EXPECT_EQ(rest, escaped(recipient));
      ASSERT_TRUE(take_line(out, &pos, expect == CREATED ? "Created: " : "Error creating file: ", &rest)) << out;
      spool_name name;
      ASSERT_TRUE(parse_spool_path(rest, dir, &name)) << rest;
      // Refused recipients use up an index: in "+100, +200\r,+300" the files carry 0 and 2. Empty
      // pieces do not, so ",,+100,," starts at 0.
      EXPECT_EQ(name.index, static_cast<int>(i));
      // Stamps may repeat but not go back, and they lie between the two clock readings around the
      // call.
      EXPECT_GE(name.ms, last_ms);
      EXPECT_LE(name.ms, after);
      last_ms = name.ms;
      if (expect == CREATED) {
        EXPECT_EQ(read_file(rest), "To: " + recipient + "\n\n" + c.text);
        created.insert(fs::path(rest).filename());
      } else {
        EXPECT_FALSE(fs::exists(rest));
      }
    }
    files_at_pause.push_back(created.size());
  }
  EXPECT_EQ(out.substr(pos), "");
  // One pause after every recipient, whatever became of it.
  EXPECT_EQ(g_pauses, files_at_pause);
  // Only complete files under their final names; no hidden leftovers.
  if (c.dir == SPOOL_OK) {
    std::vector<std::string> entries = dir_entries(dir);
    EXPECT_EQ(std::set<std::string>(entries.begin(), entries.end()), created);
    EXPECT_EQ(entries.size(), created.size());
  }
  // Zero entries for the missing directory: the spooler must not create it.
  EXPECT_EQ(dir_entries(base_), std::vector<std::string>(c.dir == SPOOL_MISSING ? 0 : 1, "outgoing"));
}

// The lambda names each test after its case, as in
// Lists/SpoolTest.FilesAndPrintedLines/one_number.
INSTANTIATE_TEST_SUITE_P(Lists, SpoolTest, testing::ValuesIn(CASES),
                         [](const testing::TestParamInfo<spool_case> &info) { return info.param.name; });

// The draws are the C library's generator's: reseeding repeats them.
TEST_F(SpoolTest, RandomFieldIsRandModulo1000) {
  std::string dir = base_ + "/outgoing";
  fs::create_directory(dir);
  srand(4242);
  // A braced list is evaluated left to right, so the draws are stored in order. They match only if
  // the spooler draws once per recipient and does not reseed.
  int expected[3] = {rand() % 1000, rand() % 1000, rand() % 1000};
  srand(4242);
  std::string out = capture_stdout([&] { spool_outgoing_sms_to(dir.c_str(), "+1,+2,+3", "x", no_pause); });
  std::istringstream lines(out);
  std::string line;
  int seen = 0;
  while (std::getline(lines, line)) {
    if (line.rfind("Created: ", 0) != 0) continue;
    spool_name name;
    ASSERT_TRUE(parse_spool_path(line.substr(9), dir, &name)) << line;
    // Guards the index into expected, which has three entries.
    ASSERT_LT(seen, 3);
    EXPECT_EQ(name.draw, expected[seen++]);
  }
  EXPECT_EQ(seen, 3);
}

TEST_F(SpoolTest, NullListOrTextWritesNothing) {
  std::string dir = base_ + "/outgoing";
  fs::create_directory(dir);
  g_spool_dir = dir;
  const char *lists[] = {nullptr, "+100", nullptr};
  const char *texts[] = {"text", nullptr, nullptr};
  for (int i = 0; i < 3; i++) {
    // Both entry points have the same signature and must refuse a null in the same words.
    for (auto entry : {send_sms_reply_to, spool_outgoing_sms_to}) {
      std::string out = capture_stdout([&] { entry(dir.c_str(), lists[i], texts[i], record_pause); });
      EXPECT_EQ(out, "Error: Empty recipient or message content\n");
    }
  }
  EXPECT_TRUE(g_pauses.empty());
  EXPECT_TRUE(dir_entries(dir).empty());
}

TEST_F(SpoolTest, SendReplyPassesEmptyStringsOn) {
  std::string dir = base_ + "/outgoing";
  fs::create_directory(dir);
  g_spool_dir = dir;
  std::string out = capture_stdout([&] { send_sms_reply_to(dir.c_str(), "", "", record_pause); });
  // An empty list is not an error like a null one: it is announced and has no recipients, so it
  // brings no pause. The single pause counted below comes from the second call.
  EXPECT_EQ(out, "Processing SMS for: \n");
  out = capture_stdout([&] { send_sms_reply_to(dir.c_str(), "+100", "", record_pause); });
  EXPECT_NE(out.find("Created: "), std::string::npos) << out;
  EXPECT_EQ(g_pauses.size(), 1u);
}

// The sending service takes any visible name as soon as it appears: a spool
// file must only ever appear complete, by a rename from a hidden name.
TEST_F(SpoolTest, FilesAppearOnlyComplete) {
  std::string dir = base_ + "/outgoing";
  fs::create_directory(dir);
  // Non-blocking, so that the read below fails instead of hanging if no event came. The watch must
  // be in place before the spooler runs, since earlier changes are not reported.
  int fd = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  ASSERT_GE(fd, 0);
  ASSERT_GE(inotify_add_watch(fd, dir.c_str(), IN_CREATE | IN_MODIFY | IN_CLOSE_WRITE | IN_MOVED_TO), 0);
  capture_stdout([&] { spool_outgoing_sms_to(dir.c_str(), "+100,+200", REPLY.c_str(), no_pause); });

  // The kernel fills this with inotify_event records that are read in place, so it needs their
  // alignment.
  alignas(inotify_event) char buf[65536];
  ssize_t n = read(fd, buf, sizeof buf);
  close(fd);
  ASSERT_GT(n, 0);
  std::vector<std::string> moved_in;
  for (char *p = buf; p < buf + n;) {
    auto *ev = reinterpret_cast<inotify_event *>(p);
    std::string name = ev->len ? ev->name : "";
    if (ev->mask & IN_MOVED_TO)
      moved_in.push_back(name);
    else
      EXPECT_EQ(name.substr(0, 5), ".sms_") << "written under a visible name: " << name;
    // Records vary in size: the name behind each header is padded, and len counts the padding.
    p += sizeof(inotify_event) + ev->len;
  }
  std::sort(moved_in.begin(), moved_in.end());
  // Each file left in the directory must have arrived by a rename.
  EXPECT_EQ(moved_in, dir_entries(dir));
  EXPECT_EQ(moved_in.size(), 2u);
}

TEST(NowMs, FollowsTheWallClock) {
  timeval tv;
  gettimeofday(&tv, nullptr);
  // Whole milliseconds, rounded down; a now_ms() that rounds down as well cannot fall below this.
  unsigned long long before = static_cast<unsigned long long>(tv.tv_sec) * 1000 + tv.tv_usec / 1000;
  unsigned long long ms = now_ms();
  gettimeofday(&tv, nullptr);
  unsigned long long after = static_cast<unsigned long long>(tv.tv_sec) * 1000 + tv.tv_usec / 1000;
  EXPECT_GE(ms, before);
  EXPECT_LE(ms, after);
  // 2^40 milliseconds after the epoch lies in 2004, while a value cut to 32 bits could not exceed
  // 4294967295.
  EXPECT_GT(ms, 1ull << 40);  // far past 32 bits: no wrap in the product
}

}  // namespace
