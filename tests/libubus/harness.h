// Starting the real bus daemon, the test server and the command-line client
// for end-to-end tests (which run inside tests/support/in_namespace.sh, so
// the default socket path is private to the test).
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

#include "subprocess.h"

namespace harness {

// Paths of the binaries under test, fixed at build time.
inline const std::string ubusd_bin = test_support::built(UBUSD_BIN);
inline const std::string ubus_cli_bin = test_support::built(UBUS_CLI_BIN);
inline const std::string test_server_bin = test_support::built(TEST_SERVER_BIN);

struct result {
  int rc = -1;  // exit status, or 128 + signal
  std::string out;
  std::string err;
  double seconds = 0;
};

struct run_options {
  bool stderr_tty = false;  // stderr on a pseudo terminal instead of a pipe
  bool as_nobody = false;   // run through setpriv as uid/gid 65534
};

// A copy of the binary at `path` that uid nobody can run wherever the build
// tree lives (under /run, which is private to the test's namespace).
std::string copy_for_nobody(const std::string &path);

// Runs argv to completion (killed after 60 s) and collects its output.
result run(const std::vector<std::string> &argv, run_options opts = {});

// Starts argv in the background; stdout goes to *out_fd if given, else /dev/null.
pid_t spawn(const std::vector<std::string> &argv, int *out_fd = nullptr);

// SIGTERM (then SIGKILL after 10 s) and reap.
void stop(pid_t pid);

// Waits until a client can connect to the socket; false after 20 s.
bool wait_for_socket(const std::string &path);

// Reads one line from fd, waiting at most 20 s; "" on EOF or time-out.
std::string read_line(int fd);

// Starts the bus daemon on the default socket and waits for it.
pid_t start_ubusd();

// Starts the test server and waits for its "ready"; -1 on failure.
pid_t start_test_server();

}  // namespace harness
