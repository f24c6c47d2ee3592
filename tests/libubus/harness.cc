/*
 * Child processes are started with fork and exec, then followed through pipes or a pseudo
 * terminal, connection attempts and waitpid. run() collects a child's output and reaps it before
 * it returns, while spawn() hands back a pid that the caller passes to stop() to end and reap it.
 * start_ubusd() and start_test_server() build on spawn(): one takes a successful connect as the
 * sign of readiness, the other a line on the child's stdout, and both stop the child if that sign
 * does not come.
 */
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <thread>

#include "harness.h"

namespace harness {

namespace {

using clock = std::chrono::steady_clock;

constexpr const char *DEFAULT_SOCKET = "/var/run/ubus/ubus.sock";

// Runs in the forked child. If execvp fails, _exit(127) ends the child without running the test
// binary's exit handlers or flushing its copied stdio buffers.
[[noreturn]] void exec_child(const std::vector<std::string> &argv) {
  std::vector<char *> args;
  for (const std::string &a : argv) args.push_back(const_cast<char *>(a.c_str()));
  args.push_back(nullptr);
  execvp(args[0], args.data());
  _exit(127);
}

// Follows the shell's convention, so a child killed by SIGKILL (9) gives 137.
int decode_status(int status) {
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return -1;
}

}  // namespace

result run(const std::vector<std::string> &argv_in, run_options opts) {
  std::vector<std::string> argv = argv_in;
  // setpriv replaces itself with the command, so the pid and exit status are still the command's
  // own.
  if (opts.as_nobody) argv.insert(argv.begin(), {"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"});

  int out[2], err[2];
  if (pipe2(out, O_CLOEXEC) < 0) return {};
  if (opts.stderr_tty) {
    if (openpty(&err[0], &err[1], nullptr, nullptr, nullptr) < 0) return {};
    fcntl(err[0], F_SETFD, FD_CLOEXEC);
    fcntl(err[1], F_SETFD, FD_CLOEXEC);
  } else if (pipe2(err, O_CLOEXEC) < 0) {
    return {};
  }

  auto start = clock::now();
  pid_t pid = fork();
  if (pid == 0) {
    // dup2 clears close-on-exec on the copy, so 1 and 2 survive the exec while the original pipe
    // ends close.
    dup2(out[1], 1);
    dup2(err[1], 2);
    int devnull = open("/dev/null", O_RDONLY);
    dup2(devnull, 0);
    exec_child(argv);
  }
  // With its own write ends still open, the parent would not see the end of the output and would
  // wait for the deadline.
  close(out[1]);
  close(err[1]);

  result r;
  pollfd fds[2] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}};
  std::string *dest[2] = {&r.out, &r.err};
  int open_fds = 2;
  // The loop ends when both streams are closed, not when the child exits, so a grandchild holding
  // stdout also keeps it going.
  auto deadline = start + std::chrono::seconds(60);
  while (open_fds > 0) {
    int left = (int)std::chrono::duration_cast<std::chrono::milliseconds>(deadline - clock::now()).count();
    if (left <= 0) {
      kill(pid, SIGKILL);
      break;
    }
    if (poll(fds, 2, left) < 0 && errno != EINTR) break;
    for (int i = 0; i < 2; i++) {
      if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      char buf[4096];
      ssize_t n = read(fds[i].fd, buf, sizeof(buf));
      if (n > 0) {
        dest[i]->append(buf, n);
      } else if (n == 0 || errno != EINTR) {  // a pty master reads EIO once the child is gone
        close(fds[i].fd);
        // poll skips negative descriptors, so a finished stream stays in the array without waking
        // the loop.
        fds[i].fd = -1;
        open_fds--;
      }
    }
  }
  for (pollfd &p : fds)
    if (p.fd >= 0) close(p.fd);

  int status = 0;
  waitpid(pid, &status, 0);
  r.rc = decode_status(status);
  r.seconds = std::chrono::duration<double>(clock::now() - start).count();

  if (opts.stderr_tty) {  // the terminal turns \n into \r\n
    std::string plain;
    for (char c : r.err)
      if (c != '\r') plain += c;
    r.err = plain;
  }
  return r;
}

std::string copy_for_nobody(const std::string &path) { return test_support::copy_for_anyone(path, "/run/libubus-e2e"); }

pid_t spawn(const std::vector<std::string> &argv, int *out_fd) {
  int out[2] = {-1, -1};
  if (out_fd && pipe2(out, O_CLOEXEC) < 0) return -1;
  pid_t pid = fork();
  if (pid == 0) {
    if (out_fd) {
      dup2(out[1], 1);
    } else {
      int devnull = open("/dev/null", O_WRONLY);
      dup2(devnull, 1);
    }
    exec_child(argv);
  }
  if (out_fd) {
    close(out[1]);
    *out_fd = out[0];
  }
  return pid;
}

void stop(pid_t pid) {
  if (pid <= 0) return;
  kill(pid, SIGTERM);
  auto deadline = clock::now() + std::chrono::seconds(10);
  int status;
  while (waitpid(pid, &status, WNOHANG) == 0) {
    if (clock::now() > deadline) {
      kill(pid, SIGKILL);
      waitpid(pid, &status, 0);
      return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

bool wait_for_socket(const std::string &path) {
  auto deadline = clock::now() + std::chrono::seconds(20);
  sockaddr_un addr = {};
  addr.sun_family = AF_UNIX;
  // addr is zeroed, so leaving out the last byte keeps the path NUL-terminated.
  strncpy(addr.sun_path, path.c_str(), sizeof(addr.sun_path) - 1);
  while (clock::now() < deadline) {
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // A socket file can exist before its owner listens, so a real connect is tried, with a fresh
    // socket per attempt.
    bool ok = connect(fd, reinterpret_cast<sockaddr *>(&addr), sizeof(addr)) == 0;
    close(fd);
    if (ok) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

std::string read_line(int fd) {
  std::string line;
  auto deadline = clock::now() + std::chrono::seconds(20);
  while (clock::now() < deadline) {
    pollfd p = {fd, POLLIN, 0};
    // Short waits let the loop recheck its deadline.
    if (poll(&p, 1, 100) <= 0) continue;
    char c;
    ssize_t n = read(fd, &c, 1);
    if (n <= 0) return "";
    if (c == '\n') return line;
    line += c;
  }
  return "";
}

pid_t start_ubusd() {
  pid_t pid = spawn({ubusd_bin});
  if (pid > 0 && !wait_for_socket(DEFAULT_SOCKET)) {
    stop(pid);
    return -1;
  }
  return pid;
}

pid_t start_test_server() {
  int out;
  pid_t pid = spawn({test_server_bin}, &out);
  if (pid < 0) return -1;
  std::string line = read_line(out);
  close(out);
  if (line != "ready") {
    stop(pid);
    return -1;
  }
  return pid;
}

}  // namespace harness
