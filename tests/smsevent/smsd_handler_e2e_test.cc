// The real smsd, in its test mode without a modem (it reads a received PDU
// from a file and logs the PDU it would send), runs the real handler with
// the settings of smsevent/smsd.conf.example; the real wrenlink answers
// through the spool directory and smsd sends the reply. Checks what smsd
// itself decides: the alphabet of the file it writes and the type of the
// number it sends the reply to.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <set>

#include "log_escape.h"
#include "wrenlink_fixture.h"

namespace wrenlink_test {
namespace {

constexpr const char *SMSD = "/usr/sbin/smsd";
constexpr const char *SMS_DIR = "/var/spool/sms";

std::string handler_bin() {
  const char *v = getenv("SMS_EVENT_BIN");
  return v ? v : test_support::built(SMS_EVENT_BIN);
}

// Replaces the one line that is exactly `from`; fails the test otherwise.
void replace_line(std::string &text, const std::string &from, const std::string &to) {
  size_t at = text.find("\n" + from + "\n");
  ASSERT_NE(at, std::string::npos) << "smsd.conf.example lost its line '" << from << "'";
  text.replace(at + 1, from.size(), to);
}

class Smsd : public WrenlinkTest {
 protected:
  void SetUp() override {
    ASSERT_EQ(access(SMSD, X_OK), 0) << "smstools is not installed (no " << SMSD
                                     << "): scripts/install-deps.sh test installs it";
    // smsd runs as root here: never on the host's spool directories.
    const char *ns = getenv("WL_IN_NAMESPACE");
    ASSERT_TRUE(ns && std::string(ns) == "1") << "run me through tests/support/in_namespace.sh";
    WrenlinkTest::SetUp();
    for (const char *d : {"incoming", "checked", "sent", "failed"})
      mkdir((std::string(SMS_DIR) + "/" + d).c_str(), 0755);
    write_config();
    std::ofstream(std::string(SMS_DIR) + "/senders") << "+4915112345678\n015112345678\n";
    start_daemon({"-p", std::string(SMS_DIR) + "/senders"});
    wait_lines_requested();
    smsd_ = std::make_unique<process>(
        std::vector<std::string>{SMSD, "-c" + config_, "-p/run/smsd.pid", "-i/run/smsd.info", "-t"});
  }

  void TearDown() override {
    if (smsd_) {
      smsd_->signal(SIGTERM);
      if (smsd_->wait_exit(30s) == -1) smsd_->signal(SIGKILL), smsd_->wait_exit(10s);
    }
    WrenlinkTest::TearDown();
  }

  // The example's global settings as documented, with the test's log and
  // handler path, then a modem that is only smsd's test mode.
  void write_config() {
    std::string conf =
        test_support::read_file(std::string(test_support::built(SOURCE_DIR)) + "/smsevent/smsd.conf.example");
    conf = conf.substr(0, conf.find("\n[GSM1]") + 1);
    replace_line(conf, "logfile = /var/log/smstools/smsd.log", std::string("logfile = ") + SMS_DIR + "/smsd.log");
    replace_line(conf, "infofile = /var/run/smstools/smsd.working", "infofile = /run/smsd.info");
    replace_line(conf, "pidfile = /var/run/smstools/smsd.pid", "pidfile = /run/smsd.pid");
    replace_line(conf, "loglevel = 5", "loglevel = 7");
    replace_line(conf, "eventhandler = /usr/sbin/wrenlink-sms-event", "eventhandler = " + handler_bin());
    conf += "delaytime = 1\n\n[GSM1]\ndevice = " + std::string(SMS_DIR) + "/modem\nmodem_disabled = yes\n" +
            "pdu_from_file = " + SMS_DIR + "/pdu\nincoming = yes\n";
    std::ofstream(std::string(SMS_DIR) + "/modem");
    config_ = std::string(SMS_DIR) + "/smsd.conf";
    std::ofstream(config_) << conf;
  }

  // smsd takes the file once it exists: write it whole under another name.
  void deliver(const std::string &pdu) {
    std::string tmp = std::string(SMS_DIR) + "/.pdu";
    std::ofstream(tmp) << pdu << "\n";
    ASSERT_EQ(rename(tmp.c_str(), (std::string(SMS_DIR) + "/pdu").c_str()), 0);
  }

  std::string smsd_log() { return test_support::read_file(std::string(SMS_DIR) + "/smsd.log"); }

