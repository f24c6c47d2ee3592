// Text messages from a phone to wrenlink and its replies back to the phone,
// through the real smsd, wrenlink-sms-event and the bus.
#include <errno.h>
#include <fcntl.h>
#include <grp.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "log_escape.h"
#include "loop_fixture.h"

namespace sms_loop_test {
namespace {

class SmsLoop : public LoopTest {
 protected:
  void SetUp() override {
    LoopTest::SetUp();
    if (HasFatalFailure()) return;
    // Nothing connected to the input: its pin sits high, DI reads 0.
    sim_.set_drive(DI_LINE, 1);
  }
};

struct command_case {
  const char *name;
  std::vector<std::string> deliver;
  const char *reply;
  int do_after;
};

// errno of opening path for reading as an unprivileged user (nobody), 0 when
// it could be opened.
int open_errno_as_nobody(const std::string &path) {
  pid_t pid = fork();
  if (pid == 0) {
    if (setgroups(0, nullptr) != 0 || setgid(65534) != 0 || setuid(65534) != 0) _exit(255);
    int fd = open(path.c_str(), O_RDONLY);
    _exit(fd < 0 ? errno : 0);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Received files hold the text, and a password with it. The example
// configuration's umask makes smsd store them for its own user alone; without
// it they are readable by all, and the handler says so in smsd's log.
TEST_F(SmsLoop, ReceivedFilesAreUnreadableToOtherUsers) {
  const std::string warning = "warning: other users can read this received message";
  umask(022);  // smsd's default, unless its configuration sets one
  start_loop();
  deliver({"--from", SENDER, "--text", "get dio status"});
  reply(1);
  auto received = wait_files("incoming", 1);
  ASSERT_EQ(received.size(), 1u);
  std::string path = std::string(SPOOL) + "/incoming/" + received[0].name;
  struct stat st;
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 077, 0u) << std::oct << (st.st_mode & 07777);
  EXPECT_EQ(open_errno_as_nobody(path), EACCES);
  EXPECT_EQ(smsd_log().find(warning), std::string::npos) << smsd_log();

  stop_smsd();
  smsd_settings without = loop_settings();
  size_t at = without.global.find("umask = 077\n");
  ASSERT_NE(at, std::string::npos) << "the example configuration sets no umask";
  without.global.erase(at, strlen("umask = 077\n"));
  start_smsd(without);
  deliver({"--from", SENDER, "--text", "get dio status"});
  reply(2);
  received = wait_files("incoming", 2);
  ASSERT_EQ(received.size(), 2u);
  for (auto &f : received) {
    if (f.name == path.substr(path.rfind('/') + 1)) continue;
    EXPECT_EQ(open_errno_as_nobody(std::string(SPOOL) + "/incoming/" + f.name), 0);
  }
  EXPECT_TRUE(test_support::eventually([&] { return smsd_log().find(warning) != std::string::npos; })) << smsd_log();
}

TEST_F(SmsLoop, CommandsDriveThePinAndAnswerTheSender) {
  start_loop();
  const command_case cases[] = {
      {"set", {"--text", "DO 1"}, "DO Value 1 Set Successfully", 1},
      {"status", {"--text", "get dio status"}, "DIO STATUS DO: 1, DI: 0", 1},
      {"invalid", {"--text", "DO 2"}, "[ERROR] INVALID COMMAND: ERROR: Value must be 0 or 1, got '2'", 1},
      {"UCS2", {"--text", "do 0", "--ucs2"}, "DO Value 0 Set Successfully", 0},
  };
  size_t n = 0;
  for (auto &c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> args{"--from", SENDER};
    args.insert(args.end(), c.deliver.begin(), c.deliver.end());
    deliver(args);
    auto r = reply(++n);
    EXPECT_EQ(r.get("to"), SENDER_DIGITS);
    EXPECT_EQ(r.get("toa"), "91");
    EXPECT_EQ(r.get("text"), c.reply);
    EXPECT_EQ(do_logical(), c.do_after);
    // Active-low: logical 1 is the low level on the pin.
    EXPECT_EQ(sim_.line(DO_LINE).phys, 1 - c.do_after);
  }
  expect_replies_settled(n);
}

TEST_F(SmsLoop, TimedCommandRevertsTheOutput) {
  start_loop();
  deliver({"--from", SENDER, "--text", "DO 1 3"});
  EXPECT_EQ(reply(1).get("text"), "DO Value 1 Set Successfully");
  ASSERT_NE(wait_daemon(",toggle timeout=3\n"), std::string::npos);
  ASSERT_NE(wait_daemon("Toggled value: 0\n"), std::string::npos) << daemon_->out();
  EXPECT_EQ(do_logical(), 0);
  expect_replies_settled(1);
}

// The text as the daemon's log shows it: escaped, one line whatever it holds.
std::string as_logged(const std::string &text) {
  std::string out(LOG_ESCAPE_MAX(text.size()), '\0');
  out.resize(log_escape(text.data(), text.size(), out.data(), out.size()));
  return out;
}

// What the sender typed reaches the daemon byte for byte, whatever alphabet
// the message travelled in.
TEST_F(SmsLoop, TextArrivesExactly) {
  start_loop();
  const std::vector<std::string> texts{
      "say \"hi\" \\ 'quoted'\nnext line 100% {x} [y] ~ ^ |",         "5\u20AC \u00E4\u00F6\u00FC\u00DF \u00E9 \u00C5",
      "\u0394\u03A6\u0393\u039B\u03A9\u03A0\u03A8\u03A3\u0398\u039E",  // the GSM alphabet's Greek
      "\u041F\u0440\u0438\u0432\u0435\u0442 \u4F60\u597D \"\\\"",     "tab\tcr\rend",
  };
  size_t n = 0;
  for (auto &t : texts) {
    size_t from = daemon_->out().size();
    deliver({"--from", SENDER, "--text", t});
    EXPECT_NE(wait_daemon("MSG='" + as_logged(t) + "'\nPhone Number='" + SENDER + "'\n", from), std::string::npos) << t;
    reply(++n);
  }
  expect_replies_settled(n);
}

TEST_F(SmsLoop, TwoMessagesTogetherAreAnsweredInOrder) {
  start_loop();
  deliver({"--from", SENDER, "--text", "DO 1"});
  deliver({"--from", SENDER, "--text", "get dio status"});
  EXPECT_EQ(reply(1).get("text"), "DO Value 1 Set Successfully");
  EXPECT_EQ(reply(2).get("text"), "DIO STATUS DO: 1, DI: 0");
  expect_replies_settled(2);
}

TEST_F(SmsLoop, UnlistedSenderGetsNoReply) {
  std::string list = std::string(WORK) + "/senders";
  FILE *f = fopen(list.c_str(), "w");
  ASSERT_NE(f, nullptr);
  fprintf(f, "# the one phone allowed\n%s\n015112345678\n", SENDER);
  fclose(f);
  start_loop({"-p", list});
  deliver({"--from", "+4915199999999", "--text", "DO 1"});
  ASSERT_NE(wait_daemon("Refused: sender '+4915199999999' is not authorised"), std::string::npos);
  deliver({"--from", SENDER, "--text", "get dio status"});
  EXPECT_EQ(reply(1).get("text"), "DIO STATUS DO: 0, DI: 0");
  EXPECT_EQ(reply(1).get("to"), SENDER_DIGITS);
  EXPECT_EQ(modem_records("submit").size(), 1u);
  EXPECT_EQ(do_logical(), 0);
  expect_replies_settled(1);
}

// A national sender (type unknown or national, number with its leading 0)
// gets its reply as a national number, not as "+0151...".
TEST_F(SmsLoop, NationalSenderGetsANationalReply) {
  start_loop();
  deliver({"--from", "015112345678", "--toa", "81", "--text", "DO 1"});
  auto r = reply(1);
  EXPECT_EQ(r.get("text"), "DO Value 1 Set Successfully");
  EXPECT_EQ(r.get("to"), "015112345678");
  EXPECT_EQ(r.get("toa"), "A1");
  deliver({"--from", "015112345679", "--national", "--text", "DO 0"});
  r = reply(2);
  EXPECT_EQ(r.get("text"), "DO Value 0 Set Successfully");
  EXPECT_EQ(r.get("to"), "015112345679");
  EXPECT_EQ(r.get("toa"), "A1");
  expect_replies_settled(2);
}

}  // namespace
}  // namespace sms_loop_test
