// The real wrenlink-sms-event binary on message files as smsd writes them,
// against the host bus daemon and the real wrenlink on the simulated chip.
#include <signal.h>
#include <sys/stat.h>

#include <cstdlib>
#include <fstream>

#include "log_escape.h"
#include "wrenlink_fixture.h"

namespace wrenlink_test {
namespace {

constexpr const char *INCOMING = "/var/spool/sms/incoming";
// Each header line ends in a newline because message_file() puts this block directly before its
// own headers; an empty string there makes a file without a sender.
const std::string INTL = "From: 4915112345678\nFrom_TOA: 91 international, ISDN/telephone\n";
const std::string NATIONAL = "From: 015112345678\nFrom_TOA: A1 national, ISDN/telephone\n";

std::string handler_bin() {
  const char *v = getenv("SMS_EVENT_BIN");
  // The environment variable takes precedence, so another build of the handler can be tested
  // without recompiling.
  return v ? v : test_support::built(SMS_EVENT_BIN);
}

// Writes each 16-bit unit high byte first and without a byte order mark. A character outside the
// basic plane becomes two units: U+1F600 gives D8 3D DE 00.
std::string ucs2(const std::u16string &s) {
  std::string out;
  for (char16_t c : s) out += static_cast<char>(c >> 8), out += static_cast<char>(c & 0xFF);
  return out;
}

// Adds smsd's side to the daemon fixture: a test writes a received-message file, runs the handler
// on it as smsd would, then looks at the handler's exit status and output, the daemon's log, the
// reply spool or the simulated line.
class SmsEvent : public WrenlinkTest {
 protected:
  void SetUp() override {
    WrenlinkTest::SetUp();
    // The stream in message_file() can't create directories, and the senders path below also goes
    // through this one.
    mkdir(INCOMING, 0755);
  }

  // A received-message file as smsd 3.1 writes it, private as smsd makes
  // it with the documented "umask = 077".
  std::string message_file(const std::string &sender, const std::string &alphabet, const std::string &text,
                           mode_t mode = 0600, const std::string &name = "") {
    // The counter keeps file names distinct within a test; a given name is used as it is.
    std::string path = std::string(INCOMING) + "/" + (name.empty() ? "GSM1." + std::to_string(++files_) : name);
    {
      std::ofstream f(path, std::ios::binary);
      // Length is 4 whatever the text, so the tests that expect longer texts to arrive whole also
      // show that it doesn't cut them.
      f << sender << "From_SMSC: 4915200000\nSent: 24-05-01 12:00:00\nReceived: 24-05-01 12:00:05\n"
        << "Subject: GSM1\nModem: GSM1\nIMSI: 262011234567890\nReport: no\nAlphabet: " << alphabet << "\nLength: 4\n\n"
        << text;
    }
    // Runs after the inner block has closed and flushed the file. Setting the mode explicitly
    // makes it independent of the test's own umask.
    EXPECT_EQ(chmod(path.c_str(), mode), 0);
    return path;
  }

  run_result handle(const std::string &event, const std::string &path) {
    // Far beyond the handler's own limit: a hang shows as a kill.
    return test_support::run({handler_bin(), event, path}, {}, 60s);
  }

  void start_with_senders(const std::string &list) {
    std::string path = std::string(INCOMING) + "/../senders";
    // The temporary stream is closed at the end of this statement, so the list is complete before
    // the daemon starts.
    std::ofstream(path) << list;
    start_daemon({"-p", path});
    wait_lines_requested();
  }