  // The text of the next sent reply file, once smsd has sent it.
  std::string next_sent_reply() {
    std::string found;
    test_support::eventually(
        [&] {
          for (const auto &f : test_support::list_dir(std::string(SMS_DIR) + "/sent")) {
            if (seen_.count(f)) continue;
            // smsd writes the sent file in place (adding its headers) and
            // logs the move once the file is whole.
            std::string moved = " to " + std::string(SMS_DIR) + "/sent/" + f + "\n";
            if (smsd_log().find(moved) == std::string::npos) continue;
            seen_.insert(f);
            found = test_support::read_file(std::string(SMS_DIR) + "/sent/" + f);
            return true;
          }
          return false;
        },
        90s);
    return found;
  }

  std::string config_;
  std::unique_ptr<process> smsd_;
  std::set<std::string> seen_;
};

// The text as the daemon's log shows it: escaped, one line whatever it holds.
std::string as_logged(const std::string &text) {
  std::string out(LOG_ESCAPE_MAX(text.size()), '\0');
  out.resize(log_escape(text.data(), text.size(), out.data(), out.size()));
  return out;
}

struct delivered_case {
  const char *name;
  const char *pdu;      // SMS-DELIVER as the modem hands it over
  std::string arrives;  // the text in wrenlink's log
  std::string number;   // as the handler passes it
  std::string reply;    // wrenlink's answer
  const char *pdu_to;   // smsd's log: destination length, type and digits
};

TEST_F(Smsd, TextsAndSendersGoThroughSmsdExactlyAndRepliesGoBackToTheSameNumber) {
  const delivered_case cases[] = {
      {"national sender, 7-bit", "06919451020000040CA110152143658700002510102100000004C4272806", "DO 1", "015112345678",
       "DO Value 1 Set Successfully", "0CA1101521436587"},
      {"international sender, UCS2 with Cyrillic, Chinese, an emoji, quotes, backslash, %, line end",
       "06919451020000040D91945111325476F80008251010210000002E041F0440043804320435044200204F60597D0020D83DDE00"
       "00200022007100220020005C002000250073000A20AC",
       "Привет 你好 \xF0\x9F\x98\x80 \"q\" \\ %s\n€", "+4915112345678",
       "[ERROR] INVALID COMMAND: ERROR: Invalid command 'Привет'", "0D91945111325476F8"},
      {"international sender, 7-bit with the euro sign, Greek, umlauts, braces and CRLF",
       "06919451020000040D91945111325476F80000251010210000001D9B32085201ED0B20515C04DABC401B147E930295C80D45D94D06",
       "€ ΔΩ äé \"q\" \\ {x} %d\r\nend", "+4915112345678", "[ERROR] INVALID COMMAND: ERROR: Invalid command '€'",
       "0D91945111325476F8"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    size_t from = daemon_->out().size();
    deliver(c.pdu);
    std::string expected =
        "Receive msg from caller: MSG='" + as_logged(c.arrives) + "'\nPhone Number='" + c.number + "'\n";
    ASSERT_NE(daemon_->wait_out(expected, from, 60s), std::string::npos)
        << daemon_->out().substr(from) << "\nsmsd log:\n"
        << smsd_log();
    std::string sent = next_sent_reply();
    ASSERT_FALSE(sent.empty()) << smsd_log();
    EXPECT_EQ(sent.substr(0, sent.find('\n') + 1), "To: " + c.number + "\n");
    EXPECT_EQ(sent.substr(sent.find("\n\n") + 2), c.reply);
    std::string digits = c.number[0] == '+' ? c.number.substr(1) : c.number;
    std::string pdu_line = "PDU to " + digits + ": AT+CMGS=";
    std::string log = smsd_log();
    size_t at = log.rfind(pdu_line);
    ASSERT_NE(at, std::string::npos) << log;
    EXPECT_EQ(log.substr(log.find(' ', at + pdu_line.size()) + 1, 6 + strlen(c.pdu_to)),
              std::string("001100") + c.pdu_to)
        << log.substr(at, 200);
  }
  EXPECT_EQ(sim_.line(DO_LINE).phys, 0) << "the national sender's DO 1 set the output";
  EXPECT_TRUE(test_support::list_dir(std::string(SMS_DIR) + "/failed").empty());
  EXPECT_EQ(test_support::count_occurrences(smsd_log(), "problem with eventhandler"), 0) << smsd_log();
  // The example's umask keeps received files private: the handler never warns.
  EXPECT_EQ(test_support::count_occurrences(smsd_log(), "other users can read"), 0) << smsd_log();
}

}  // namespace
}  // namespace wrenlink_test
