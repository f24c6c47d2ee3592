// Runs a function with fd 1 redirected into a pipe and returns what it wrote.
#pragma once

#include <stdio.h>
#include <unistd.h>

#include <string>
#include <thread>
#include <utility>

template <typename F>
std::string capture_stdout(F &&fn) {
  fflush(stdout);
  int fds[2];
  if (pipe(fds) != 0) return "<pipe failed>";
  int saved = dup(1);
  dup2(fds[1], 1);
  close(fds[1]);
  std::string out;
  // Drained while fn runs, so long output cannot fill the pipe and block it.
  std::thread reader([&out, fd = fds[0]] {
    char buf[4096];
    ssize_t n;
    while ((n = read(fd, buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
  });
  std::forward<F>(fn)();
  fflush(stdout);
  dup2(saved, 1);  // closes the pipe's last write end: the reader sees the end
  close(saved);
  reader.join();
  close(fds[0]);
  return out;
}
