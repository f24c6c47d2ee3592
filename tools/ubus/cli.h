// Shared state and commands of the bus command-line client.
#pragma once

#include <libubus.h>

#include <cstdint>

struct cli_options {
  bool simple = false;         // -S: compact output, raw status as exit code, no texts
  bool verbose = false;        // -v: method signatures in list
  int timeout_s = 30;          // -t: seconds to wait for a call, 0 = forever
  bool timeout_given = false;  // -t was on the command line (listen and subscribe run forever without)
  uint32_t monitor_types = 0;  // -m: bit per message type to show, 0 = all
  char monitor_dir = 0;        // -M: 'r' received by the bus only, 't' sent by it only
};

extern cli_options cli;

// Each returns 0, a positive bus status, or a negative exit code
// (-2: print the usage text).
int cli_list(ubus_context *ctx, int argc, char **argv);
int cli_call(ubus_context *ctx, int argc, char **argv);
int cli_listen(ubus_context *ctx, int argc, char **argv);
int cli_send(ubus_context *ctx, int argc, char **argv);
int cli_subscribe(ubus_context *ctx, int argc, char **argv);
int cli_wait_for(ubus_context *ctx, int argc, char **argv);
int cli_monitor(ubus_context *ctx, int argc, char **argv);

// Reports a failed command. When stderr is not a terminal the full command
// and the reason go on one line, and the status comes back negated, so that
// scripts see 256 - N as the exit code.
int cli_error(const char *cmd, int argc, char **argv, int status);

// Message type number by its monitor name ("invoke"), or -1.
int cli_msg_type(const char *name);
// The monitor name of a message type, or nullptr for a number without one.
const char *cli_msg_type_name(uint32_t type);

// listen and subscribe: `{ "<name>": <compact json> }` on its own line,
// flushed at once. The name is printed as it came, unescaped.
void cli_print_event(const char *name, blob_attr *msg);

// Runs the loop until a signal, or for -t seconds when -t N (N > 0) was
// given; then 0.
int cli_run_until_stopped(ubus_context *ctx);
