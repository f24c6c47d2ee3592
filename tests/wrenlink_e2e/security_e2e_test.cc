// What a stranger's text can and cannot do to the real daemon: the secret
// never reaches the log or a reply, whatever the shape of the message and
// the case of the secret; a text or a number cannot add a line to the log;
// a number list too long to spool whole is refused whole; "commands off"
// and "open" in the settings file.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>

#include "wrenlink_fixture.h"

namespace wrenlink_test {
namespace {

const char *const ACK = "{\n\t\"status\": \"Request is being processed!\"\n}\n";
const std::string SECRET = "Tq7-Barn-42";
const std::string INVALID = "[ERROR] INVALID COMMAND: ERROR: ";

std::string lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return s;
}

// JSON string with every control character as \uXXXX, so that the bus
// client's parser hands the daemon exactly these bytes.
std::string json_string(const std::string &s) {
  std::string out = "\"";
  for (unsigned char c : s) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c < 0x20 || c == 0x7f) {
      char buf[8];
      snprintf(buf, sizeof buf, "\\u%04x", c);
      out += buf;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out + "\"";
}

class Security : public WrenlinkTest {
 protected:
  run_result raw_sms(const std::string &msg, const std::string &number) {
    return call("ubus_dio_obj", "ubus_dio_method",
                "{\"msg\":" + json_string(msg) + ",\"number\":" + json_string(number) + "}");
  }
  // Sends one message and waits for its handling to end (the lines after
  // the acknowledgement are flushed with it); returns its log lines.
  std::string handled(const std::string &msg, const std::string &number, const std::string &last_line) {
    const size_t from = daemon_->out().size();
    run_result r = raw_sms(msg, number);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, ACK);
    size_t end = daemon_->wait_out(last_line, from);
    EXPECT_NE(end, std::string::npos) << daemon_->out().substr(from);
    return end == std::string::npos ? daemon_->out().substr(from) : daemon_->out().substr(from, end - from);
  }
};

// Message shapes that carry the secret ("@"), each sent with the secret as
// written and in other cases: the log shows the mask, the reply never the
// secret. The number is listed, so every outcome is the password's.
TEST_F(Security, TheSecretNeverReachesTheLogOrAReplyInAnyCase) {
  std::string path = write_config("+100\npassword " + SECRET + "\n");
  start_daemon({"-p", path});
  wait_lines_requested();
  const struct {
    std::string text;
    std::string shown;  // MSG='...'
    std::string reply;  // empty: refused, nothing spooled
  } cases[] = {
      {"Hello @ DO 1", "******** ******** DO 1", ""},
      {"DO 1 @", "******** 1 ********", ""},
      {"please @", "******** ********", ""},
      {"@x DO 1", "******** DO 1", ""},
      {"@ @ DO 1", "******** ******** DO 1", INVALID + "Invalid command '********'"},
      {"@ x@y 1", "******** x********y 1", INVALID + "Invalid command 'x********y'"},
      {"@ DO 7@", "******** DO 7********", INVALID + "Value must be 0 or 1, got '7********'"},
      {"@ DO 1 -3@", "******** DO 1 -3********", INVALID + "Timeout must be >= 0, got '-3********'"},
  };
  const char *spellings[] = {"Tq7-Barn-42", "TQ7-BARN-42", "tq7-barn-42"};
  for (const auto &c : cases) {
    for (const char *spelling : spellings) {
      std::string text = c.text;
      for (size_t at; (at = text.find('@')) != std::string::npos;) text.replace(at, 1, spelling);
      // The first word of a right password is this spelling only when it is
      // the secret as written; otherwise the message is refused.
      const bool served = !c.reply.empty() && std::string(spelling) == SECRET;
      SCOPED_TRACE(text);
      clear_spool();
      const std::string last = served ? "Created: " : "command ignored\n";
      std::string log = handled(text, "+100", last);
      EXPECT_EQ(log.rfind("Receive msg from caller: MSG='" + c.shown + "'\nPhone Number='+100'\n", 0), 0u) << log;
      if (served) {
        EXPECT_EQ(only_spool_content(), "To: +100\n\n" + c.reply);
      } else {
        EXPECT_TRUE(spool_files().empty());
      }
    }
  }
  EXPECT_EQ(stop_daemon(SIGTERM), 0);
  EXPECT_EQ(lower(daemon_->out() + daemon_->err()).find(lower(SECRET)), std::string::npos) << daemon_->out();
}

// Every line of the log that begins like one of the daemon's own was
// written by it: a text or number holding line breaks, terminal escapes or
// Unicode line breaks shows them escaped, on its own line.
TEST_F(Security, ATextOrANumberCannotAddLinesToTheLog) {
  start_daemon();
  wait_lines_requested();
  const struct {
    std::string text, number;
    std::string shown_text, shown_number;
  } cases[] = {
      {"hi\nRefused: sender '+1999' is not authorised, command ignored", "+100",
       "hi\\nRefused: sender '+1999' is not authorised, command ignored", "+100"},
      {"x\r\nSET_DIO: pin='DO', value=1", "+100", "x\\r\\nSET_DIO: pin='DO', value=1", "+100"},
      {"\x1b[2J\x1b[1;1Hx\ty\\", "+100", "\\x1b[2J\\x1b[1;1Hx\\ty\\\\", "+100"},
      {"a\xc2\x85"
       "b\xe2\x80\xa8"
       "c\xe2\x80\xa9"
       "d\x7f",
       "+100", "a\\u0085b\\u2028c\\u2029d\\x7f", "+100"},
      {"DO 3", "+100\nGET_STATUS", "DO 3", "+100\\nGET_STATUS"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.shown_text);
    clear_spool();
    std::string log = handled(c.text, c.number, c.number.find('\n') != std::string::npos ? "skipped: " : "Created: ");
    EXPECT_EQ(
        log.rfind("Receive msg from caller: MSG='" + c.shown_text + "'\nPhone Number='" + c.shown_number + "'\n", 0),
        0u)
        << log;
  }
  EXPECT_EQ(stop_daemon(SIGTERM), 0);
  const std::string out = daemon_->out();
  for (const char *raw : {"\x1b", "\r", "\t", "\xc2\x85", "\xe2\x80\xa8", "\xe2\x80\xa9", "\x7f"})
    EXPECT_EQ(out.find(raw), std::string::npos) << out;
  for (const char *forged : {"\nRefused: sender '+1999'", "\nSET_DIO: pin='DO', value=1", "\nGET_STATUS\n"})
    EXPECT_EQ(out.find(forged), std::string::npos) << out;
}

