// The password in front of every command: what the real daemon answers,
// refuses and logs with a password, with a password and a number list, and
// with neither; and the configuration files it refuses to start with.
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

#include "wrenlink_fixture.h"

namespace wrenlink_test {
namespace {

// Plays one table of messages to the real daemon under three configurations and compares its log,
// its spool files and the output level with the column of the table that belongs to each. A test
// writes its settings, starts the daemon, waits for its lines and passes check_messages a pointer
// to the column; with a password set it then stops the daemon and searches the whole output for
// the secret. The rows of a run share one daemon, so a level set by one row is still there for the
// next. The last test runs the binary to its end on files it must refuse.
const char *const ACK = "{\n\t\"status\": \"Request is being processed!\"\n}\n";
const std::string SECRET = "Pa55#word";  // a '#', and upper case to catch a folded echo
const std::string INVALID = "[ERROR] INVALID COMMAND: ERROR: ";
const std::string NEED_AT_LEAST = INVALID + "Need at least 'DO 0' or 'DO 1' or 'get dio status'";
const std::string STATUS_ANY = "DIO STATUS DO: *";  // the cached DO may lag a set by a monitor pass

// How the daemon treats one message under each configuration: the reply it
// spools (the text after the "To:" header; a trailing '*' matches any rest)
// or the line it logs instead of answering.
struct outcome_by_config {
  // Column "neither" belongs to a start without a settings file, where the first word is the
  // command and not a password.
  std::string password_only, password_and_list, neither;
};

struct message_case {
  std::string text;
  std::string number;
  // The first word is masked as eight asterisks whatever its length and whether or not it is the
  // password: "DO 1" shows as "******** 1". Blanks around it are kept, and a tab shows as \t.
  std::string shown;  // the log's MSG='...' while a password is set (escaped)
  outcome_by_config outcome;
};

class Password : public WrenlinkTest {
 protected:
  void check_messages(const std::string outcome_by_config::*column, bool password_set);
  // Returns only when the daemon has exited, so it suits only files that stop the start; with a
  // good file the daemon would go on serving.
  run_result run_daemon_with(const std::string &path) {
    return test_support::run({env_or_die("WRENLINK_BIN"), "-p", path},
                             {{"LD_PRELOAD", env_or_die("GPIOSIM_LIB")}, {"GPIOSIM_STATE", state_file_}});
  }
};

// The leading "Refused: " is also how check_messages tells an expected log line from an expected
// reply, so the two must keep the same prefix.
std::string refused(const std::string &number, const char *why) {
  return "Refused: sender '" + number + "' " + why + ", command ignored";
}

// The rows also fix the order of the checks. "guess DO 0" from +999 gives a wrong password when
// only a password is set, but "is not authorised" when there is a list too: the number is judged
// before the password. The password does not count as a word of the command: with it, "Pa55#word
// DO" is a lone DO and too short, while without one the same text has two words and fails on its
// first.
const message_case MESSAGES[] = {
    {SECRET + " DO 1",
     "+100",
     "******** DO 1",
     {"DO Value 1 Set Successfully", "DO Value 1 Set Successfully", INVALID + "Invalid command 'pa55#word'"}},
    {SECRET + " get dio status",
     "+100",
     "******** get dio status",
     {STATUS_ANY, STATUS_ANY, INVALID + "Invalid command 'pa55#word'"}},
    {" \t" + SECRET + "   Get   DIO\tStatus  ",
     "+100",
     " \\t********   Get   DIO\\tStatus  ",
     {STATUS_ANY, STATUS_ANY, INVALID + "Invalid command ' pa55#word'"}},
    {SECRET + " do 0 3600",
     "+100",
     "******** do 0 3600",
     {"DO Value 0 Set Successfully", "DO Value 0 Set Successfully", INVALID + "Invalid command 'pa55#word'"}},
    {SECRET, "+100", "********", {NEED_AT_LEAST, NEED_AT_LEAST, NEED_AT_LEAST}},
    {SECRET + "  DO", "+100", "********  DO", {NEED_AT_LEAST, NEED_AT_LEAST, INVALID + "Invalid command 'pa55#word'"}},
    {SECRET + " DO 3",
     "+100",
     "******** DO 3",
     {INVALID + "Value must be 0 or 1, got '3'", INVALID + "Value must be 0 or 1, got '3'",
      INVALID + "Invalid command 'pa55#word'"}},
    {SECRET + " SET 1",
     "+100",
     "******** SET 1",
     {INVALID + "Invalid command 'set'", INVALID + "Invalid command 'set'", INVALID + "Invalid command 'pa55#word'"}},
    {"pa55#word DO 1",
     "+100",
     "******** DO 1",
     {refused("+100", "gave a wrong password"), refused("+100", "gave a wrong password"),
      INVALID + "Invalid command 'pa55#word'"}},
    {"PA55#WORD DO 1",
     "+100",
     "******** DO 1",
     {refused("+100", "gave a wrong password"), refused("+100", "gave a wrong password"),
      INVALID + "Invalid command 'pa55#word'"}},
    {"Pa55#wor DO 1",
     "+100",
     "******** DO 1",
     {refused("+100", "gave a wrong password"), refused("+100", "gave a wrong password"),
      INVALID + "Invalid command 'pa55#wor'"}},
    {"DO 1",
     "+100",
     "******** 1",
     {refused("+100", "gave no password"), refused("+100", "gave no password"), "DO Value 1 Set Successfully"}},
    {"get dio status",
     "+100",
     "******** dio status",
     {refused("+100", "gave no password"), refused("+100", "gave no password"), STATUS_ANY}},
    {"", "+100", "", {refused("+100", "gave no password"), refused("+100", "gave no password"), NEED_AT_LEAST}},
    {" \t ",
     "+100",
     " \\t ",
     {refused("+100", "gave no password"), refused("+100", "gave no password"), NEED_AT_LEAST}},
    {SECRET + " DO 1",
     "+999",
     "******** DO 1",
     {"DO Value 1 Set Successfully", refused("+999", "is not authorised"), INVALID + "Invalid command 'pa55#word'"}},
    {"guess DO 0",
     "+999",
     "******** DO 0",
     {refused("+999", "gave a wrong password"), refused("+999", "is not authorised"),
      INVALID + "Invalid command 'guess'"}},
};

// The text as the log shows it; the only control character these hold is the tab.
std::string tabs_escaped(const std::string &text) {
  std::string out;
  // Both arms are std::string because a conditional needs one common type.
  for (char c : text) out += c == '\t' ? std::string("\\t") : std::string(1, c);
  return out;
}

// Needs a running daemon that has requested its lines. A failed ASSERT leaves only this method, so
// the calling test still goes on to stop the daemon.
void Password::check_messages(const std::string outcome_by_config::*column, bool password_set) {
  for (const auto &m : MESSAGES) {
    SCOPED_TRACE("message '" + m.text + "' from " + m.number);
    const std::string &expected = m.outcome.*column;
    clear_spool();
    // Compared with the level before the message, not with a fixed one, since an earlier row may
    // have left the output at either level.
    const int phys_before = sim_.line(DO_LINE).phys;
    // Rows repeat the same log lines, so each search starts where the output ended before this
    // message was sent.
    const size_t from = daemon_->out().size();
    run_result r = sms(m.text, m.number);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, ACK);
    // The log lines of this message (the last one's may still be arriving
    // before them: the handler flushes after it acknowledged).
    const std::string shown = password_set ? m.shown : tabs_escaped(m.text);
    const std::string received = "Receive msg from caller: MSG='" + shown + "'\nPhone Number='" + m.number + "'\n";
    // wait_out gives the offset just behind the text it found, or npos when the text does not come
    // in time.
    const size_t after_received = daemon_->wait_out(received, from);
    EXPECT_NE(after_received, std::string::npos) << daemon_->out().substr(from);
    // npos is no position to search on from, so the rest of this row is skipped and the next one
    // still runs.
    if (after_received == std::string::npos) continue;
    if (expected.rfind("Refused: ", 0) == 0) {
      // Equal offsets mean that the refusal follows the received line directly, with nothing
      // logged between. If the received line ends at 500 and the refusal has 60 characters, the
      // wait must end at 561, the newline included.
      EXPECT_EQ(daemon_->wait_out(expected + "\n", after_received), after_received + expected.size() + 1)
          << daemon_->out().substr(from);
      EXPECT_TRUE(spool_files().empty());
      EXPECT_EQ(sim_.line(DO_LINE).phys, phys_before) << "the output was driven";
      continue;
    }
    const size_t created = daemon_->wait_out("Created: ", after_received);
    ASSERT_NE(created, std::string::npos) << daemon_->out().substr(from);
    EXPECT_EQ(daemon_->out().substr(after_received, created - after_received).find("Refused: "), std::string::npos);
    const std::string content = only_spool_content();
    const std::string header = "To: " + m.number + "\n\n";
    // The '*' is cut off and the rest must stand at the very start of the file, behind the header.
    // Every outcome in the table has at least one character, which back() needs.
    if (expected.back() == '*') {
      EXPECT_EQ(content.rfind(header + expected.substr(0, expected.size() - 1), 0), 0u) << content;
    } else {
      EXPECT_EQ(content, header + expected);
    }
    // Without a password the first word is an ordinary command and is echoed in the error reply,
    // so this holds only when one is set.
    if (password_set) {
      EXPECT_EQ(content.find(SECRET), std::string::npos);
      EXPECT_EQ(content.find("pa55#word"), std::string::npos);
    }
  }
}

// Nothing the daemon printed holds the secret, in its own case or folded.
void expect_no_secret_logged(process &daemon) {
  // The daemon must be stopped before this is called, or output still on its way would go
  // unsearched. The upper-case form is one that a row of the table sends.
  for (const std::string &text : {daemon.out(), daemon.err()}) {
    EXPECT_EQ(text.find(SECRET), std::string::npos) << text;
    EXPECT_EQ(text.find("pa55#word"), std::string::npos) << text;
    EXPECT_EQ(text.find("PA55#WORD"), std::string::npos) << text;
  }
}

TEST_F(Password, WithOnlyAPasswordAnySenderWhoKnowsItIsServed) {
  // The blanks behind the secret are not part of it, and its '#' does not begin a comment: the
  // rows that send exactly the secret are served.
  std::string path = write_config("# SMS control\npassword " + SECRET + "  \n");
  start_daemon({"-p", path});
  wait_lines_requested();
  // Offset 0 asks that these two lines are the first output of the daemon.
  EXPECT_EQ(daemon_->out().find("path: " + path + "\nSMS commands must begin with the password.\n"), 0u);
  check_messages(&outcome_by_config::password_only, true);
  EXPECT_EQ(stop_daemon(SIGTERM), 0);
  expect_no_secret_logged(*daemon_);
}

TEST_F(Password, WithAPasswordAndAListBothMustMatch) {
  // The password stands between two numbers to show that the order of the lines does not matter.
  std::string path = write_config("+100\npassword " + SECRET + "\n+200\n");
  start_daemon({"-p", path});
  wait_lines_requested();
  check_messages(&outcome_by_config::password_and_list, true);
  EXPECT_EQ(stop_daemon(SIGTERM), 0);
  expect_no_secret_logged(*daemon_);
}

TEST_F(Password, WithoutOneTheFirstWordIsTheCommandAsBefore) {
  start_daemon();
  wait_lines_requested();
  EXPECT_EQ(daemon_->out().find("SMS commands must begin"), std::string::npos);
  check_messages(&outcome_by_config::neither, false);
  EXPECT_EQ(stop_daemon(SIGTERM), 0);
}

TEST_F(Password, UnsafeOrBadPasswordFilesStopTheStart) {
  // Each case has a single fault: the files with a wrong mode hold a valid password, and the files
  // with a bad password have mode 0600. 0640 opens the file to the group alone and 0604 to others
  // alone. Three and 65 characters lie just outside the range of 4 to 64.
  const struct {
    std::string content;
    mode_t mode;
    std::string err;  // after the path
  } cases[] = {
      {"password " + SECRET + "\n", 0644,
       ": holds a password but its mode 0644 lets group or others read it (chmod 600 it)\n"},
      {"+100\npassword " + SECRET + "\n", 0640,
       ": holds a password but its mode 0640 lets group or others read it (chmod 600 it)\n"},
      {"password " + SECRET + "\n", 0604,
       ": holds a password but its mode 0604 lets group or others read it (chmod 600 it)\n"},
      {"password Pa5\n", 0600, ":1: the password must be 4 to 64 printable ASCII characters without blanks\n"},
      {"+100\npassword " + std::string(65, 'P') + "\n", 0600,
       ":2: the password must be 4 to 64 printable ASCII characters without blanks\n"},
      {"password Pa55 #word\n", 0600, ":1: the password must be 4 to 64 printable ASCII characters without blanks\n"},
      {"password Pa55\t#word\n", 0600, ":1: the password must be 4 to 64 printable ASCII characters without blanks\n"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.content);
    std::string path = write_config(c.content, c.mode);
    run_result r = run_daemon_with(path);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, path + c.err);
    // The path is printed before the file is judged, so it appears even when the start is refused.
    EXPECT_EQ(r.out, "path: " + path + "\n");
    // The refusal comes before the output line is requested, so a bad file cannot disturb the pin.
    EXPECT_FALSE(sim_.line(DO_LINE).used);
  }
}

}  // namespace
}  // namespace wrenlink_test
