// Runs the real sablewatch, bus daemon and bus client for end-to-end tests.
// Every test program runs in a private mount namespace with a fresh /run, so
// the bus socket and all files here are its own.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace sablewatch_test {

using std::chrono::milliseconds;

// Generous: the machine running the tests may be loaded.
constexpr milliseconds DEADLINE{30000};

// The value of a variable set by the test's registration; aborts when unset.
std::string required_env(const char *name);

std::string read_file(const std::string &path);
void write_file(const std::string &path, const std::string &content);
std::string make_temp_dir(const std::string &prefix);

// Polls until the predicate holds or the deadline has passed.
bool wait_until(const std::function<bool()> &predicate, milliseconds deadline = DEADLINE);

// Starts a program with the default signal dispositions, extra environment
// entries ("NAME=value", overriding inherited ones), standard input from
// /dev/null and standard output and error appended to the given files.
pid_t spawn(const std::vector<std::string> &argv, const std::vector<std::string> &env, const std::string &out_path,
            const std::string &err_path);

// Waits for the process to end; its wait status, or nullopt at the deadline.
std::optional<int> wait_exit(pid_t pid, milliseconds deadline = DEADLINE);
// True while the child has not ended (an ended one is left to be waited for).
bool is_running(pid_t pid);

struct run_result {
  int status = -1;  // wait status
  std::string out;
  std::string err;
};

// Runs a program to its end and collects its output.
run_result run(const std::vector<std::string> &argv, const std::vector<std::string> &env = {});

// Text of a wait status for messages: "exit 3", "signal 9".
std::string describe_status(int status);

// The host bus daemon on the default socket.
class bus_daemon {
 public:
  ~bus_daemon();
  void start();
  void stop();
  bool running() const { return pid_ > 0; }

 private:
  pid_t pid_ = -1;
  std::string dir_;
};

// A sablewatch process with its standard output and error in files; killed
// when still running at destruction.
class daemon_process {
 public:
  ~daemon_process();
  void start(const std::vector<std::string> &env = {});
  // Any other program, watched the same way.
  void start_program(const std::string &program, const std::vector<std::string> &args);
  // Sends the signal and waits for the end; the wait status.
  std::optional<int> stop(int signal_number);
  // Waits for the process to end by itself; the wait status.
  std::optional<int> wait_end(milliseconds deadline = DEADLINE);
  pid_t pid() const { return pid_; }
  std::string out() const { return read_file(dir_ + "/stdout"); }
  std::string err() const { return read_file(dir_ + "/stderr"); }
  // Waits until standard output holds the text (counted from the start).
  bool wait_for_out(const std::string &text, milliseconds deadline = DEADLINE) const;
  bool wait_for_err(const std::string &text, milliseconds deadline = DEADLINE) const;

 private:
  pid_t pid_ = -1;
  std::string dir_;
};

// True while "ipsec-status" is registered on the bus.
bool object_listed();
bool wait_for_object(milliseconds deadline = DEADLINE);

struct call_result {
  run_result run;
  std::optional<std::string> message;  // the reply's "message" field, if any
};

// `ubus call ipsec-status METHOD [ARGS]` through the host client.
call_result call_method(const std::string &method, const std::string &args = "");

}  // namespace sablewatch_test
