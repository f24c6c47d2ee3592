/*
 * Forks real programs, sends their output to files, and turns exit statuses and printed text into
 * values a test can compare. Waiting for a text means rereading the output file in wait_until, the
 * polling loop under the other waits here. The process classes hold the child's pid and set it to
 * -1 once the child is reaped, so that a later kill cannot hit a number the system has given to
 * another process. The bus daemon has to be up before the bus client calls at the end can succeed.
 */
#include <fcntl.h>
#include <json-c/json.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>

#include "harness.h"

namespace sablewatch_test {

namespace {

constexpr milliseconds POLL_INTERVAL{10};
constexpr const char *BUS_SOCKET = "/var/run/ubus/ubus.sock";

std::string scratch_dir() {
  static std::string dir = make_temp_dir("sablewatch-test");
  return dir;
}

std::string next_scratch_path(const char *what) {
  static unsigned counter;
  return scratch_dir() + "/" + what + "." + std::to_string(++counter);
}

// Connects instead of looking for the socket file, because a file left by a killed daemon still
// exists but refuses connections.
bool bus_accepts() {
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, BUS_SOCKET, sizeof addr.sun_path - 1);
  bool ok = connect(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) == 0;
  close(fd);
  return ok;
}

// The guard matters: kill(-1) would signal every process this one may signal, and kill(0) its own
// process group. SIGKILL cannot be caught, so the blocking waitpid comes to an end.
void kill_and_reap(pid_t &pid) {
  if (pid <= 0) return;
  kill(pid, SIGKILL);
  waitpid(pid, nullptr, 0);
  pid = -1;
}

std::optional<std::string> message_of(const std::string &json) {
  json_object *root = json_tokener_parse(json.c_str());
  if (!root) return std::nullopt;
  std::optional<std::string> message;
  json_object *field = nullptr;
  if (json_object_object_get_ex(root, "message", &field) && json_object_is_type(field, json_type_string))
    message.emplace(json_object_get_string(field), static_cast<size_t>(json_object_get_string_len(field)));
  // The field belongs to root, so its text has to be copied before this releases the tree.
  json_object_put(root);
  return message;
}

}  // namespace

std::string required_env(const char *name) {
  const char *value = std::getenv(name);
  if (!value || !*value) {
    std::fprintf(stderr, "%s is not set: run this test through ctest\n", name);
    std::abort();
  }
  return value;
}

// A file that does not exist reads as empty, so polling may begin before the child has created its
// output file.
std::string read_file(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream content;
  content << in.rdbuf();
  return content.str();
}

void write_file(const std::string &path, const std::string &content) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << content;
  // Buffered output may fail only when it is flushed, so the check comes after the flush.
  if (!out.flush()) {
    std::fprintf(stderr, "cannot write %s\n", path.c_str());
    std::abort();
  }
}

std::string make_temp_dir(const std::string &prefix) {
  // /run is a private tmpfs in the test's namespace.
  std::string pattern = "/run/" + prefix + ".XXXXXX";
  if (!mkdtemp(pattern.data())) {
    std::perror("mkdtemp");
    std::abort();
  }
  return pattern;
}

// The predicate runs at least once, even with a zero deadline, and a slow predicate can overrun
// the deadline because the clock is read only between calls.
bool wait_until(const std::function<bool()> &predicate, milliseconds deadline) {
  auto end = std::chrono::steady_clock::now() + deadline;
  for (;;) {
    if (predicate()) return true;
    if (std::chrono::steady_clock::now() >= end) return false;
    std::this_thread::sleep_for(POLL_INTERVAL);
  }
}

