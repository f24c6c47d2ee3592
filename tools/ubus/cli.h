// Shared state and commands of the bus command-line client.
#pragma once

#include <libubus.h>

struct cli_options {
  bool simple = false;   // -S: compact output, raw status as exit code, no texts
  bool verbose = false;  // -v: method signatures in list
  int timeout_s = 30;    // -t: seconds to wait for a call, 0 = forever
};

extern cli_options cli;

// Each returns 0, a positive bus status, or a negative exit code
// (-2: print the usage text).
int cli_list(ubus_context* ctx, int argc, char** argv);
int cli_call(ubus_context* ctx, int argc, char** argv);

// Reports a failed command. When stderr is not a terminal the full command
// and the reason go on one line, and the status comes back negated, so that
// scripts see 256 - N as the exit code.
int cli_error(const char* cmd, int argc, char** argv, int status);
