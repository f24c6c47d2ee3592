// sablewatch with an ipsec tool that floods its output or never ends. There
// is no time limit on the tool: a hanging one holds the call, and the daemon
// must come through it and answer again once the tool is gone.
#include <unistd.h>

#include <fstream>
#include <sstream>

#include "faults_fixture.h"

namespace faults {
namespace {

// `ubus call ipsec-status METHOD` as JSON text: {"message": "..."}.
std::string reply_of(const std::string &text) {
  std::string escaped;
  for (char ch : text) escaped += ch == '\n' ? std::string("\\n") : std::string(1, ch);
  return "{\n\t\"message\": \"" + escaped + "\"\n}\n";
}

class IpsecTool : public FaultsTest {
 protected:
  void SetUp() override {
    FaultsTest::SetUp();
    start_sablewatch();
  }
  run_result query(const std::string &method, int timeout_s = 30) {
    return test_support::run({env_or_die("UBUS_BIN"), "-t", std::to_string(timeout_s), "call", "ipsec-status", method},
                             {}, 60s);
  }
  void leave(const std::string &name, const std::string &content) { std::ofstream(tool_file(name)) << content; }
};

TEST_F(IpsecTool, MegabytesAreCutAtTheLimit) {
  constexpr int LINES = 1000000;  // 6.9 MB
  leave("flood", std::to_string(LINES));
  std::ostringstream all;
  for (int i = 1; i <= 2000; i++) all << i << "\n";  // more than the limits
  struct {
    const char *method;
    size_t limit;
  } cases[] = {{"status", 4023}, {"statusall", 4095}};
  for (auto &c : cases) {
    run_result r = query(c.method);
    EXPECT_EQ(r.status, 0) << c.method << ": " << r.err;
    EXPECT_EQ(r.out, reply_of(all.str().substr(0, c.limit))) << c.method;
  }
  sablewatch_->signal(SIGTERM);
  EXPECT_EQ(sablewatch_->wait_exit(20s), 0);
  EXPECT_EQ(sablewatch_->err(), "");
}

TEST_F(IpsecTool, HangingToolHoldsTheCallUntilItIsKilled) {
  leave("hang", "");
  run_result held = query("status", 1);
  EXPECT_NE(held.status, 0);
  EXPECT_NE(held.err.find("Request timed out"), std::string::npos) << held.err;
  ASSERT_TRUE(test_support::eventually([&] { return hanging_tool() != 0; })) << "the tool never started";
  // A second caller waits behind the first.
  EXPECT_NE(query("statusall", 1).err.find("Request timed out"), std::string::npos);
  EXPECT_TRUE(sablewatch_->running());

  unlink(tool_file("hang").c_str());
  kill_hanging_tool();
  run_result r = query("status");
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, reply_of("status: ok\n"));
  // The call held by the tool, the one queued behind it, and this one.
  EXPECT_EQ(test_support::read_file(tool_file("calls")), "status\nstatusall\nstatus\n");
  EXPECT_TRUE(sablewatch_->running());
  sablewatch_->signal(SIGTERM);
  EXPECT_EQ(sablewatch_->wait_exit(20s), 0);
  // The tool's shell reports its killed child; sablewatch itself says nothing.
  EXPECT_EQ(sablewatch_->err().find("popen"), std::string::npos) << sablewatch_->err();
}

}  // namespace
}  // namespace faults