pid_t spawn(const std::vector<std::string> &argv, const std::vector<std::string> &env, const std::string &out_path,
            const std::string &err_path) {
  std::vector<char *> args;
  for (const auto &arg : argv) args.push_back(const_cast<char *>(arg.c_str()));
  args.push_back(nullptr);

  pid_t pid = fork();
  if (pid < 0) {
    std::perror("fork");
    std::abort();
  }
  if (pid > 0) return pid;

  // The daemons take over SIGINT/SIGTERM/SIGCHLD only where they are still
  // at their defaults, so start every child from a clean slate.
  for (int sig = 1; sig < NSIG; ++sig) signal(sig, SIG_DFL);
  // A signal mask survives exec, so a signal blocked in the test would otherwise stay blocked in
  // the child.
  sigset_t none;
  sigemptyset(&none);
  sigprocmask(SIG_SETMASK, &none, nullptr);

  int in = open("/dev/null", O_RDONLY);
  // Appending keeps the output of earlier runs when bus_daemon restarts in the same directory.
  int out = open(out_path.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
  int err = open(err_path.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
  // _exit skips the exit handlers and buffered output copied from the parent, which would
  // otherwise run or appear twice.
  if (in < 0 || out < 0 || err < 0) _exit(126);
  dup2(in, 0);
  dup2(out, 1);
  dup2(err, 2);
  // This has to come before execvp, which looks the program up in the PATH set here.
  for (const auto &entry : env) putenv(const_cast<char *>(entry.c_str()));
  execvp(args[0], args.data());
  _exit(127);
}

// A returned status means the child is reaped and its pid must be dropped; nullopt leaves it
// running for the caller to kill.
std::optional<int> wait_exit(pid_t pid, milliseconds deadline) {
  int status = 0;
  bool ended = wait_until(
      [&] {
        pid_t r = waitpid(pid, &status, WNOHANG);
        return r == pid || (r < 0 && errno != EINTR);
      },
      deadline);
  if (!ended) return std::nullopt;
  return status;
}

bool is_running(pid_t pid) {
  // Leaves an ended child unreaped, so its status can still be collected.
  siginfo_t info{};
  // With WNOHANG, waitid returns 0 whether or not the child has ended; si_pid stays 0 only while
  // it has not.
  return waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == 0;
}

run_result run(const std::vector<std::string> &argv, const std::vector<std::string> &env) {
  std::string out_path = next_scratch_path("out");
  std::string err_path = next_scratch_path("err");
  pid_t pid = spawn(argv, env, out_path, err_path);
  run_result result;
  // Every program run here ends on its own: the client has its own timeout.
  auto status = wait_exit(pid, milliseconds{120000});
  if (!status) {
    kill_and_reap(pid);
    status = -1;
  }
  result.status = *status;
  result.out = read_file(out_path);
  result.err = read_file(err_path);
  unlink(out_path.c_str());
  unlink(err_path.c_str());
  return result;
}

std::string describe_status(int status) {
  // Tested first because -1 is run()'s own mark for a timeout, not a real wait status. On Linux a
  // real status of 768 gives "exit 3" and 9 gives "signal 9".
  if (status == -1) return "no end within the deadline";
  if (WIFEXITED(status)) return "exit " + std::to_string(WEXITSTATUS(status));
  if (WIFSIGNALED(status)) return "signal " + std::to_string(WTERMSIG(status));
  return "status " + std::to_string(status);
}

bus_daemon::~bus_daemon() { kill_and_reap(pid_); }

void bus_daemon::start() {
  if (dir_.empty()) dir_ = make_temp_dir("ubusd");
  pid_ = spawn({required_env("SABLEWATCH_TEST_UBUSD")}, {}, dir_ + "/stdout", dir_ + "/stderr");
  bool exited = false;
  // Watching for an early exit as well saves waiting out the whole deadline when the daemon fails
  // at once.
  wait_until([&] { return bus_accepts() || (exited = !is_running(pid_)); });
  if (exited || !bus_accepts()) {
    std::fprintf(stderr, "the bus daemon did not come up: %s\n", read_file(dir_ + "/stderr").c_str());
    std::abort();
  }
}

void bus_daemon::stop() {
  if (pid_ <= 0) return;
  kill(pid_, SIGTERM);
  if (!wait_exit(pid_)) kill_and_reap(pid_);
  pid_ = -1;
  // A daemon killed hard leaves its socket file behind; the next one replaces it.
}

daemon_process::~daemon_process() { kill_and_reap(pid_); }

void daemon_process::start(const std::vector<std::string> &env) {
  // A new directory for each start, so out() and err() hold only this process's output.
  dir_ = make_temp_dir("sablewatch");
  pid_ = spawn({required_env("SABLEWATCH_TEST_BINARY")}, env, dir_ + "/stdout", dir_ + "/stderr");
}

void daemon_process::start_program(const std::string &program, const std::vector<std::string> &args) {
  dir_ = make_temp_dir("program");
  std::vector<std::string> argv{program};
  argv.insert(argv.end(), args.begin(), args.end());
  pid_ = spawn(argv, {}, dir_ + "/stdout", dir_ + "/stderr");
}

// Gives nullopt both when there was no process and when it ignored the signal and had to be
// killed.
std::optional<int> daemon_process::stop(int signal_number) {
  if (pid_ <= 0) return std::nullopt;
  kill(pid_, signal_number);
  auto status = wait_exit(pid_);
  if (status)
    pid_ = -1;
  else
    kill_and_reap(pid_);
  return status;
}

std::optional<int> daemon_process::wait_end(milliseconds deadline) {
  auto status = wait_exit(pid_, deadline);
  // At the deadline pid_ is kept, so the destructor can still kill the process.
  if (status) pid_ = -1;
  return status;
}

bool daemon_process::wait_for_out(const std::string &text, milliseconds deadline) const {
  return wait_until([&] { return out().find(text) != std::string::npos; }, deadline);
}

bool daemon_process::wait_for_err(const std::string &text, milliseconds deadline) const {
  return wait_until([&] { return err().find(text) != std::string::npos; }, deadline);
}

bool object_listed() {
  run_result r = run({required_env("SABLEWATCH_TEST_UBUS"), "list", "ipsec-status"});
  return r.status == 0 && r.out == "ipsec-status\n";
}

bool wait_for_object(milliseconds deadline) { return wait_until(object_listed, deadline); }

call_result call_method(const std::string &method, const std::string &args) {
  std::vector<std::string> argv{required_env("SABLEWATCH_TEST_UBUS"), "call", "ipsec-status", method};
  // Empty arguments are left out altogether, so the client does not get an empty string as its
  // last argument.
  if (!args.empty()) argv.push_back(args);
  call_result result{run(argv), std::nullopt};
  if (result.run.status == 0) result.message = message_of(result.run.out);
  return result;
}

}  // namespace sablewatch_test
