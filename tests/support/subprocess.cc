/*
 * Starts a program with its output and error on pipes and gathers both in background threads, so a
 * test can wait for text, send signals or collect the exit status while the child runs. The reader
 * threads append under lock_, which the functions that look at the text take too. The child is
 * reaped in running() alone, so waiting for the exit and the destructor go through it. run() wraps
 * this for commands that should end by themselves; the remaining functions handle files,
 * directories and build paths.
 */
#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>

#include "subprocess.h"

extern char **environ;

namespace test_support {
namespace {

// exec_fd is the write end of a close-on-exec pipe: it closes when the child
// runs exec (or ends), which tells a child stuck before exec from one that
// runs the program.
pid_t spawn(const std::vector<std::string> &argv, const std::map<std::string, std::string> &env, int out_fd, int err_fd,
            int exec_fd) {
  // Both arrays are built before the fork: in a program with several threads, a lock held by
  // another thread at that moment stays locked in the child, which should therefore not allocate
  // memory before exec.
  std::vector<std::string> env_store;
  for (char **e = environ; *e; e++) {
    std::string entry(*e);
    std::string key = entry.substr(0, entry.find('='));
    // Inherited entries that env replaces are dropped, so the child does not see the same key
    // twice.
    if (!env.count(key)) env_store.push_back(entry);
  }
  for (auto &[k, v] : env) env_store.push_back(k + "=" + v);
  std::vector<char *> envp, args;
  for (auto &e : env_store) envp.push_back(const_cast<char *>(e.c_str()));
  envp.push_back(nullptr);
  for (auto &a : argv) args.push_back(const_cast<char *>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = fork();
  if (pid == 0) {
    int null_fd = open("/dev/null", O_RDONLY);
    dup2(null_fd, 0);
    // dup2 leaves close-on-exec off on the copies: descriptors 1 and 2 survive exec while the
    // original pipe ends close.
    dup2(out_fd, 1);
    dup2(err_fd, 2);
    // Children start with default signal handling whatever the test set.
    for (int sig : {SIGINT, SIGTERM, SIGPIPE, SIGCHLD}) ::signal(sig, SIG_DFL);
    // A blocked signal mask is inherited through exec, so it is cleared here or the program might
    // never receive a SIGTERM.
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    execve(args[0], args.data(), envp.data());
    // Reached only when exec fails. _exit skips the exit handlers and stdio buffers copied from
    // the test, which would otherwise run or be written twice.
    _exit(127);
  }
  // The parent's copy must go, or the read end would never report the end of file that marks a
  // successful exec.
  close(exec_fd);
  return pid;
}

std::string first_line(const std::string &path) {
  std::ifstream in(path);
  std::string line;
  std::getline(in, line);
  return line;
}

// "NUMBER ARG1" of the system call a thread waits in (the first argument is
// often the descriptor it waits on), or "running".
std::string syscall_and_first_argument(const std::string &task_dir) {
  std::istringstream fields(first_line(task_dir + "/syscall"));
  std::string number, arg;
  fields >> number >> arg;
  return arg.empty() ? number : number + " " + arg;
}

// An exit code comes back as it is and a signal as 128 plus its number, so SIGKILL (9) gives 137.
// The result is never negative, which leaves -1 free to mean a timeout.
int decode(int status) { return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status); }

}  // namespace

run_result run(const std::vector<std::string> &argv, const std::map<std::string, std::string> &env,
               std::chrono::milliseconds timeout) {
  process p(argv, env);
  run_result r;
  std::string note;
  r.status = p.wait_exit(timeout);
  // describe() has to come before the kill, while /proc still shows the threads. The status stays
  // -1 rather than becoming 137, so callers can tell a timeout from a crash.
  if (r.status == -1) {
    // Say where it was stuck: a bare -1 cannot tell a child that never ran
    // the program from a program waiting on its peer.
    note = "[test_support::run: " + argv[0] + " had not ended after " +
           std::to_string(std::chrono::duration_cast<std::chrono::seconds>(timeout).count()) + " s: " + p.describe() +
           "]";
    fprintf(stderr, "%s\n", note.c_str());
    p.signal(SIGKILL);
    p.wait_exit(10s);
    r.status = -1;
  }
  r.out = p.out();
  r.err = p.err() + note;
  return r;
}

process::process(const std::vector<std::string> &argv, const std::map<std::string, std::string> &env) {
  int out_pipe[2], err_pipe[2], exec_pipe[2];
  if (pipe2(out_pipe, O_CLOEXEC) != 0 || pipe2(err_pipe, O_CLOEXEC) != 0 ||
      pipe2(exec_pipe, O_CLOEXEC | O_NONBLOCK) != 0)
    abort();
  // This read end is non-blocking so that describe() can probe it without waiting for exec.
  exec_fd_ = exec_pipe[0];
  pid_ = spawn(argv, env, out_pipe[1], err_pipe[1], exec_pipe[1]);
  // The readers see the end of a stream only when no write end is left open, so the parent gives
  // up its own copies.
  close(out_pipe[1]);
  close(err_pipe[1]);
  out_thread_ = std::thread(&process::reader, this, out_pipe[0], &out_);
  err_thread_ = std::thread(&process::reader, this, err_pipe[0], &err_);
}

process::~process() {
  // The kill comes before the joins, since a reader blocks for as long as the child holds its pipe
  // open.
  if (running()) {
    signal(SIGKILL);
    wait_exit(10s);
  }
  close(exec_fd_);
  if (out_thread_.joinable()) out_thread_.join();
  if (err_thread_.joinable()) err_thread_.join();
}

void process::reader(int fd, std::string *sink) {
  char buf[4096];
  for (;;) {
    ssize_t n = read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    // The lock covers the append and not the read, so a silent child does not block out(), err()
    // or wait_text().
    std::lock_guard<std::mutex> g(lock_);
    sink->append(buf, (size_t)n);
  }
  close(fd);
}

std::string process::out() {
  std::lock_guard<std::mutex> g(lock_);
  return out_;
}

std::string process::err() {
  std::lock_guard<std::mutex> g(lock_);
  return err_;
}

// Searches the whole text from the offset on each poll, so a match split over two reads is still
// found. Finding "ready" at 10 returns 15, which the caller can pass as the next from to skip that
// match.
size_t process::wait_text(std::string *sink, const std::string &text, size_t from, std::chrono::milliseconds deadline) {
  size_t found = std::string::npos;
  eventually(
      [&] {
        std::lock_guard<std::mutex> g(lock_);
        size_t at = sink->find(text, from);
        if (at == std::string::npos) return false;
        found = at + text.size();
        return true;
      },
      deadline);
  return found;
}

size_t process::wait_out(const std::string &text, size_t from, std::chrono::milliseconds deadline) {
  return wait_text(&out_, text, from, deadline);
}

size_t process::wait_err(const std::string &text, size_t from, std::chrono::milliseconds deadline) {
  return wait_text(&err_, text, from, deadline);
}

std::string process::describe() {
  if (!running()) return "it has ended";
  char byte;
  // While the write end is open the read fails with EAGAIN; after exec has closed it, the read
  // returns 0.
  ssize_t n = read(exec_fd_, &byte, 1);
  std::string text =
      n < 0 && errno == EAGAIN ? "it never ran exec (still a forked copy of this test)" : "it runs the program";
  const std::string proc = "/proc/" + std::to_string(pid_);
  for (const auto &task : list_dir(proc + "/task")) {
    const std::string dir = proc + "/task/" + task;
    std::string stat = first_line(dir + "/stat");
    // The command name stands in parentheses and may contain some itself, so the last one is
    // taken: in "12 (a) b) S 1" the state is S.
    size_t paren = stat.rfind(')');
    text += "; thread " + task + ": state " + (paren == std::string::npos ? "?" : stat.substr(paren + 2, 1)) +
            ", kernel wait " + first_line(dir + "/wchan") + ", system call " + syscall_and_first_argument(dir);
  }
  return text;
}

void process::signal(int sig) {
  // Once reaped, the pid may belong to another process, so nothing is sent any more.
  if (!exited_) kill(pid_, sig);
}

bool process::running() {
  if (exited_) return false;
  int status;
  // waitpid hands out the status only once, so it is stored together with exited_ for later calls.
  pid_t r = waitpid(pid_, &status, WNOHANG);
  if (r == pid_) {
    exited_ = true;
    status_ = decode(status);
    return false;
  }
  return r == 0;
}

int process::wait_exit(std::chrono::milliseconds deadline) {
  if (!eventually([&] { return !running(); }, deadline)) return -1;
  // The exit closes the pipes; let the readers take the rest.
  if (out_thread_.joinable()) out_thread_.join();
  // After both joins out() and err() are complete. The joinable checks allow a second call.
  if (err_thread_.joinable()) err_thread_.join();
  return status_;
}

const char *built(const char *path) {
  if (path[0] == '/') return path;
  static std::mutex lock;
  static std::string top;
  static std::map<std::string, std::string> paths;  // one whole path each, kept in place
  std::lock_guard<std::mutex> hold(lock);
  if (top.empty()) {
    std::error_code error;
    std::filesystem::path dir = std::filesystem::read_symlink("/proc/self/exe", error).parent_path();
    while (!dir.empty() && !std::filesystem::exists(dir / "CMakeCache.txt")) {
      // The parent of the root is the root itself, so without this check the climb would not end.
      if (dir == dir.root_path()) {
        fprintf(stderr, "no build tree above this program for %s\n", path);
        abort();
      }
      dir = dir.parent_path();
    }
    top = dir.string();
  }
  // Map nodes do not move when others are added, so pointers returned earlier stay valid.
  auto it = paths.try_emplace(path, top + "/" + path).first;
  return it->second.c_str();
}

std::string write_temp_file(const std::string &prefix, const std::string &content, mode_t mode) {
  std::string path = "/tmp/" + prefix + ".XXXXXX";
  int fd = mkstemp(path.data());
  if (fd < 0) return "";
  // A short write counts as failure. fchmod sets the exact mode, which the umask does not narrow.
  bool ok = write(fd, content.data(), content.size()) == static_cast<ssize_t>(content.size()) && fchmod(fd, mode) == 0;
  close(fd);
  if (!ok) {
    unlink(path.c_str());
    return "";
  }
  return path;
}

std::string read_file(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

std::vector<std::string> list_dir(const std::string &dir) {
  std::vector<std::string> names;
  if (DIR *d = opendir(dir.c_str())) {
    while (dirent *e = readdir(d))
      if (strcmp(e->d_name, ".") != 0 && strcmp(e->d_name, "..") != 0) names.push_back(e->d_name);
    closedir(d);
  }
  // readdir gives no fixed order; sorting makes results comparable. A directory that cannot be
  // opened yields an empty list.
  std::sort(names.begin(), names.end());
  return names;
}

std::string copy_for_anyone(const std::string &path, const std::string &dir) {
  // The slash is kept, so "/b/prog" and "/tmp/x" give "/tmp/x/prog"; path must contain one.
  std::string copy = dir + path.substr(path.rfind('/'));
  if (access(copy.c_str(), X_OK) == 0) return copy;  // a running copy cannot be rewritten
  mkdir(dir.c_str(), 0755);
  std::ifstream in(path, std::ios::binary);
  std::ofstream out(copy, std::ios::binary | std::ios::trunc);
  out << in.rdbuf();
  // Closed before the copy is used, because Linux refuses to execute a file that is open for
  // writing.
  out.close();
  chmod(copy.c_str(), 0755);
  return copy;
}

std::vector<std::string> list_spool(const std::string &dir) {
  std::vector<std::string> names = list_dir(dir);
  std::erase_if(names, [](const std::string &name) { return name[0] == '.'; });
  return names;
}

int count_occurrences(const std::string &haystack, const std::string &needle) {
  int n = 0;
  // Matches do not overlap: "aa" occurs twice in "aaaa". The needle must not be empty, or the
  // search would not advance.
  for (size_t at = haystack.find(needle); at != std::string::npos; at = haystack.find(needle, at + needle.size())) n++;
  return n;
}

}  // namespace test_support