  int files_ = 0;
};

// The text as the daemon's log shows it: escaped, one line whatever it holds.
std::string as_logged(const std::string &text) {
  std::string out(LOG_ESCAPE_MAX(text.size()), '\0');
  // The buffer is sized for the worst case, then cut to the length that log_escape returns.
  out.resize(log_escape(text.data(), text.size(), out.data(), out.size()));
  return out;
}

// The ISO case goes beyond ISO-8859-15: bytes 0x81 and 0x85 have to arrive as Δ and Ω.
TEST_F(SmsEvent, TextsReachWrenlinkByteExactInEveryAlphabet) {
  start_daemon();
  const struct {
    const char *name;
    const char *alphabet;
    std::string body;
    std::string arrives;
  } cases[] = {
      {"quotes, backslash, line end, percent", "UTF-8", "say \"hi\" 'x' \\ %s %d\nDO 1\r\n",
       "say \"hi\" 'x' \\ %s %d\nDO 1\r\n"},
      {"ISO euro sign and accented letters", "ISO", "\xA4 12 \xE4\xE9\xF1 \x81\x85", "€ 12 äéñ ΔΩ"},
      {"UCS2 Cyrillic, Chinese and a surrogate pair", "UCS2", ucs2(u"do 0 Привет 你好 \U0001F600"),
       "do 0 Привет 你好 \xF0\x9F\x98\x80"},
      {"control bytes", "ISO", "a\x01\tb\x1B", "a\x01\tb\x1B"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    // Searching from here keeps an earlier case's log lines from satisfying this one.
    size_t from = daemon_->out().size();
    run_result r = handle("RECEIVED", message_file(INTL, c.alphabet, c.body));
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "");
    // The file has the number without "+"; the handler puts it back because From_TOA says 91
    // international.
    std::string expected =
        "Receive msg from caller: MSG='" + as_logged(c.arrives) + "'\nPhone Number='+4915112345678'\n";
    EXPECT_NE(daemon_->wait_out(expected, from), std::string::npos) << daemon_->out().substr(from);
  }
}

TEST_F(SmsEvent, RepliesGoBackToInternationalAndNationalSendersAsListed) {
  start_with_senders("+4915112345678\n015112345678\n");

  run_result r = handle("RECEIVED", message_file(INTL, "UTF-8", "DO 1"));
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(only_spool_content(), "To: +4915112345678\n\nDO Value 1 Set Successfully");
  EXPECT_EQ(sim_.line(DO_LINE).phys, 0) << "active low: DO 1 is the low level";
  clear_spool();

  // Type A1 leaves the number as it stands, so both the sender list and the reply use 015112345678
  // without "+".
  r = handle("RECEIVED", message_file(NATIONAL, "UCS2", ucs2(u"do 0")));
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(only_spool_content(), "To: 015112345678\n\nDO Value 0 Set Successfully");
  EXPECT_EQ(sim_.line(DO_LINE).phys, 1);
  clear_spool();

  // Listed only in its national form, the same phone sending in
  // international form is another number.
  size_t from = daemon_->out().size();
  r = handle("RECEIVED", message_file("From: 4930123456\nFrom_TOA: 91 international\n", "UTF-8", "DO 1"));
  EXPECT_EQ(r.status, 0) << r.err;
  // Waiting for the refusal first keeps the checks below from passing merely because the daemon
  // hasn't handled the message yet.
  EXPECT_NE(daemon_->wait_out("Refused: sender '+4930123456' is not authorised, command ignored\n", from),
            std::string::npos);
  EXPECT_TRUE(spool_files().empty());
  // The earlier "do 0" left the line high; an obeyed "DO 1" would have pulled it to 0.
  EXPECT_EQ(sim_.line(DO_LINE).phys, 1);
}

TEST_F(SmsEvent, OtherEventsEndAtOnceWithoutTouchingTheBus) {
  // With no bus and a file that doesn't exist, status 0 and silence show that the handler tried
  // neither.
  stop_bus();
  for (const char *event : {"SENT", "FAILED", "REPORT", "CALL"}) {
    SCOPED_TRACE(event);
    run_result r = handle(event, "/nonexistent/GSM1.abcdef");
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out + r.err, "");
  }
  run_result r = test_support::run({handler_bin(), "RECEIVED"});
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.err, "usage: wrenlink-sms-event EVENT FILE [ID]\n");
}

