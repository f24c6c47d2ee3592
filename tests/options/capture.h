// Runs a function with a standard stream (fd 1 or 2) redirected into a pipe
// and returns what it wrote.
#pragma once

#include <stdio.h>
#include <unistd.h>

#include <string>
#include <thread>
#include <utility>

template <typename F>
std::string capture_fd(int fd, F &&fn) {
  FILE *stream = fd == 1 ? stdout : stderr;
  fflush(stream);
  int fds[2];
  if (pipe(fds) != 0) return "<pipe failed>";
  int saved = dup(fd);
  dup2(fds[1], fd);
  close(fds[1]);
  std::string out;
  // Drained while fn runs, so long output cannot fill the pipe and block it.
  std::thread reader([&out, in = fds[0]] {
    char buf[4096];
    ssize_t n;
    while ((n = read(in, buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
  });
  std::forward<F>(fn)();
  fflush(stream);
  dup2(saved, fd);  // closes the pipe's last write end: the reader sees the end
  close(saved);
  reader.join();
  close(fds[0]);
  return out;
}

template <typename F>
std::string capture_stdout(F &&fn) {
  return capture_fd(1, std::forward<F>(fn));
}

template <typename F>
std::string capture_stderr(F &&fn) {
  return capture_fd(2, std::forward<F>(fn));
}
