#include <dirent.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>

#include "smsd_fixture.h"

namespace sms_loop_test {

namespace {

const std::vector<std::string> SPOOL_DIRS{"incoming", "outgoing", "checked", "sent", "failed"};

std::string path(const std::string &dir, const std::string &name) { return dir + "/" + name; }

bool ends_with(const std::string &name, const std::string &suffix) {
  return name.size() >= suffix.size() && name.compare(name.size() - suffix.size(), suffix.size(), suffix) == 0;
}

// The messages of a spool directory. smsd keeps the parts of a concatenated
// message it is still waiting for in "<modem>-concatenated" in the incoming
// directory, and locks a file while it moves it or works on it with
// "<file>.LOCK" beside it: neither is a message. Names beginning with a dot
// are being written by the daemon.
std::vector<std::string> message_names(const std::string &dir) {
  std::vector<std::string> out;
  for (auto &name : test_support::list_spool(dir))
    if (!ends_with(name, "-concatenated") && !ends_with(name, ".LOCK")) out.push_back(name);
  return out;
}

// A message that smsd has finished moving or writing in place: it is there,
// not locked, and reads whole. The lock is looked for after the file was
// seen, so a file that passes was there before its lock went.
bool settled(const std::string &dir, const std::string &name) {
  message_file f;
  return access(path(dir, name + ".LOCK").c_str(), F_OK) != 0 &&
         parse_message_file(test_support::read_file(path(dir, name)), &f);
}

void write_file(const std::string &file, const std::string &content) {
  std::ofstream out(file, std::ios::binary | std::ios::trunc);
  out << content;
}

// Processes whose parent is pid: smsd's modem handler and file checker.
std::vector<pid_t> children_of(pid_t pid) {
  std::vector<pid_t> out;
  for (auto &entry : test_support::list_dir("/proc")) {
    if (entry.find_first_not_of("0123456789") != std::string::npos) continue;
    std::string stat = test_support::read_file("/proc/" + entry + "/stat");
    size_t close_paren = stat.rfind(')');
    if (close_paren == std::string::npos) continue;
    int ppid = 0;
    if (sscanf(stat.c_str() + close_paren + 1, " %*c %d", &ppid) == 1 && ppid == pid)
      out.push_back(static_cast<pid_t>(std::stoi(entry)));
  }
  return out;
}

}  // namespace

std::string env_or(const char *name, const std::string &fallback) {
  const char *v = getenv(name);
  return v && *v ? v : fallback;
}

bool parse_message_file(const std::string &content, message_file *out) {
  size_t pos = 0;
  for (;;) {
    size_t eol = content.find('\n', pos);
    if (eol == std::string::npos) return false;
    std::string line = content.substr(pos, eol - pos);
    pos = eol + 1;
    if (line.empty()) break;
    size_t colon = line.find(':');
    if (colon == std::string::npos) return false;
    size_t value = line.find_first_not_of(' ', colon + 1);
    out->headers[line.substr(0, colon)] = value == std::string::npos ? "" : line.substr(value);
  }
  out->text = content.substr(pos);
  return true;
}

void SmsdTest::SetUp() {
  ASSERT_EQ(access(OUTGOING, W_OK), 0) << "run me through tests/support/in_namespace.sh";
  smsd_bin_ = env_or("SMSD_BIN", "/usr/sbin/smsd");
  // The loop needs the real SMS service: a missing one is a failure, not a skip.
  ASSERT_EQ(access(smsd_bin_.c_str(), X_OK), 0)
      << smsd_bin_ << " not found: install Debian's smstools package (scripts/install-deps.sh does)";
  mkdir(WORK, 0755);
  for (auto &d : SPOOL_DIRS) mkdir(path(SPOOL, d).c_str(), 0755);
  modem_ = std::make_unique<process>(
      std::vector<std::string>{test_support::built(MODEMSIM_BIN), "--link", path(WORK, "modem"), "--control",
                               path(WORK, "modem.sock"), "--log", path(WORK, "messages.log")});
  ASSERT_NE(modem_->wait_out("modemsim: ready\n"), std::string::npos) << modem_->err();
}

void SmsdTest::TearDown() {
  if (HasFailure()) fprintf(stderr, "%s\n", diagnostics().c_str());
  stop_smsd();
  if (modem_) {
    modem_->signal(SIGTERM);
    modem_->wait_exit();
  }
}

void SmsdTest::start_smsd(const smsd_settings &settings) {
  // Polls every second, so that a test waits seconds, not tens of them.
  std::string conf =
      "devices = GSM1\n"
      "loglevel = 7\n"
      "delaytime = 1\n"
      "delaytime_mainprocess = 1\n";
  for (auto &d : SPOOL_DIRS) conf += d + " = " + path(SPOOL, d) + "\n";
  conf += "logfile = " + path(WORK, "smsd.log") + "\n";
  conf += "infofile = " + path(WORK, "smsd.working") + "\n";
  conf += "pidfile = " + path(WORK, "smsd.pid") + "\n";
  conf += settings.global + "\n[GSM1]\ndevice = " + path(WORK, "modem") + "\nincoming = yes\n" + settings.modem;
  write_file(path(WORK, "smsd.conf"), conf);
  // -t: stay in the foreground, as the test's child. The log is appended
  // to by every start.
  size_t from = smsd_log().size();
  smsd_ = std::make_unique<process>(std::vector<std::string>{smsd_bin_, "-t", "-c", path(WORK, "smsd.conf")});
  ASSERT_TRUE(test_support::eventually(
      [&] { return smsd_log().find("GSM1: Modem is registered to the network", from) != std::string::npos; }, 60s))
      << "smsd did not bring the modem up";
}

void SmsdTest::stop_smsd() {
  if (!smsd_) return;
  auto children = children_of(smsd_->pid());
  smsd_->signal(SIGTERM);
  if (smsd_->wait_exit(30s) == -1) {
    ADD_FAILURE() << "smsd did not stop on SIGTERM";
    for (pid_t c : children) kill(c, SIGKILL);
    smsd_->signal(SIGKILL);
    smsd_->wait_exit();
  }
  smsd_.reset();
}

void SmsdTest::deliver(const std::vector<std::string> &args) {
  std::vector<std::string> argv{test_support::built(MODEMSIM_CTL), "-s", path(WORK, "modem.sock"), "deliver"};
  argv.insert(argv.end(), args.begin(), args.end());
  run_result r = test_support::run(argv);
  ASSERT_EQ(r.status, 0) << r.err;
}

std::vector<modemsim::record> SmsdTest::modem_records(const std::string &kind) {
  std::vector<modemsim::record> out;
  std::string text = test_support::read_file(path(WORK, "messages.log"));
  size_t pos = 0, eol;
  while ((eol = text.find('\n', pos)) != std::string::npos) {
    modemsim::record r;
    if (modemsim::parse_record(text.substr(pos, eol - pos), &r) && r.kind == kind) out.push_back(r);
    pos = eol + 1;
  }
  return out;
}

std::vector<modemsim::record> SmsdTest::wait_submits(size_t count, std::chrono::milliseconds deadline) {
  bool reached = test_support::eventually([&] { return modem_records("submit").size() >= count; }, deadline);
  EXPECT_TRUE(reached) << "the modem sent " << modem_records("submit").size() << " of " << count << " messages";
  return modem_records("submit");
}

std::vector<message_file> SmsdTest::files(const std::string &dir) {
  std::vector<message_file> out;
  std::string full = path(SPOOL, dir);
  for (auto &name : message_names(full)) {
    message_file f;
    f.name = name;
    if (!parse_message_file(test_support::read_file(path(full, name)), &f))
      ADD_FAILURE() << "malformed message file " << path(full, name);
    out.push_back(f);
  }
  return out;
}

std::vector<message_file> SmsdTest::wait_files(const std::string &dir, size_t count,
                                               std::chrono::milliseconds deadline) {
  auto all_settled = [&] {
    std::string full = path(SPOOL, dir);
    auto names = message_names(full);
    return names.size() >= count &&
           std::all_of(names.begin(), names.end(), [&](auto &name) { return settled(full, name); });
  };
  bool reached = test_support::eventually(all_settled, deadline);
  EXPECT_TRUE(reached) << dir << " holds " << message_names(path(SPOOL, dir)).size() << " of " << count
                       << " files, or not all are whole and unlocked";
  return files(dir);
}

void SmsdTest::spool_outgoing(const std::string &name, const std::string &content) {
  std::string tmp = path(OUTGOING, "." + name + ".tmp");
  write_file(tmp, content);
  ASSERT_EQ(rename(tmp.c_str(), path(OUTGOING, name).c_str()), 0);
}

std::string SmsdTest::smsd_log() { return test_support::read_file(path(WORK, "smsd.log")); }

std::string SmsdTest::diagnostics() {
  std::string out = "--- smsd configuration\n" + test_support::read_file(path(WORK, "smsd.conf"));
  std::string log = smsd_log();
  if (log.size() > 6000) log = "...\n" + log.substr(log.size() - 6000);
  out += "--- smsd log (end)\n" + log;
  out += "--- modem message log\n" + test_support::read_file(path(WORK, "messages.log"));
  for (auto &d : SPOOL_DIRS)
    for (auto &name : test_support::list_dir(path(SPOOL, d)))
      out += "--- " + path(path(SPOOL, d), name) + "\n" + test_support::read_file(path(path(SPOOL, d), name)) + "\n";
  return out;
}

}  // namespace sms_loop_test