TEST_F(SmsEvent, RefusedFilesNameTheFileAndTheReasonAndReachNobody) {
  start_daemon();
  const struct {
    const char *name;
    std::string sender;
    std::string body;
    const char *reason;
  } cases[] = {
      {"NUL in the text", INTL, ucs2(u"DO") + std::string("\0\0", 2) + ucs2(u" 1"),
       "text holds a NUL character, which a bus string cannot carry"},
      {"no sender", "", ucs2(u"DO 1"), "no sender number (From: missing or empty)"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    std::string path = message_file(c.sender, "UCS2", c.body);
    run_result r = handle("RECEIVED", path);
    // Status 1 means the message file was refused, 2 wrong usage, and 3 that wrenlink couldn't be
    // reached or didn't acknowledge.
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "wrenlink-sms-event: " + path + ": " + c.reason + "\n");
  }
  // Nothing was called: a later message is the first the daemon sees.
  run_result r = handle("RECEIVED", message_file(INTL, "UTF-8", "get dio status"));
  EXPECT_EQ(r.status, 0) << r.err;
  // A call made for one of the refused files would have been logged as well and raised the count
  // above 1.
  EXPECT_EQ(test_support::count_occurrences(daemon_->out(), "Receive msg from caller"), 1) << daemon_->out();
}

// A file that group or others may read holds the text, and a password with
// it: the handler says so, one line per message, and still passes it on.
TEST_F(SmsEvent, AFileOthersMayReadIsPassedOnWithOneWarning) {
  start_daemon();
  const struct {
    mode_t mode;
    const char *shown;  // nullptr: no warning
  } cases[] = {{0600, nullptr}, {0400, nullptr}, {0640, "0640"}, {0604, "0604"}, {0644, "0644"}};
  for (const auto &c : cases) {
    // The trace prints the mode in decimal, so 0640 shows up as 416.
    SCOPED_TRACE(c.mode);
    // Each message leaves one reply in the spool, so without this the count of 1 below would fail
    // from the second case on.
    clear_spool();
    std::string path = message_file(INTL, "UTF-8", "get dio status", c.mode);
    run_result r = handle("RECEIVED", path);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, c.shown ? "wrenlink-sms-event: " + path +
                                   ": warning: other users can read this received message (mode " + c.shown +
                                   "), and a password in it; set \"umask = 077\" in smsd's configuration\n"
                             : "");
    EXPECT_EQ(spool_files().size(), 1u) << "the message was passed on";
  }
}

// smsd's file name reaches smsd's log escaped, as the handler's lines are
// logged line by line.
TEST_F(SmsEvent, AFileNameCannotAddLinesToSmsdsLog) {
  // The missing sender makes the handler fail and print the path, so no daemon is needed. The
  // newline and the escape byte in the name must come out as visible text on a single line.
  std::string path = message_file("", "UTF-8", "DO 1", 0600, "GSM1.1\nGSM1: ! forged\x1b[2J");
  run_result r = handle("RECEIVED", path);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "wrenlink-sms-event: " + std::string(INCOMING) +
                       "/GSM1.1\\nGSM1: ! forged\\x1b[2J: no sender number (From: missing or empty)\n");
}

TEST_F(SmsEvent, NoBusOrNoWrenlinkIsAClearFailure) {
  std::string path = message_file(INTL, "UTF-8", "DO 1");
  // The bus is running but no daemon was started, so the handler connects and then fails to find
  // the object.
  run_result r = handle("RECEIVED", path);
  EXPECT_EQ(r.status, 3);
  EXPECT_EQ(r.err, "wrenlink-sms-event: " + path + ": wrenlink is not on the bus (ubus_dio_obj: Not found)\n");

  stop_bus();
  // The same file serves again, which works because the failed run left it in place.
  r = handle("RECEIVED", path);
  EXPECT_EQ(r.status, 3);
  EXPECT_EQ(r.err, "wrenlink-sms-event: " + path +
                       ": cannot connect to the bus at /var/run/ubus/ubus.sock: No such file or directory\n");
}

TEST_F(SmsEvent, AStuckWrenlinkIsGivenUpAfterTheBoundedWait) {
  start_daemon();
  // A stopped process keeps its bus connection, so the object is still found and only the
  // acknowledgement is missing.
  daemon_->signal(SIGSTOP);
  std::string path = message_file(INTL, "UTF-8", "DO 1");
  run_result r = handle("RECEIVED", path);
  // Comes before the checks so that the daemon runs again whatever they find; a stopped process
  // wouldn't act on SIGTERM.
  daemon_->signal(SIGCONT);
  EXPECT_EQ(r.status, 3);
  EXPECT_EQ(r.err, "wrenlink-sms-event: " + path + ": no acknowledgement from wrenlink within 15 s\n");
}

}  // namespace
}  // namespace wrenlink_test
