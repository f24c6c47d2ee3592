// The modemsim program on its pseudo-terminal, driven like smsd drives it,
// with modemsim-ctl beside it.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <memory>

#include "line_codec.h"
#include "subprocess.h"

namespace {

using namespace std::chrono_literals;
using test_support::process;

constexpr const char *SUBMIT_PDU = "0011000D91945111325476F80000FF1BC427C81A66D7CBA018685AA683A6F5F1B83C9F9BEB6C761E";

// Each test gets its own directory and its own running simulator, so counters, memory and log
// start empty. exchange() talks over the terminal link, ctl() over the control socket, and
// log_records() reads what the program logged.
class ModemsimTool : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/modemsim-test.XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    link_ = dir_ + "/modem";
    socket_ = dir_ + "/ctl.sock";
    log_ = dir_ + "/messages.log";
    sim_ = std::make_unique<process>(std::vector<std::string>{test_support::built(MODEMSIM_BIN), "--link", link_,
                                                              "--control", socket_, "--log", log_});
    // Opening the link before the program reports ready could find no link yet.
    ASSERT_NE(sim_->wait_out("modemsim: ready\n"), std::string::npos) << sim_->err();
    // O_NOCTTY keeps the terminal from becoming the test's controlling one, and O_NONBLOCK lets
    // read() return without data so that exchange() can check its deadline.
    fd_ = open(link_.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
    ASSERT_GE(fd_, 0);
    termios t;
    tcgetattr(fd_, &t);
    // In cooked mode the line discipline would echo the replies back, turn carriage returns into
    // newlines and treat Ctrl-Z as a signal character.
    cfmakeraw(&t);
    tcsetattr(fd_, TCSANOW, &t);
  }
  void TearDown() override {
    // TearDown also runs after a failed assertion in SetUp, so the descriptor and the process may
    // not exist yet.
    if (fd_ >= 0) close(fd_);
    if (sim_ && sim_->running()) {
      // A killed program cannot remove its link or socket, so the directory is deleted afterwards.
      sim_->signal(SIGKILL);
      sim_->wait_exit();
    }
    test_support::run({"rm", "-rf", dir_});
  }

  // Writes to the terminal and reads until the answer ends with `until`.
  std::string exchange(const std::string &out, const std::string &until) {
    EXPECT_EQ(write(fd_, out.data(), out.size()), static_cast<ssize_t>(out.size()));
    std::string in;
    auto end = std::chrono::steady_clock::now() + 20s;
    // The size test comes first because the subtraction would wrap for a shorter input. Only the
    // end is compared, so `until` must be the last text the modem sends.
    while (in.size() < until.size() || in.compare(in.size() - until.size(), until.size(), until) != 0) {
      if (std::chrono::steady_clock::now() > end) {
        ADD_FAILURE() << "no '" << until << "' in '" << in << "'";
        break;
      }
      pollfd p{fd_, POLLIN, 0};
      // The short wait returns to the deadline check ten times a second even when nothing arrives.
      poll(&p, 1, 100);
      char buf[1024];
      ssize_t n = read(fd_, buf, sizeof buf);
      if (n > 0) in.append(buf, static_cast<size_t>(n));
    }
    return in;
  }

  test_support::run_result ctl(std::vector<std::string> args) {
    args.insert(args.begin(), {test_support::built(MODEMSIM_CTL), "-s", socket_});
    return test_support::run(args);
  }

  std::vector<modemsim::record> log_records() {
    std::vector<modemsim::record> out;
    std::string text = test_support::read_file(log_);
    size_t pos = 0, eol;
    // Only lines that end in a newline are parsed; an unfinished last line is left out.
    while ((eol = text.find('\n', pos)) != std::string::npos) {
      modemsim::record r;
      EXPECT_TRUE(modemsim::parse_record(text.substr(pos, eol - pos), &r));
      out.push_back(r);
      pos = eol + 1;
    }
    return out;
  }

