// Capture of what code under test writes to standard output or standard
// error, as the descriptor receives it.
#pragma once

#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include <stdexcept>
#include <string>

namespace test_support {

// Sends one descriptor (1 or 2) into a pipe. Only what has really been written
// to the descriptor shows up in text(): output still held in a stdio buffer
// does not, so a missing flush is seen.
class fd_capture {
 public:
  explicit fd_capture(int fd) : fd_(fd) {
    fflush(fd == 1 ? stdout : stderr);
    if (pipe2(pipe_, O_NONBLOCK | O_CLOEXEC) != 0) throw std::runtime_error("pipe2");
    saved_ = dup(fd);
    dup2(pipe_[1], fd);
    if (fd == 1) setvbuf(stdout, nullptr, _IOFBF, BUFSIZ);  // as under a supervisor's pipe
  }

  ~fd_capture() {
    fflush(fd_ == 1 ? stdout : stderr);
    dup2(saved_, fd_);
    close(saved_);
    close(pipe_[0]);
    close(pipe_[1]);
    if (fd_ == 1) setvbuf(stdout, nullptr, _IOLBF, BUFSIZ);
  }

  // Everything written so far.
  const std::string &text() {
    char buf[4096];
    ssize_t n;
    while ((n = read(pipe_[0], buf, sizeof(buf))) > 0) text_.append(buf, static_cast<size_t>(n));
    return text_;
  }

 private:
  int fd_;
  int saved_ = -1;
  int pipe_[2] = {-1, -1};
  std::string text_;
};

// perror's line for `what` with errno `err`.
inline std::string perror_line(const std::string &what, int err) { return what + ": " + strerror(err) + "\n"; }

}  // namespace test_support
