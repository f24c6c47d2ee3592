// Test helpers for driving real binaries: start a process with its standard
// output and error collected in the background, wait for text with a
// deadline, run a command to completion.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace test_support {

using namespace std::chrono_literals;

struct run_result {
  int status = -1;  // exit status, or 128 + signal
  std::string out;
  std::string err;
};

// Runs argv to completion with extra environment entries; fails the process
// after the timeout with SIGKILL.
run_result run(const std::vector<std::string> &argv, const std::map<std::string, std::string> &env = {},
               std::chrono::milliseconds timeout = 60s);

// A background process whose output is collected as it comes.
class process {
 public:
  process(const std::vector<std::string> &argv, const std::map<std::string, std::string> &env = {});
  ~process();
  process(const process &) = delete;
  process &operator=(const process &) = delete;

  pid_t pid() const { return pid_; }
  std::string out();
  std::string err();
  // Waits until standard output holds text at or after offset; returns the
  // position just after it, or std::string::npos at the deadline.
  size_t wait_out(const std::string &text, size_t from = 0, std::chrono::milliseconds deadline = 20s);
  size_t wait_err(const std::string &text, size_t from = 0, std::chrono::milliseconds deadline = 20s);
  void signal(int sig);
  // Waits for the exit; returns the exit status (128 + signal when killed),
  // or -1 at the deadline.
  int wait_exit(std::chrono::milliseconds deadline = 20s);
  bool running();
  // Where a running child is: whether it ran exec, and each thread's state,
  // kernel wait and system call (for a report on a child that hangs).
  std::string describe();

 private:
  void reader(int fd, std::string *sink);
  size_t wait_text(std::string *sink, const std::string &text, size_t from, std::chrono::milliseconds deadline);

  pid_t pid_ = -1;
  int exec_fd_ = -1;  // read end of the child's close-on-exec pipe
  int status_ = -1;
  bool exited_ = false;
  std::mutex lock_;
  std::string out_, err_;
  std::thread out_thread_, err_thread_;
};

// Polls cond every 10 ms until it holds or the deadline passes.
template <typename F>
bool eventually(F cond, std::chrono::milliseconds deadline = 20s) {
  auto end = std::chrono::steady_clock::now() + deadline;
  while (!cond()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

std::string read_file(const std::string &path);
// Writes content to a new file under /tmp whose name begins with prefix,
// with the given mode; returns its path, or "" when it cannot. The caller
// removes it.
std::string write_temp_file(const std::string &prefix, const std::string &content, mode_t mode = 0600);
// The whole path of a file that the build names relative to the top of the
// build tree (the nearest directory holding CMakeCache.txt above this
// program); an absolute path comes back as it is. The text lives as long as
// the program.
const char *built(const char *path);
std::vector<std::string> list_dir(const std::string &dir);
// A copy of the program at path in dir (made when missing, 0755), which any
// user may run wherever the build tree lives; returns the copy's path.
std::string copy_for_anyone(const std::string &path, const std::string &dir);
// The files of a spool directory that the sending service would take: names
// beginning with a dot are messages still being written.
std::vector<std::string> list_spool(const std::string &dir);
int count_occurrences(const std::string &haystack, const std::string &needle);

}  // namespace test_support
