// The OpenWrt package: its procd init scripts, the UCI file it installs,
// and its Makefile, evaluated against a stand-in for OpenWrt's build rules
// (mock/) that runs the package's own prepare and install recipes.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include "authorised_senders.h"
#include "sms_password.h"
#include "subprocess.h"

namespace {

namespace fs = std::filesystem;
using test_support::read_file;
using test_support::run;

// Checks the OpenWrt package by running its real scripts and recipes in temporary directories. The
// init scripts run under a harness that prints the system calls they make, and the tests compare
// those lines and the rendered configuration with exact text. Where the daemon reads a rendered
// file, the daemon's own loader is called on it as well, so script and daemon cannot drift apart
// unnoticed. That loader keeps its result in process-wide state, so a successful load is followed
// by authorised_senders_clear. The last part drives the Makefile against mock build rules and
// inspects the installed tree.
const std::string PACKAGE_DIR = std::string(test_support::built(SOURCE_DIR)) + "/packaging/openwrt";
const std::string SHIPPED_UCI = PACKAGE_DIR + "/files/wrenlink.config";
const std::string HEADER = "# Written by /etc/init.d/wrenlink from /etc/config/wrenlink: edit that instead.\n";

// Owns one unique directory for the length of a test and deletes it with its contents at the end,
// also when an ASSERT returns early.
struct temp_dir {
  fs::path path;
  temp_dir() {
    // mkdtemp writes the chosen name into this array, so it cannot be a string literal used
    // through a pointer.
    char name[] = "/tmp/openwrt_package_test.XXXXXX";
    path = mkdtemp(name);
  }
  ~temp_dir() { fs::remove_all(path); }
};

// Creates missing parent directories first, so callers can write var/etc/wrenlink.conf straight
// after wiping the tree. The temporary stream is closed when the statement ends, before any script
// reads the file.
void write_file(const fs::path &path, const std::string &text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

// The shells the init script is run by: the host's /bin/sh and, when
// installed, busybox's ash, the shell of OpenWrt itself.
std::vector<std::vector<std::string>> shells() {
  // /bin/sh is tested on any host; the busybox entry needs its applet name ash as a second word,
  // which is why a shell is a list of arguments.
  std::vector<std::vector<std::string>> found = {{"/bin/sh"}};
  for (const char *busybox : {"/bin/busybox", "/usr/bin/busybox"}) {
    if (access(busybox, X_OK) == 0) {
      found.push_back({busybox, "ash"});
      // One busybox is enough; going on would repeat the same runs where both paths exist.
      break;
    }
  }
  return found;
}

// What the script asks of OpenWrt on "start", one call a line.
std::string start_service(const std::string &script, const std::vector<std::string> &shell = {"/bin/sh"},
                          const std::string &var_etc = "", const std::string &uci_dir = "") {
  std::vector<std::string> argv = shell;
  argv.push_back(test_support::built(INIT_HARNESS));
  argv.push_back(PACKAGE_DIR + "/files/" + script);
  // The directory for the rendered file is an optional last argument. sablewatch's script renders
  // no file, so its tests leave it out.
  if (!var_etc.empty()) argv.push_back(var_etc);
  const auto r = run(argv, {{"UCI_CONFIG_DIR", uci_dir}});
  EXPECT_EQ(r.status, 0) << r.err;
  // The script's log lines are part of the printed calls, so anything on stderr comes from
  // elsewhere, such as a complaint of the shell itself.
  EXPECT_EQ(r.err, "");
  return r.out;
}

std::string uci_main(const std::string &lines) { return "config wrenlink 'main'\n" + lines; }

// What the script logs, once a start, when nothing opens SMS control.
std::string closed_notice(const std::string &section = "main") {
  // The section is a parameter because UCI gives unnamed sections a generated name, seen as cfg1
  // in the cases below.
  return "logger -s -t wrenlink -p daemon.notice SMS control is closed: wrenlink." + section +
         " names no sender, no password and no 'option open 1', so no SMS command is obeyed (a router upgraded "
         "from a package that was open until configured stops obeying SMS here). Set 'list sender', 'option "
         "password' or 'option open 1', then 'uci commit wrenlink; reload_config'\n";
}

// The calls of a start that runs the daemon with its rendered file.
std::string runs_daemon(const std::string &conf, const std::string &notice = "") {
  // A notice belongs between loading the configuration and writing the file. The mv line pins mode
  // 600 and umask 0077 at the moment of the move, so the file, which can hold the password, is
  // already closed to other users when it gets its final name.
  return "config_load wrenlink\n" + notice + "mv: mode 600 umask 0077\nopen\ncommand /usr/sbin/wrenlink -p " + conf +
         "\nrespawn\nstdout 1\nstderr 1\nclose\nreload_trigger wrenlink\n";
}

// One start of the wrenlink script against a UCI file (none when absent),
// with a stale rendered file in place beforehand.
struct uci_start {
  std::string calls;
  // Absent and empty are different results here: no file means that the daemon is not to run,
  // while an empty file would be a fault of the script.
  std::optional<std::string> rendered;  // the daemon's file, if left
  fs::perms mode = fs::perms::none;
  std::string var_etc;
};

uci_start start_wrenlink(const temp_dir &tmp, const std::vector<std::string> &shell,
                         const std::optional<std::string> &uci) {
  // Cases share one temp_dir, so both trees are wiped before each start and nothing carries over
  // from the previous case.
  const fs::path config = tmp.path / "config", var_etc = tmp.path / "var/etc";
  fs::remove_all(config);
  fs::remove_all(var_etc);
  fs::create_directories(config);
  if (uci) write_file(config / "wrenlink", *uci);
  // A leftover file from an earlier run shows whether the script replaces it on success and
  // removes it when the daemon is disabled or the values are bad.
  write_file(var_etc / "wrenlink.conf", "stale\n");
  uci_start s;
  s.var_etc = var_etc.string();
  s.calls = start_service("wrenlink.init", shell, s.var_etc, config.string());
  const fs::path conf = var_etc / "wrenlink.conf";
  if (fs::exists(conf)) {
    s.rendered = read_file(conf.string());
    // Keeps the nine permission bits, so the result compares directly with 0600.
    s.mode = fs::status(conf).permissions() & fs::perms::all;
  }
  size_t files = 0;
  // The comparison adds 1 for each entry other than the daemon's file. Rendering goes through a
  // temporary name, and none may remain, whether the start succeeded or was refused.
  for (const auto &entry : fs::directory_iterator(var_etc)) files += entry.path() != conf;
  EXPECT_EQ(files, 0u) << "a temporary file was left behind";
  return s;
}

TEST(InitScripts, WrenlinkRendersItsUciConfigurationForTheDaemon) {
  temp_dir tmp;
  const std::string shipped = read_file(SHIPPED_UCI);
  // With nothing configured the daemon still runs, but with SMS commands off.
  const std::string closed = HEADER + "commands off\n";
  // Expected text is given in the script's output order, which need not follow the UCI file: the
  // head office case sets alarm_ipsec_text_0 before alarm_ipsec_text_1 and gets them back the
  // other way round. Alarm numbers take one line each, whereas the names in alarm_ipsec are joined
  // on one line. In the password with shell characters, $HOME, the backquotes and the star must
  // come out literally, which fails as soon as the script expands the value without quotes.
  const struct {
    const char *name;
    std::optional<std::string> uci;       // no /etc/config/wrenlink when absent
    std::optional<std::string> rendered;  // no daemon file when absent: not run
    bool runs = true;
    std::string closed_in = "";  // the section the closed notice names; empty: none
  } cases[] = {
      // Closed until configured: commands off, one line saying how to open.
      {"as installed", shipped, closed, true, "main"},
      {"no UCI file", std::nullopt, closed, true, "main"},
      {"enabled, nothing set", uci_main("\toption enabled '1'\n"), closed, true, "main"},
      {"empty values", uci_main("\toption sender ''\n\toption password ''\n"), closed, true, "main"},
      {"open 0", uci_main("\toption open '0'\n"), closed, true, "main"},
      {"unnamed section, nothing set", std::string("config wrenlink\n\toption enabled '1'\n"), closed, true, "cfg1"},
      {"open", uci_main("\toption open '1'\n"), HEADER + "open\n"},
      {"open in words", uci_main("\toption open 'yes'\n\toption sender ''\n"), HEADER + "open\n"},
      {"unnamed section", std::string("config wrenlink\n\tlist sender '+100'\n"), HEADER + "+100\n"},
      {"the first section counts",
       "config wrenlink\n\toption password 'Pa55#word'\nconfig wrenlink 'main'\n\tlist sender '+100'\n\toption bogus "
       "'x'\n",
       HEADER + "password Pa55#word\n"},
      {"senders", uci_main("\tlist sender '+441234567890'\n\tlist sender '15550100'\n"),
       HEADER + "+441234567890\n15550100\n"},
      {"one sender as an option", uci_main("\toption sender '+15550100'\n"), HEADER + "+15550100\n"},
      {"a password", uci_main("\toption enabled 'yes'\n\toption password 'Pa55#word'\n"),
       HEADER + "password Pa55#word\n"},
      {"both, the password with shell characters",
       uci_main("\tlist sender '+100'\n\toption password 'S3cr3t$HOME`x`\"'\\''q*'\n"),
       HEADER + "+100\npassword S3cr3t$HOME`x`\"'q*\n"},
      // Alarms alone: closed for commands, the alarm settings rendered.
      {"a door contact",
       uci_main("\tlist alarm '+441234567890'\n\tlist alarm '15550100'\n\toption alarm_on 'both'\n"
                "\toption alarm_text_1 'Door opened at %t #2'\n\toption alarm_text_0 'Door closed, 100%% sure'\n"
                "\toption alarm_interval '60'\n\toption debounce '20'\n\toption events '0'\n"
                "\toption chip 'gpiochip1'\n\toption output_line 'relay'\n\toption input_line '7'\n"),
       HEADER + "commands off\nalarm +441234567890\nalarm 15550100\nalarm_on both\n"
                "alarm_text_1 Door opened at %t #2\nalarm_text_0 Door closed, 100%% sure\nalarm_interval 60\n"
                "debounce 20\nevents off\nchip gpiochip1\noutput_line relay\ninput_line 7\n",
       true, "main"},
      {"one alarm as an option, events on, with a sender",
       uci_main("\tlist sender '+100'\n\toption alarm '+200'\n\toption events 'yes'\n"),
       HEADER + "+100\nalarm +200\nevents on\n"},
      {"head office tunnel alarms",
       uci_main("\tlist alarm '+100'\n\tlist alarm '+200'\n\tlist alarm_ipsec 'head-office'\n"
                "\tlist alarm_ipsec 'branch'\n\toption alarm_ipsec_grace '45'\n"
                "\toption alarm_ipsec_text_0 'Head office tunnel down (%h)'\n\toption alarm_ipsec_text_1 '%n up'\n"),
       HEADER + "commands off\nalarm +100\nalarm +200\nalarm_ipsec head-office branch\nalarm_ipsec_grace 45\n"
                "alarm_ipsec_text_1 %n up\nalarm_ipsec_text_0 Head office tunnel down (%h)\n",
       true, "main"},
      {"every tunnel, as an option",
       uci_main("\tlist sender '+100'\n\tlist alarm '+200'\n\toption alarm_ipsec 'all'\n"),
       HEADER + "+100\nalarm +200\nalarm_ipsec all\n"},
      {"disabled", uci_main("\toption enabled '0'\n\tlist sender '+100'\n"), std::nullopt, false},
      {"disabled in words", uci_main("\toption enabled 'off'\n\toption password 'Pa55#word'\n"), std::nullopt, false},
  };
  // The host's /bin/sh may differ from ash in quoting and expansion, so the whole table is run
  // under each shell that was found.
  for (const auto &shell : shells()) {
    for (const auto &c : cases) {
      SCOPED_TRACE(shell.back() + ": " + c.name);
      const uci_start s = start_wrenlink(tmp, shell, c.uci);
      const std::string conf = s.var_etc + "/wrenlink.conf";
      if (!c.runs) {
        // A disabled service is not an error. It loads its configuration, opens no instance and
        // keeps its reload trigger, so that enabling it later is noticed.
        EXPECT_EQ(s.calls, "config_load wrenlink\nreload_trigger wrenlink\n");
      } else {
        EXPECT_EQ(s.calls, runs_daemon(conf, c.closed_in.empty() ? "" : closed_notice(c.closed_in)));
      }
      EXPECT_EQ(s.rendered, c.rendered) << "the stale file is removed when nothing is rendered";
      // Without a file there is no mode to check and nothing to load.
      if (!s.rendered) continue;
      EXPECT_EQ(s.mode, fs::perms(0600));
      // The daemon takes what the script wrote.
      EXPECT_EQ(authorised_senders_load(conf.c_str()), 0);
      // Drops the senders or password just loaded, so the next case starts from an empty loader.
      authorised_senders_clear();
    }
  }
}

TEST(InitScripts, MalformedValuesAreLoggedAndNothingStarts) {
  temp_dir tmp;
  // The loop includes 128 and therefore writes 129 numbers, +1000 to +1128, one more than the
  // limit. Each number is valid in itself, so only the count can be the reason for the refusal.
  const std::string too_many = [] {
    std::string lines;
    for (int i = 0; i <= 128; i++) lines += "\tlist sender '+" + std::to_string(1000 + i) + "'\n";
    return uci_main(lines);
  }();
  // Only the middle of the log line is stored; the loop adds the fixed text around it. An empty
  // value in a list is refused here, while the same empty value given as an option counts as not
  // set in the test above.
  const struct {
    std::string uci;
    std::string logged;
  } cases[] = {
      {uci_main("\tlist sender '+100'\n\tlist sender 'abc'\n"),
       "wrenlink.main.sender 'abc' is not an optional '+' and 1 to 32 digits"},
      {uci_main("\tlist sender '+44 1234'\n"),
       "wrenlink.main.sender '+44 1234' is not an optional '+' and 1 to 32 digits"},
      {uci_main("\tlist sender ''\n"), "wrenlink.main.sender '' is not an optional '+' and 1 to 32 digits"},
      {uci_main("\toption sender '++100'\n"), "wrenlink.main.sender '++100' is not an optional '+' and 1 to 32 digits"},
      {too_many, "wrenlink.main.sender lists 129 numbers, more than 128"},
      {uci_main("\tlist sender '+100'\n\toption password 'Pa5'\n"),
       "wrenlink.main.password must be 4 to 64 printable ASCII characters without blanks"},
      {uci_main("\toption password 'Pa55 word'\n"),
       "wrenlink.main.password must be 4 to 64 printable ASCII characters without blanks"},
      {uci_main("\toption enabled 'maybe'\n\tlist sender '+100'\n"), "wrenlink.main.enabled 'maybe' is not 0 or 1"},
      {uci_main("\tlist alarm 'Mum'\n"), "wrenlink.main.alarm 'Mum' is not an optional '+' and 1 to 32 digits"},
      {uci_main("\tlist alarm '+100'\n\toption alarm_on 'yes'\n"), "wrenlink.main.alarm_on 'yes' is not 1, 0 or both"},
      {uci_main("\tlist alarm '+100'\n\toption alarm_interval '1m'\n"),
       "wrenlink.main.alarm_interval '1m' is not a number of seconds from 0 to 86400"},
      {uci_main("\tlist alarm '+100'\n\toption alarm_interval '86401'\n"),
       "wrenlink.main.alarm_interval '86401' is not a number of seconds from 0 to 86400"},
      {uci_main("\tlist alarm '+100'\n\toption debounce '10001'\n"),
       "wrenlink.main.debounce '10001' is not a number of milliseconds from 0 to 10000"},
      {uci_main("\tlist alarm '+100'\n\toption events 'maybe'\n"), "wrenlink.main.events 'maybe' is not 0 or 1"},
      {uci_main("\tlist alarm '+100'\n\toption chip '../gpiochip0'\n"),
       "wrenlink.main.chip '../gpiochip0' is not a device path or chip name"},
      {uci_main("\tlist alarm '+100'\n\toption input_line 'door contact'\n"),
       "wrenlink.main.input_line 'door contact' is not a line offset or name"},
      {uci_main("\tlist alarm '+100'\n\toption alarm_text_1 'two\nlines'\n"),
       "wrenlink.main.alarm_text_1 'two\nlines' is not a text on one line"},
      // A misspelt option never leaves control open or weaker than meant.
      {uci_main("\tlist senders '+100'\n"),
       "wrenlink.main has an unknown option 'senders' (known: enabled sender password open alarm alarm_on alarm_text_1 "
       "alarm_text_0 alarm_interval debounce events chip output_line input_line alarm_ipsec alarm_ipsec_grace "
       "alarm_ipsec_text_1 alarm_ipsec_text_0)"},
      {uci_main("\tlist sender '+100'\n\toption pasword 'Pa55#word'\n"),
       "wrenlink.main has an unknown option 'pasword' (known: enabled sender password open alarm alarm_on alarm_text_1 "
       "alarm_text_0 alarm_interval debounce events chip output_line input_line alarm_ipsec alarm_ipsec_grace "
       "alarm_ipsec_text_1 alarm_ipsec_text_0)"},
      {"config wrenlink\n\toption passwd 'Pa55#word'\n",
       "wrenlink.cfg1 has an unknown option 'passwd' (known: enabled sender password open alarm alarm_on alarm_text_1 "
       "alarm_text_0 alarm_interval debounce events chip output_line input_line alarm_ipsec alarm_ipsec_grace "
       "alarm_ipsec_text_1 alarm_ipsec_text_0)"},
      {uci_main("\toption open '1'\n\tlist sender '+100'\n"),
       "wrenlink.main.open '1' contradicts the senders and the password (set one or the other)"},
      {uci_main("\toption open 'on'\n\toption password 'Pa55#word'\n"),
       "wrenlink.main.open 'on' contradicts the senders and the password (set one or the other)"},
      {uci_main("\toption open 'maybe'\n"), "wrenlink.main.open 'maybe' is not 0 or 1"},
      {uci_main("\tlist alarm '+100'\n\tlist alarm_ipsec 'head office'\n"),
       "wrenlink.main.alarm_ipsec 'head office' is not a connection name"},
      {uci_main("\tlist alarm '+100'\n\tlist alarm_ipsec '" + std::string(64, 'c') + "'\n"),
       "wrenlink.main.alarm_ipsec '" + std::string(64, 'c') + "' is longer than 63 characters"},
      {uci_main("\tlist alarm '+100'\n\toption alarm_ipsec_grace '-1'\n"),
       "wrenlink.main.alarm_ipsec_grace '-1' is not a number of seconds from 0 to 86400"},
  };
  for (const auto &shell : shells()) {
    for (const auto &c : cases) {
      SCOPED_TRACE(shell.back() + ": " + c.logged);
      const uci_start s = start_wrenlink(tmp, shell, c.uci);
      // The exact match also proves that there is no open or command call after the message. The
      // script returns status 1 and still registers its reload trigger, so a corrected file gets
      // another chance.
      EXPECT_EQ(s.calls, "config_load wrenlink\nlogger -s -t wrenlink -p daemon.err " + c.logged +
                             "; not started\nstart_service: status 1\nreload_trigger wrenlink\n");
      // The stale file is gone after a refused start. A refused reload behaves differently and
      // keeps the old file, because a daemon is still running from it.
      EXPECT_EQ(s.rendered, std::nullopt);
    }
  }
}

// The script refuses exactly what the daemon would refuse to start with, so
// that what it lets through never keeps the daemon from starting and what it
// stops is never a value the daemon would have taken.
TEST(InitScripts, ScriptAndDaemonAgreeOnValues) {
  temp_dir tmp;
  // Values on both sides of each limit. The plus sign does not count towards the 32 digits, so 33
  // characters with a plus are valid and 34 are not. Passwords are taken at 4 and at 64 characters
  // and refused at 65, and the long row of punctuation shows that no printable ASCII sign is
  // excluded.
  const struct {
    const char *option;
    std::string value;
    bool valid;
  } cases[] = {
      {"sender", "+" + std::string(32, '9'), true},
      {"sender", std::string(32, '9'), true},
      {"sender", "+" + std::string(33, '9'), false},
      {"sender", "+", false},
      {"sender", "1+2", false},
      {"sender", "-100", false},
      {"password", "Pa5!", true},
      {"password", std::string(64, 'P'), true},
      {"password", "!\"#$%&'()*+,-./:;<=>?@[\\]^_`{|}~", true},
      {"password", std::string(65, 'P'), false},
      {"password", "Pa55\tword", false},
      {"password", "p\xc3\xa4sswort", false},
  };
  for (const auto &shell : shells()) {
    for (const auto &c : cases) {
      SCOPED_TRACE(shell.back() + ": " + c.option + " " + c.value);
      std::string quoted;
      // Inside single quotes UCI has no escape, so a quote in the value is written by closing the
      // string, adding an escaped quote and opening it again. The value a'b becomes a'\''b.
      for (char ch : c.value) quoted += ch == '\'' ? std::string("'\\''") : std::string(1, ch);
      const uci_start s =
          start_wrenlink(tmp, shell, uci_main("\toption " + std::string(c.option) + " '" + quoted + "'\n"));
      // For the script, having rendered a file means that it accepted the value.
      EXPECT_EQ(s.rendered.has_value(), c.valid) << s.calls;

      const fs::path by_hand = tmp.path / "by_hand.conf";
      // The same value is written as the daemon expects it, bypassing the script: a sender stands
      // alone on its line, a password follows its keyword.
      write_file(by_hand, (std::string(c.option) == "password" ? "password " : "") + c.value + "\n");
      // The mode is that of a file rendered by the script, so the two routes differ in the value
      // alone.
      fs::permissions(by_hand, fs::perms(0600));
      // Takes in the messages of the expected refusals, which would otherwise clutter the test
      // output. Their text is dropped because only the verdict counts here.
      testing::internal::CaptureStderr();
      EXPECT_EQ(authorised_senders_load(by_hand.c_str()), c.valid ? 0 : -1);
      testing::internal::GetCapturedStderr();
      // Called after refusals too, so no case depends on what the one before it left in the
      // loader.
      authorised_senders_clear();
    }
  }
}

const std::string SHIPPED_SABLEWATCH_UCI = PACKAGE_DIR + "/files/sablewatch.config";

// What sablewatch's script asks of OpenWrt on "start" against a UCI file
// (none when absent).
std::string start_sablewatch(const temp_dir &tmp, const std::vector<std::string> &shell,
                             const std::optional<std::string> &uci) {
  // The directory always exists, even when the UCI file is left out, so the case without a file
  // tests a missing file and not a missing directory.
  const fs::path config = tmp.path / "config";
  fs::remove_all(config);
  fs::create_directories(config);
  if (uci) write_file(config / "sablewatch", *uci);
  return start_service("sablewatch.init", shell, "", config.string());
}

// args is appended directly to the program path and must begin with a blank, as in " --vici /x".
// Unlike wrenlink, sablewatch gets its settings on the command line, so no mv line appears.
std::string runs_sablewatch(const std::string &args = "") {
  return "config_load sablewatch\nopen\ncommand /usr/sbin/sablewatch" + args +
         "\nrespawn\nstdout 1\nstderr 1\nclose\nreload_trigger sablewatch\n";
}

// why is the complete reason without the ending, since the script adds "; not started" itself.
std::string refuses_sablewatch(const std::string &why) {
  return "config_load sablewatch\nlogger -s -t sablewatch -p daemon.err " + why +
         "; not started\nstart_service: status 1\nreload_trigger sablewatch\n";
}

// enabled and the VICI socket (--vici) are UCI options: nobody edits the
// init script, which an upgrade overwrites.
TEST(InitScripts, SablewatchRendersEnabledAndTheViciSocketFromUci) {
  temp_dir tmp;
  // The slash and 106 letters make 107 characters, the longest path taken. A Linux socket address
  // has 108 bytes for the path, which leaves one for the terminating NUL. The refused case appends
  // one more letter.
  const std::string path107 = "/" + std::string(106, 'v');
  // A missing file and the installed file must give the same start, with no --vici, which leaves
  // the choice of socket to the daemon. The misspelt enable '0' is refused rather than ignored;
  // ignoring it would start a daemon that the user meant to switch off.
  const struct {
    const char *name;
    std::optional<std::string> uci;
    std::string calls;
  } cases[] = {
      {"no file", std::nullopt, runs_sablewatch()},
      {"as installed", read_file(SHIPPED_SABLEWATCH_UCI), runs_sablewatch()},
      {"another socket", "config sablewatch 'main'\n\toption vici '/tmp/run/right.vici'\n",
       runs_sablewatch(" --vici /tmp/run/right.vici")},
      {"unnamed section", "config sablewatch\n\toption vici '/run/charon.vici'\n",
       runs_sablewatch(" --vici /run/charon.vici")},
      {"longest path", "config sablewatch 'main'\n\toption vici '" + path107 + "'\n",
       runs_sablewatch(" --vici " + path107)},
      {"disabled", "config sablewatch 'main'\n\toption enabled '0'\n\toption vici '/x'\n",
       "config_load sablewatch\nreload_trigger sablewatch\n"},
      {"enabled off", "config sablewatch 'main'\n\toption enabled 'off'\n",
       "config_load sablewatch\nreload_trigger sablewatch\n"},
      {"enabled malformed", "config sablewatch 'main'\n\toption enabled 'maybe'\n",
       refuses_sablewatch("sablewatch.main.enabled 'maybe' is not 0 or 1")},
      {"relative path", "config sablewatch 'main'\n\toption vici 'charon.vici'\n",
       refuses_sablewatch("sablewatch.main.vici 'charon.vici' is not an absolute socket path of at most 107 characters "
                          "without blanks")},
      {"path with a blank", "config sablewatch 'main'\n\toption vici '/run/a b'\n",
       refuses_sablewatch(
           "sablewatch.main.vici '/run/a b' is not an absolute socket path of at most 107 characters without blanks")},
      {"path too long", "config sablewatch 'main'\n\toption vici '" + path107 + "v'\n",
       refuses_sablewatch("sablewatch.main.vici '" + path107 +
                          "v' is not an absolute socket path of at most 107 characters without blanks")},
      {"misspelt option", "config sablewatch 'main'\n\toption enable '0'\n",
       refuses_sablewatch("sablewatch.main has an unknown option 'enable' (known: enabled vici)")},
  };
  for (const auto &shell : shells()) {
    for (const auto &c : cases) {
      SCOPED_TRACE(shell.back() + ": " + c.name);
      EXPECT_EQ(start_sablewatch(tmp, shell, c.uci), c.calls);
    }
  }
}

// The installed file runs the daemon on the default socket; its commented
// example, once uncommented, names that socket.
TEST(UciFile, SablewatchFileIsEnabledWithAnExampleTheScriptTakes) {
  temp_dir tmp;
  const std::string shipped = read_file(SHIPPED_SABLEWATCH_UCI);
  EXPECT_NE(shipped.find("\nconfig sablewatch 'main'\n\toption enabled '1'\n"), std::string::npos);
  const std::string example = "\t# option vici '/var/run/charon.vici'\n";
  // Has to be an ASSERT: with the example missing, find would return npos below and replace would
  // throw.
  ASSERT_NE(shipped.find(example), std::string::npos);
  std::string uncommented = shipped;
  uncommented.replace(uncommented.find(example), example.size(), "\toption vici '/var/run/charon.vici'\n");
  EXPECT_EQ(start_sablewatch(tmp, {"/bin/sh"}, uncommented), runs_sablewatch(" --vici /var/run/charon.vici"));
}

// "reload": the file rendered under a temporary name, checked with the
// daemon's own loader, moved into place and the daemon signalled; a bad
// value or a refused file leaves the running daemon and its file alone.
struct uci_reload {
  // Like uci_start, but for a reload the old file's content matters, so the rendered text is
  // compared with what was there before.
  std::string calls;
  std::string rendered;
};

// before is the file the running daemon was started with, and running is what the harness answers
// when the script asks whether the daemon is up. The shell is fixed to /bin/sh.
uci_reload reload_wrenlink(const temp_dir &tmp, const std::string &uci, const std::string &before, bool running) {
  const fs::path config = tmp.path / "config", var_etc = tmp.path / "var/etc";
  fs::remove_all(config);
  fs::remove_all(var_etc);
  write_file(config / "wrenlink", uci);
  write_file(var_etc / "wrenlink.conf", before);
  fs::permissions(var_etc / "wrenlink.conf", fs::perms(0600));
  // The environment selects the reload action and hands the script the real, freshly built
  // configuration tool as its checker. The messages for refused files are therefore the daemon's
  // own.
  const auto r =
      run({"/bin/sh", test_support::built(INIT_HARNESS), PACKAGE_DIR + "/files/wrenlink.init", var_etc.string()},
          {{"UCI_CONFIG_DIR", config.string()},
           {"HARNESS_ACTION", "reload"},
           {"HARNESS_RUNNING", running ? "1" : "0"},
           {"CHECKER", test_support::built(CONFIG_TOOL_BIN)}});
  EXPECT_EQ(r.status, 0) << r.err;
  uci_reload out;
  // The umask of the move into place is the caller's: not part of the calls.
  out.calls = std::regex_replace(r.out, std::regex("umask [0-7]+"), "umask U");
  out.rendered = read_file((var_etc / "wrenlink.conf").string());
  size_t files = 0;
  // Compares file names only. A refused file must be deleted under its temporary name as well, or
  // it would stay behind with the rejected settings.
  for (const auto &entry : fs::directory_iterator(var_etc)) files += entry.path().filename() != "wrenlink.conf";
  EXPECT_EQ(files, 0u) << "a temporary file was left behind";
  return out;
}

TEST(InitScripts, WrenlinkReloadsItsDaemonWithoutARestart) {
  temp_dir tmp;
  // Every case starts from this content, so a case that expects it back shows that the file was
  // left untouched.
  const std::string running_file = HEADER + "+100\n";
  const std::string conf = (tmp.path / "var/etc/wrenlink.conf").string();
  const struct {
    const char *name;
    std::string uci;
    bool running;
    std::string calls;
    std::string rendered;
  } cases[] = {
      {"a new sender: signalled", uci_main("\tlist sender '+100'\n\tlist sender '+200'\n"), true,
       "config_load wrenlink\nmv: mode 600 umask U\nmv: mode 600 umask U\nsend_signal wrenlink\n",
       HEADER + "+100\n+200\n"},
      {"a bad value: the daemon is left as it is", uci_main("\tlist sender 'abc'\n"), true,
       "config_load wrenlink\nlogger -s -t wrenlink -p daemon.err wrenlink.main.sender 'abc' is not an optional '+' "
       "and 1 to 32 digits; the running daemon is left as it is\nreload_service: status 1\n",
       running_file},
      {"a file the daemon refuses: the loader's message, the daemon left alone",
       uci_main("\tlist sender '+100'\n\toption alarm_text_1 '" + std::string(161, 'a') + "'\n"), true,
       "config_load wrenlink\nmv: mode 600 umask U\nlogger -s -t wrenlink -p daemon.err " + conf +
           ":3: 'alarm_text_1': longer than one SMS (160 GSM characters); the running daemon is left as it is\n"
           "reload_service: status 1\n",
       running_file},
      {"a line changed: restarted", uci_main("\tlist sender '+100'\n\toption output_line '5'\n"), true,
       "config_load wrenlink\nmv: mode 600 umask U\nmv: mode 600 umask U\nlogger -t wrenlink -p daemon.notice the "
       "chip or a line changed: restarting wrenlink (the output starts at 0)\nstop\nstart\n"
       "open\ncommand /usr/sbin/wrenlink -p " +
           conf + "\nrespawn\nstdout 1\nstderr 1\nclose\n",
       HEADER + "+100\noutput_line 5\n"},
      {"not running: started", uci_main("\tlist sender '+300'\n"), false,
       "config_load wrenlink\nmv: mode 600 umask U\nmv: mode 600 umask U\nstart\n"
       "open\ncommand /usr/sbin/wrenlink -p " +
           conf + "\nrespawn\nstdout 1\nstderr 1\nclose\n",
       HEADER + "+300\n"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    const uci_reload r = reload_wrenlink(tmp, c.uci, running_file, c.running);
    EXPECT_EQ(r.calls, c.calls);
    EXPECT_EQ(r.rendered, c.rendered);
  }
  // Disabled: stopped, its file removed.
  const uci_reload r = reload_wrenlink(tmp, uci_main("\toption enabled '0'\n"), running_file, true);
  // The disabled reload stops the daemon and does nothing else: no rendering, no signal and no log
  // line.
  EXPECT_EQ(r.calls, "config_load wrenlink\nstop\n");
}

// The installed UCI file runs the daemon closed (commands off) until a
// sender, a password or "option open" is set; its commented examples, once
// uncommented, make a file the daemon takes.
TEST(UciFile, InstalledConfigurationIsEnabledWithExamplesTheDaemonTakes) {
  temp_dir tmp;
  const std::string shipped = read_file(SHIPPED_UCI);
  EXPECT_NE(shipped.find("\nconfig wrenlink 'main'\n\toption enabled '1'\n"), std::string::npos);
  // Group 1 is the whole setting without its comment sign, group 2 the keyword and group 3 the
  // value between the quotes. With multiline, the anchors match at each line of the file.
  const std::regex example("^\t# ((list sender|option password) '([^']*)')$", std::regex::multiline);
  std::vector<std::string> senders, passwords;
  for (std::sregex_iterator it(shipped.begin(), shipped.end(), example), end; it != end; ++it)
    ((*it)[2] == "list sender" ? senders : passwords).push_back((*it)[3]);
  // Without this check a reworded example would match nothing, and the loop over the senders
  // further down would pass without testing a number.
  ASSERT_FALSE(senders.empty());
  ASSERT_EQ(passwords.size(), 1u);

  // Puts group 1 back behind a tab, which uncomments the examples and leaves the rest of the
  // installed file as it is.
  const uci_start s = start_wrenlink(tmp, {"/bin/sh"}, std::regex_replace(shipped, example, "\t$1"));
  ASSERT_TRUE(s.rendered.has_value()) << s.calls;
  const std::string conf = s.var_etc + "/wrenlink.conf";
  ASSERT_EQ(authorised_senders_load(conf.c_str()), 0);
  char refused[64];
  // Uses the senders loaded just above, so the load and these checks must stay together, before
  // the clear at the end.
  for (const auto &number : senders) EXPECT_EQ(authorised_senders_allow(number.c_str(), refused, sizeof refused), 1);
  const char *command = nullptr;
  // An SMS carries the password, a blank and then the command, here "DO 1".
  EXPECT_EQ(sms_password_check((passwords[0] + " DO 1").c_str(), &command), SMS_PASSWORD_OK);
  authorised_senders_clear();
}

// The limits the installed file explains are the daemon's.
TEST(UciFile, StatesTheDaemonsLimits) {
  const std::string shipped = read_file(SHIPPED_UCI);
  std::smatch m;
  // The optional # lets the phrase wrap onto the next comment line of the UCI file between the
  // number and the word digits.
  ASSERT_TRUE(std::regex_search(shipped, m, std::regex("1 to ([0-9]+)\\s+#?\\s*digits")));
  // The match object points into shipped, so that string must stay alive and unchanged while m is
  // read.
  EXPECT_EQ(std::stoul(m[1]), SENDER_NUMBER_MAX);
  ASSERT_TRUE(std::regex_search(shipped, m, std::regex("at most ([0-9]+)\\.")));
  // Comparing with the daemon's constants means that raising a limit in the code fails this test
  // until the explanation in the installed file follows.
  EXPECT_EQ(std::stoul(m[1]), AUTHORISED_SENDERS_MAX);
  ASSERT_TRUE(std::regex_search(shipped, m, std::regex("([0-9]+) to ([0-9]+) printable ASCII")));
  EXPECT_EQ(std::stoul(m[1]), SMS_PASSWORD_MIN);
  EXPECT_EQ(std::stoul(m[2]), SMS_PASSWORD_MAX);
}

// The script keeps the daemon's file where OpenWrt keeps generated ones.
TEST(UciFile, DaemonFileIsOnTheRamDisk) {
  // The newlines on both sides require the assignment to be a line of its own, not part of a
  // comment. The start tests pass a temporary directory instead, so the real path is pinned here.
  EXPECT_NE(read_file(PACKAGE_DIR + "/files/wrenlink.init").find("\nCONF_DIR=/var/etc\n"), std::string::npos);
}

TEST(PackageMakefile, VersionIsTheProjectVersion) {
  std::smatch m;
  const std::string makefile = read_file(PACKAGE_DIR + "/Makefile");
  // The class stops at the line end, so the captured version includes any trailing blank, and such
  // a blank would fail the comparison.
  ASSERT_TRUE(std::regex_search(makefile, m, std::regex("\\nPKG_VERSION:=([^\\n]*)\\n")));
  EXPECT_EQ(m[1], PROJECT_VERSION);
}

// smstools' event handler comes in a package of its own that brings smsd
// and wrenlink, but no GPIO library: it only talks to the bus.
TEST(PackageMakefile, EventHandlerPackageBringsSmstoolsAndWrenlink) {
  std::smatch m;
  const std::string makefile = read_file(PACKAGE_DIR + "/Makefile");
  // The group in the middle steps over whole lines, as few as possible, from the package's define
  // to the first DEPENDS line indented by two blanks.
  ASSERT_TRUE(std::regex_search(
      makefile, m, std::regex("define Package/wrenlink-sms-event\\n(?:[^\\n]*\\n)*?  DEPENDS:=([^\\n]*)\\n")));
  // The whole list is compared, so an added dependency, for example a GPIO library, fails just as
  // a missing one does.
  EXPECT_EQ(m[1], "+wrenlink +smstools3 +libubox +libubus");
  // In OpenWrt a package definition has no effect until BuildPackage is evaluated for it.
  EXPECT_NE(makefile.find("$(eval $(call BuildPackage,wrenlink-sms-event))"), std::string::npos);
}

// Built the way it is used: the package directory linked into the build
// system's package/ folder, the sources found two levels above its real place.
TEST(PackageMakefile, PreparesTheCheckoutAndInstallsTheCMakeResults) {
  temp_dir tmp;
  const fs::path checkout = tmp.path / "checkout";
  fs::create_directories(checkout / "packaging");
  fs::copy(PACKAGE_DIR, checkout / "packaging/openwrt", fs::copy_options::recursive);
  // Marker files for the prepare step. .git, build and build-debug at the top must be left out of
  // the copy, but tools/build has to survive: the exclusion applies to the top level and not to
  // any directory called build.
  write_file(checkout / "CMakeLists.txt", "project(x)\n");
  write_file(checkout / "wrenlink/main.cc", "int main() {}\n");
  write_file(checkout / ".git/HEAD", "ref\n");
  write_file(checkout / "build/CMakeCache.txt", "\n");
  write_file(checkout / "build-debug/CMakeCache.txt", "\n");
  write_file(checkout / "tools/build/kept.txt", "\n");
  const fs::path top = tmp.path / "openwrt";
  fs::create_directories(top / "package");
  // The sources are two levels above the real directory. Seen through the link, two levels up
  // would be the build system's own top, so a Makefile that does not resolve the link would copy
  // the wrong tree.
  fs::create_directory_symlink(checkout / "packaging/openwrt", top / "package/wrenlink");
  fs::copy(test_support::built(MOCK_DIR), top, fs::copy_options::recursive);

  // A variable given on the make command line overrides an assignment in the Makefile, which
  // directs the recipes to the mock tree.
  const std::string topdir = "TOPDIR=" + top.string();
  auto r = run({MAKE_COMMAND, "-s", "-C", (top / "package/wrenlink").string(), topdir, "prepare"});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  // PROJECT_VERSION is a string literal from the build, joined here to the literal before it, so
  // the directory name follows the project's version.
  const fs::path build = top / "build_dir/wrenlink-" PROJECT_VERSION;
  EXPECT_TRUE(fs::exists(build / "CMakeLists.txt"));
  EXPECT_TRUE(fs::exists(build / "wrenlink/main.cc"));
  EXPECT_TRUE(fs::exists(build / "tools/build/kept.txt"));
  for (const char *left_out : {".git", "build", "build-debug"}) EXPECT_FALSE(fs::exists(build / left_out)) << left_out;

  // Takes the results of the finished CMake build instead of compiling again. DESTDIR is put in
  // front of the prefix, so the programs land in ipkg-install/usr, where the package recipes pick
  // them up.
  r = run({CMAKE_COMMAND, "--install", test_support::built(BINARY_DIR), "--prefix", "/usr"},
          {{"DESTDIR", (build / "ipkg-install").string()}});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  const fs::path root = tmp.path / "root";
  // Each package installs into its own directory below root, named after the package, which is why
  // the paths in the table begin with a package name.
  r = run({MAKE_COMMAND, "-s", "-C", (top / "package/wrenlink").string(), topdir, "DEST=" + root.string(),
           "install-wrenlink", "install-sablewatch", "install-wrenlink-sms-event", "install-wrenlink-modbus"});
  ASSERT_EQ(r.status, 0) << r.out << r.err;

  // Programs and init scripts must be executable. The UCI files are readable by root alone, as
  // wrenlink's can hold the SMS password, while the bus access lists and the capabilities file
  // hold no secret and are 0644.
  const struct {
    const char *path;
    fs::perms mode;
  } installed[] = {
      {"wrenlink/usr/sbin/wrenlink", fs::perms(0755)},
      {"wrenlink/usr/sbin/wrenlink-config", fs::perms(0755)},
      {"wrenlink/etc/init.d/wrenlink", fs::perms(0755)},
      {"wrenlink/etc/config/wrenlink", fs::perms(0600)},
      {"sablewatch/usr/sbin/sablewatch", fs::perms(0755)},
      {"sablewatch/etc/init.d/sablewatch", fs::perms(0755)},
      {"sablewatch/etc/config/sablewatch", fs::perms(0600)},
      {"wrenlink-sms-event/usr/sbin/wrenlink-sms-event", fs::perms(0755)},
      {"wrenlink-sms-event/usr/share/acl.d/wrenlink-sms-event.json", fs::perms(0644)},
      {"wrenlink-modbus/usr/sbin/wrenlink-modbus", fs::perms(0755)},
      {"wrenlink-modbus/etc/init.d/wrenlink-modbus", fs::perms(0755)},
      {"wrenlink-modbus/etc/config/wrenlink-modbus", fs::perms(0600)},
      {"wrenlink-modbus/etc/capabilities/wrenlink-modbus.json", fs::perms(0644)},
      {"wrenlink-modbus/usr/share/acl.d/wrenlink-modbus.json", fs::perms(0644)},
  };
  for (const auto &f : installed) {
    SCOPED_TRACE(f.path);
    // Ends the test at the first missing file; the file_size calls further down would throw on
    // one.
    ASSERT_TRUE(fs::is_regular_file(root / f.path));
    EXPECT_EQ(fs::status(root / f.path).permissions() & fs::perms::all, f.mode);
  }
  // Compares sizes with the built programs as a cheap sign that the right binary went into the
  // right package. The UCI files below are compared by content.
  EXPECT_EQ(fs::file_size(root / "wrenlink/usr/sbin/wrenlink"), fs::file_size(test_support::built(WRENLINK_BIN)));
  EXPECT_EQ(fs::file_size(root / "wrenlink-sms-event/usr/sbin/wrenlink-sms-event"),
            fs::file_size(test_support::built(SMS_EVENT_BIN)));
  EXPECT_EQ(read_file((root / "wrenlink/etc/config/wrenlink").string()), read_file(SHIPPED_UCI));
  EXPECT_EQ(read_file((root / "sablewatch/etc/config/sablewatch").string()), read_file(SHIPPED_SABLEWATCH_UCI));
  // The package must not bring a second place for settings next to the UCI file.
  EXPECT_FALSE(fs::exists(root / "wrenlink/etc/wrenlink"));
  // The bus groups are Debian's; the router gets the one user's list.
  EXPECT_FALSE(fs::exists(root / "wrenlink-sms-event/usr/share/acl.d/wrenlink-read.json"));
  // The Modbus server runs as its own user, whose list grants info and set.
  std::string acl = read_file((root / "wrenlink-modbus/usr/share/acl.d/wrenlink-modbus.json").string());
  // The user named here must be the one the init script starts the server as, or the bus would
  // refuse its calls. The two searches are for exact text, so a change of spacing in the JSON
  // fails them too.
  EXPECT_NE(acl.find("\"user\": \"wrenlink-modbus\""), std::string::npos) << acl;
  EXPECT_NE(acl.find("\"methods\": [ \"info\", \"set\" ]"), std::string::npos) << acl;
  // USERID makes OpenWrt create the user when the package is installed; without it the init script
  // would name a user the router does not have.
  EXPECT_NE(read_file(PACKAGE_DIR + "/Makefile").find("USERID:=wrenlink-modbus="), std::string::npos);
}

}  // namespace