  std::string dir_, link_, socket_, log_;
  std::unique_ptr<process> sim_;
  // Stays -1 until open() succeeds, which tells TearDown whether there is something to close.
  int fd_ = -1;
};

TEST_F(ModemsimTool, AnswersOnTheTerminalAndLogsWhatItSends) {
  EXPECT_EQ(exchange("ATE0\r", "OK\r\n"), "ATE0\r\r\nOK\r\n");
  EXPECT_EQ(exchange("AT+CMGS=39\r", "> "), "\r\n> ");
  EXPECT_EQ(exchange(std::string(SUBMIT_PDU) + "\x1A", "OK\r\n"), "\r\n+CMGS: 0\r\n\r\nOK\r\n");
  auto status = ctl({"status"});
  EXPECT_EQ(status.status, 0);
  EXPECT_EQ(status.out, "ok stored=0 delivered=0 submitted=1\n");
  auto records = log_records();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].kind, "submit");
  EXPECT_EQ(records[0].get("to"), "4915112345678");
  EXPECT_EQ(records[0].get("text"), "DO Value 1 Set Successfully");
  // One submission has already been counted, so the wait is met.
  EXPECT_EQ(ctl({"wait-sent", "1", "--timeout", "20"}).status, 0);
}

TEST_F(ModemsimTool, DeliveredMessagesAppearInTheMemory) {
  exchange("ATE0\r", "OK\r\n");
  auto r = ctl({"deliver", "--from", "+4915112345678", "--text", "hellohello"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "ok index=1\n");
  r = ctl({"deliver", "--from", "015112345678", "--national", "--text", "\u20AC", "--ucs2"});
  EXPECT_EQ(r.out, "ok index=2\n");
  // The PDUs are compared in pieces on either side of the time stamp, which is not fixed here.
  // 0CA1 stands for twelve digits of national type, and 0220AC is a length of two octets followed
  // by the euro sign in UCS-2.
  std::string list = exchange("AT+CMGL=4\r", "OK\r\n");
  EXPECT_NE(list.find("+CMGL: 1,0,,29\r\n0791947122723033040D91945111325476F80000"), std::string::npos) << list;
  EXPECT_NE(list.find("+CMGL: 2,0,,"), std::string::npos) << list;
  EXPECT_NE(list.find("0CA1101521436587000"), std::string::npos) << list;
  EXPECT_NE(list.find("0220AC\r\n"), std::string::npos) << list;
  auto records = log_records();
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[1].kind, "deliver");
  EXPECT_EQ(records[1].get("toa"), "A1");
  EXPECT_EQ(records[1].get("alphabet"), "ucs2");
  EXPECT_EQ(records[1].get("text"), "\u20AC");
}

// Status 2 marks wrong usage, such as a missing sender or an unknown command. Status 1 marks a
// refused request, a wait that ran out or a socket that cannot be reached.
TEST_F(ModemsimTool, ControlToolReportsRefusalsAndMisuse) {
  auto r = ctl({"deliver", "--from", "+4915112345678", "--text", "\u4F60", "--gsm7"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "error text has characters outside the GSM 7-bit alphabet\n");
  EXPECT_EQ(ctl({"deliver", "--text", "x"}).status, 2);
  EXPECT_EQ(ctl({"frobnicate"}).status, 2);
  EXPECT_EQ(ctl({"wait-sent", "1", "--timeout", "0"}).status, 1);
  r = test_support::run({test_support::built(MODEMSIM_CTL), "-s", dir_ + "/nothing.sock", "status"});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("nothing.sock"), std::string::npos);
}

TEST_F(ModemsimTool, StopsOnTermAndRemovesItsLink) {
  sim_->signal(SIGTERM);
  EXPECT_EQ(sim_->wait_exit(), 0);
  struct stat st;
  // lstat() looks at the link itself. stat() would follow it and also fail for a link left
  // dangling, hiding a missed removal.
  EXPECT_NE(lstat(link_.c_str(), &st), 0);
  EXPECT_NE(lstat(socket_.c_str(), &st), 0);
}

}  // namespace
