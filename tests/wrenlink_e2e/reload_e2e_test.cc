// Settings read again on SIGHUP while the daemon serves: the real daemon on
// the host bus daemon and the simulated chip. The output is never touched,
// pending toggles stay armed, a bad file changes nothing.
#include <json-c/json.h>
#include <sys/stat.h>

#include <algorithm>
#include <fstream>

#include "wrenlink_fixture.h"

namespace wrenlink_test {
namespace {

// Changes the settings file under a serving daemon, has it read again and checks what changed and
// what stayed. Reload::start writes the first file and keeps its path in path_, which the later
// steps rewrite; reload() rewrites it, sends SIGHUP and waits for a given text in the log. The
// effects are then read from the replies in the spool, from the simulated lines and from the JSON
// of "gpio info". One test leaves the reload to the configuration tool, whose path comes from the
// environment if CONFIG_TOOL_BIN is set there and from the build otherwise.
std::string config_tool() {
  if (const char *v = getenv("CONFIG_TOOL_BIN")) return v;
  return test_support::built(CONFIG_TOOL_BIN);
}

class Reload : public WrenlinkTest {
 protected:
  // Must come before rewrite() and reload(), which use the path and the daemon set up here.
  void start(const std::string &settings) {
    sim_.set_drive(DI_LINE, 1);  // the value 0
    path_ = write_config(settings);
    start_daemon({"-p", path_});
    wait_lines_requested();
  }
  // Rewrites the file in place and reloads; waits for the daemon's verdict.
  void rewrite(const std::string &settings) {
    // The temporary stream is closed at the end of this statement, so the whole text is in the
    // file before the daemon is signalled.
    std::ofstream(path_, std::ios::trunc) << settings;
    // A file that holds a password is refused when group or others may read it.
    chmod(path_.c_str(), 0600);
  }
  // False when the text does not appear in time. The text may be a success or a refusal, so a true
  // result says only that the expected verdict came.
  bool reload(const std::string &settings, const std::string &expect) {
    rewrite(settings);
    // Taken before the signal: a test may reload several times with the same verdict, and an older
    // line must not count for the new reload.
    size_t out_from = daemon_->out().size(), err_from = daemon_->err().size();
    daemon_->signal(SIGHUP);
    return test_support::eventually([&] {
      return daemon_->out().find(expect, out_from) != std::string::npos ||
             daemon_->err().find(expect, err_from) != std::string::npos;
    });
  }
  // "settings" of gpio info as one line of JSON.
  std::string info_settings() {
    run_result r = call("gpio", "info");
    json_object *o = json_tokener_parse(r.out.c_str());
    json_object *s = nullptr;
    // The text belongs to the JSON object, and s is only borrowed from o, so the text is copied
    // into a string before o is released. Slashes stay unescaped because the callers look for file
    // paths in it.
    std::string text = o && json_object_object_get_ex(o, "settings", &s)
                           ? json_object_to_json_string_ext(s, JSON_C_TO_STRING_PLAIN | JSON_C_TO_STRING_NOSLASHESCAPE)
                           : "<no settings in " + r.out + ">";
    json_object_put(o);
    return text;
  }
  // Gives the bodies alone, without the header and the blank line behind it.
  std::vector<std::string> files_to(const std::string &number) {
    std::vector<std::string> out;
    for (const std::string &f : spool_files()) {
      std::string content = test_support::read_file(std::string(SPOOL) + "/" + f);
      // The newline behind the number makes the match exact: "+100" does not pick up a file for
      // "+1001".
      if (content.rfind("To: " + number + "\n", 0) == 0) out.push_back(content.substr(content.find("\n\n") + 2));
    }
    return out;
  }
  std::string path_;
};

TEST_F(Reload, NewSendersApplyAtOnceAndTheOutputAndItsToggleStay) {
  start("+100\n");
  // The 600 s keep the toggle pending through the whole test, so a later change of the output
  // could not be its doing.
  ASSERT_EQ(sms("DO 1 600", "+100").status, 0);
  ASSERT_EQ(sim_.line(DO_LINE).logical, 1);
  // Removes the reply to the first command, so that the count of 0 below speaks only of the
  // refused one.
  clear_spool();
  ASSERT_TRUE(reload("+200\nalarm_text_1 Door open\n", "Settings reloaded from " + path_)) << daemon_->out();
  EXPECT_EQ(sim_.line(DO_LINE).logical, 1) << "the output is not touched";
  // The old sender is refused, the new one served.
  sms("DO 0", "+100");
  EXPECT_EQ(spool_files().size(), 0u);
  EXPECT_NE(daemon_->out().find("Refused: sender '+100' is not authorised"), std::string::npos);
  sms("get dio status", "+200");
  EXPECT_EQ(only_spool_content(), "To: +200\n\nDIO STATUS DO: 1, DI: 0");
  // The toggle armed before the reload is still pending.
  run_result r = call("gpio", "info");
  EXPECT_NE(r.out.find("\"revert_in\""), std::string::npos) << r.out;
  EXPECT_NE(info_settings().find("\"reload_refused\":false"), std::string::npos) << info_settings();
  EXPECT_EQ(stop_daemon(SIGTERM), 0);
}

TEST_F(Reload, ABadFileChangesNothingAndIsReportedWithFileAndLine) {
  start("+100\npassword Pump-4-Barn\n");
  ASSERT_EQ(sms("Pump-4-Barn DO 1", "+100").status, 0);
  const std::string before = info_settings();
  // The first three files are faulty in themselves. The last two could be read, but they name
  // another chip or line, which the daemon takes up only at a restart, so it refuses the whole
  // file.
  const struct {
    std::string content;
    std::string reason;
  } cases[] = {
      {"+100\npasword S3cret-typo\n", path_ + ":2: neither a sender number nor a known setting"},
      {"+100\nalarm_interval 99999999\n", path_ + ":2: 'alarm_interval' takes seconds from 0 to 86400"},
      {"", path_ + ": no authorised sender number, password or 'open'"},
      {"+100\ninput_line 5\n", path_ + ": the chip or a line changed: restart wrenlink to use them (nothing reloaded)"},
      {"+100\nchip gpiochip7\n",
       path_ + ": the chip or a line changed: restart wrenlink to use them (nothing reloaded)"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.content);
    ASSERT_TRUE(reload(c.content, c.reason)) << daemon_->err();
    std::string settings = info_settings();
    EXPECT_NE(settings.find("\"reload_refused\":true"), std::string::npos) << settings;
    // There is no closing quote behind the reason, so the member may go on after the expected
    // text.
    EXPECT_NE(settings.find("\"reason\":\"" + c.reason), std::string::npos) << settings;
    // The mistyped line holds what was meant as a password, so the report may name the file and
    // the line number but not the text.
    EXPECT_EQ((daemon_->out() + daemon_->err()).find("S3cret"), std::string::npos);
    // The old settings still serve: the password is still asked for.
    clear_spool();
    sms("Pump-4-Barn get dio status", "+100");
    EXPECT_EQ(only_spool_content(), "To: +100\n\nDIO STATUS DO: 1, DI: 0");
    EXPECT_EQ(sim_.line(DO_LINE).logical, 1);
  }
  // A good file afterwards clears the refusal.
  ASSERT_TRUE(reload("+100\n", "Settings reloaded"));
  std::string settings = info_settings();
  EXPECT_NE(settings.find("\"reload_refused\":false"), std::string::npos) << settings;
  // The reason is present only while the last reload stands refused.
  EXPECT_EQ(settings.find("\"reason\""), std::string::npos) << settings;
  EXPECT_NE(before, "");
}

TEST_F(Reload, AHeldAlarmGoesOutAtItsTimeWithTheNewTextsAndRecipients) {
  // With debounce 0 a change counts at once, which leaves the interval as the only delay.
  start("commands off\nalarm +100\nalarm_interval 4\ndebounce 0\n");
  sim_.set_drive(DI_LINE, 0);  // the value 1: the first alarm goes at once
  // The first alarm must be out before the input changes again, since the interval that holds the
  // second one runs from it.
  ASSERT_TRUE(test_support::eventually([&] { return files_to("+100").size() == 1; }));
  sim_.set_drive(DI_LINE, 1);  // the value 0: held for the interval
  // The arguments are DI, then DO. Waiting here makes sure that the daemon has seen the change
  // before the file is replaced.
  ASSERT_TRUE(status_becomes(0, 0));
  ASSERT_TRUE(reload("commands off\nalarm +200\nalarm_interval 60\ndebounce 0\nalarm_text_0 Door closed (new)\n",
                     "Settings reloaded"));
  // Due 4 s after the first, not 60: the held alarm keeps its time.
  ASSERT_TRUE(test_support::eventually([&] { return files_to("+200").size() == 1; }, 30s)) << daemon_->out();
  EXPECT_EQ(files_to("+200")[0], "Door closed (new)");
  EXPECT_EQ(files_to("+100").size(), 1u);
}

TEST_F(Reload, AHeldAlarmWithNoRecipientLeftIsDroppedWithOneLine) {
  // The long interval keeps the second alarm held until the reload takes its recipient away.
  start("commands off\nalarm +100\nalarm_interval 60\ndebounce 0\n");
  sim_.set_drive(DI_LINE, 0);
  ASSERT_TRUE(test_support::eventually([&] { return files_to("+100").size() == 1; }));
  sim_.set_drive(DI_LINE, 1);
  ASSERT_TRUE(status_becomes(0, 0));
  ASSERT_TRUE(reload("commands off\n", "Held alarm dropped: no alarm recipient is left"));
  EXPECT_NE(daemon_->out().find("Settings reloaded"), std::string::npos);
}

TEST_F(Reload, StartingToWatchTheInputRequestsItAgainWithoutTouchingTheOutput) {
  start("+100\nevents off\n");
  ASSERT_EQ(sms("DO 1").status, 0);
  // With events off and no alarm recipient nobody needs the edges, so the line is requested
  // without edge detection.
  EXPECT_FALSE(sim_.line(DI_LINE).rising || sim_.line(DI_LINE).falling);
  ASSERT_TRUE(reload("+100\nevents off\nalarm +300\ndebounce 0\n", "Watching the input"));
  EXPECT_TRUE(sim_.line(DI_LINE).rising && sim_.line(DI_LINE).falling);
  EXPECT_EQ(sim_.line(DO_LINE).logical, 1);
  sim_.set_drive(DI_LINE, 0);
  ASSERT_TRUE(test_support::eventually([&] { return files_to("+300").size() == 1; }));
  ASSERT_TRUE(reload("+100\nevents off\n", "The input is no longer watched."));
  EXPECT_FALSE(sim_.line(DI_LINE).rising || sim_.line(DI_LINE).falling);
  // The line goes back to plain reading and is not released, so the status can still report it.
  EXPECT_TRUE(sim_.line(DI_LINE).used);
  EXPECT_EQ(sim_.line(DO_LINE).logical, 1);
  ASSERT_TRUE(status_becomes(1, 1)) << "the monitor reads the input again";
}

TEST_F(Reload, TheToolAppliesAndReloadsTheDaemonServingTheFile) {
  start("+100\n# keep me\n");
  ASSERT_EQ(sms("DO 1").status, 0);
  std::string changes = path_ + ".json";
  std::ofstream(changes) << "{\"senders\": [\"+200\"], \"alarm_interval\": 5}";
  size_t from = daemon_->out().size();
  // The shell is there only to put the changes on the tool's standard input. "$0", "$1" and "$2"
  // are the tool, the settings file and the changes, quoted so that their paths stay whole, and
  // exec makes the exit status the tool's own.
  run_result r =
      test_support::run({"/bin/sh", "-c", "exec \"$0\" apply -f \"$1\" < \"$2\"", config_tool(), path_, changes});
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_EQ(r.out, "{\"ok\":true}\n");
  // The test sends no signal here; the tool itself must have made the daemon reload.
  ASSERT_NE(daemon_->wait_out("Settings reloaded", from), std::string::npos) << daemon_->out();
  // The sender list is replaced as a whole, the comment keeps its place and the new setting is
  // added at the end.
  EXPECT_EQ(test_support::read_file(path_), "+200\n# keep me\nalarm_interval 5\n");
  clear_spool();
  sms("get dio status", "+200");
  EXPECT_EQ(only_spool_content(), "To: +200\n\nDIO STATUS DO: 1, DI: 0");
  from = daemon_->out().size();
  r = test_support::run({config_tool(), "reload", "-f", path_});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_NE(daemon_->wait_out("Settings reloaded", from), std::string::npos);
  EXPECT_EQ(sim_.line(DO_LINE).logical, 1);
}

// "gpio info" names the watched tunnels and their grace time; a reload
// changes them at once (no tunnel service runs here: nothing is texted).
TEST_F(Reload, InfoNamesTheWatchedTunnelsAndAReloadChangesThem) {
  start("+100\nalarm +1\nalarm_ipsec head-office branch\nalarm_ipsec_grace 45\n");
  auto alarm_info = [&] {
    run_result r = call("gpio", "info");
    json_object *o = json_tokener_parse(r.out.c_str());
    json_object *a = nullptr;
    std::string text = o && json_object_object_get_ex(o, "alarm", &a)
                           ? json_object_to_json_string_ext(a, JSON_C_TO_STRING_PLAIN)
                           : "<no alarm in " + r.out + ">";
    json_object_put(o);
    return text;
  };
  EXPECT_NE(alarm_info().find("\"ipsec\":[\"head-office\",\"branch\"],\"ipsec_grace\":45"), std::string::npos)
      << alarm_info();
  ASSERT_TRUE(reload("+100\nalarm +1\nalarm_ipsec branch\n", "Settings reloaded"));
  // The new file does not name the grace time, and it falls back to 30 rather than keeping the 45:
  // a reload starts from the defaults, not from the settings in force.
  EXPECT_NE(alarm_info().find("\"ipsec\":[\"branch\"],\"ipsec_grace\":30"), std::string::npos) << alarm_info();
  ASSERT_TRUE(reload("+100\n", "Settings reloaded"));
  EXPECT_NE(alarm_info().find("\"ipsec\":[],"), std::string::npos) << alarm_info();
}

// SIGHUP is blocked from the first line of the start: one that comes while
// the daemon starts waits for the loop and is a reload there.
TEST_F(Reload, ASighupDuringTheStartIsAReloadOnceItServes) {
  sim_.set_drive(DI_LINE, 1);
  path_ = write_config("+100\n");
  start_daemon({"-p", path_}, false);
  // The path line reaches the pipe before the threads start.
  ASSERT_NE(daemon_->wait_out("path: "), std::string::npos) << daemon_->out();
  // Pending signals of one kind merge, so three may end in a single reload; the test waits for one
  // and does not count them.
  for (int i = 0; i < 3; i++) daemon_->signal(SIGHUP);
  ASSERT_NE(daemon_->wait_out("Settings reloaded"), std::string::npos) << daemon_->out() << daemon_->err();
  EXPECT_NE(daemon_->out().find("Add 'gpio' to ubus"), std::string::npos);
  // SIGHUP ends a process that neither blocks nor handles it, so a daemon still running shows that
  // none came through early.
  EXPECT_TRUE(daemon_->running());
  EXPECT_EQ(stop_daemon(SIGTERM), 0);
}

TEST_F(Reload, WithoutASettingsFileSighupChangesNothing) {
  start_daemon();
  daemon_->signal(SIGHUP);
  ASSERT_NE(daemon_->wait_out("SIGHUP: no settings file to read again"), std::string::npos);
  EXPECT_EQ(stop_daemon(SIGTERM), 0);
}

}  // namespace
}  // namespace wrenlink_test