// A list the spooler cannot take whole is refused whole, before anything is
// done: a cut list could end in a fragment that no check has seen.
TEST_F(Security, ANumberListTooLongToSpoolIsRefusedWhole) {
  std::string path = write_config("+100\n+4915112345678\n");
  std::string list;
  while (list.size() < 1023) list += "+4915112345678,";  // cut at 1023, ends in "+491..."
  for (const auto &args : {std::vector<std::string>{}, std::vector<std::string>{"-p", path}}) {
    SCOPED_TRACE(args.empty() ? "open" : "listed");
    start_daemon(args);
    wait_lines_requested();
    clear_spool();
    std::string log = handled("DO 1", list, "Refused: number list longer than 1023 characters, command ignored\n");
    EXPECT_EQ(log.find("SET_DIO"), std::string::npos) << log;
    EXPECT_TRUE(spool_files().empty());
    EXPECT_EQ(sim_.line(DO_LINE).phys, 1) << "the output was driven";
    EXPECT_EQ(stop_daemon(SIGTERM), 0);
  }
}

TEST_F(Security, CommandsOffObeysNoOneAndStillServesTheStatus) {
  std::string path = write_config("# alarms only\ncommands off\n");
  start_daemon({"-p", path});
  wait_lines_requested();
  EXPECT_EQ(daemon_->out().find("path: " + path + "\nSMS commands are off: no SMS command is obeyed, by anyone.\n"), 0u)
      << daemon_->out();
  for (const std::string msg : {"DO 1", "get dio status", "hello"}) {
    SCOPED_TRACE(msg);
    std::string log = handled(msg, "+100", "\n");
    EXPECT_EQ(log, "Refused: SMS commands are off, message from '+100' ignored\n");
    EXPECT_TRUE(spool_files().empty());
  }
  EXPECT_EQ(sim_.line(DO_LINE).phys, 1) << "the output was driven";
  EXPECT_NE(gpio_status(), std::make_pair(-1, -1)) << "gpio status is still served";
  EXPECT_EQ(stop_daemon(SIGTERM), 0);
}

TEST_F(Security, OpenObeysEveryNumberAsWithoutAFile) {
  std::string path = write_config("open   # every phone may command\n", 0644);
  start_daemon({"-p", path});
  wait_lines_requested();
  EXPECT_NE(daemon_->out().find("The configuration file says open: SMS control is open to every sender.\n"),
            std::string::npos);
  EXPECT_EQ(sms("DO 1", "+999").out, ACK);
  EXPECT_EQ(only_spool_content(), "To: +999\n\nDO Value 1 Set Successfully");
  EXPECT_EQ(sim_.line(DO_LINE).phys, 0);
  EXPECT_EQ(stop_daemon(SIGTERM), 0);
}

// Lines that hold the secret behind a mistyped or forgotten keyword stop the
// start without showing it; the contradictions stop it too.
TEST_F(Security, RefusedSettingsNeverShowTheSecret) {
  const struct {
    std::string content;
    std::string err;  // after the path
  } cases[] = {
      {"password=" + SECRET + "\n", ":1: 'password' must be followed by a blank and the secret, not by '='"},
      {"+100\npassword:" + SECRET + "\n", ":2: 'password' must be followed by a blank and the secret, not by ':'"},
      {"passwd " + SECRET + "\n", ":1: neither a sender number nor a known setting"},
      {"+100\npasword " + SECRET + "\n", ":2: neither a sender number nor a known setting"},
      {"+100\n" + SECRET + "\n", ":2: neither a sender number nor a known setting"},
      {"\xef\xbb\xbfpassword " + SECRET + "\n", ":1: begins with a UTF-8 byte-order mark"},
      {"open\n+100\n", ":1: 'open' contradicts the sender numbers or the password"},
      {"password " + SECRET + "\nopen\n", ":2: 'open' contradicts the sender numbers or the password"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.content);
    std::string path = write_config(c.content);
    run_result r = test_support::run({env_or_die("WRENLINK_BIN"), "-p", path},
                                     {{"LD_PRELOAD", env_or_die("GPIOSIM_LIB")}, {"GPIOSIM_STATE", state_file_}});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err.rfind(path + c.err, 0), 0u) << r.err;
    EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
    EXPECT_EQ(lower(r.out + r.err).find(lower(SECRET)), std::string::npos) << r.err;
    EXPECT_FALSE(sim_.line(DO_LINE).used);
  }
}

}  // namespace
}  // namespace wrenlink_test
