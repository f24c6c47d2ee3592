// A loader's standard error caught in a scratch file while it runs, so that
// a harness can check what it printed; the fuzzer's own error output stays
// where it was. One scratch file for the whole run, emptied at each capture.
#pragma once

#include <stdio.h>
#include <stdlib.h>
#include <sys/types.h>
#include <unistd.h>

#include <string>

namespace fuzz_stderr {

inline int scratch_fd = -1;
inline int saved_fd = -1;

// Opens the scratch file (unlinked at once) in DIR; aborts when it cannot.
inline void open_scratch(const char *dir, const char *name) {
  std::string path = std::string(dir) + "/" + name + ".XXXXXX";
  scratch_fd = mkstemp(path.data());
  if (scratch_fd < 0) abort();
  unlink(path.c_str());
}

inline void capture() {
  fflush(stderr);
  if (ftruncate(scratch_fd, 0) != 0 || lseek(scratch_fd, 0, SEEK_SET) != 0) abort();
  saved_fd = dup(STDERR_FILENO);
  if (saved_fd < 0 || dup2(scratch_fd, STDERR_FILENO) < 0) abort();
}

// What was printed since capture(); standard error is the fuzzer's again.
inline std::string release() {
  fflush(stderr);
  dup2(saved_fd, STDERR_FILENO);
  close(saved_fd);
  std::string out;
  char chunk[4096];
  ssize_t n;
  off_t at = 0;
  while ((n = pread(scratch_fd, chunk, sizeof chunk, at)) > 0) {
    out.append(chunk, static_cast<size_t>(n));
    at += n;
  }
  return out;
}

}  // namespace fuzz_stderr
