// ubus: command-line client of the bus (objects, calls, events, subscriptions, monitor).
#include <signal.h>
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "cli.h"

// Filled by the option loop in main before the connect; the commands read it from then on.
cli_options cli;

namespace {

// The same value the commands return for a wrong argument count.
constexpr int USAGE = -2;

// Returns 1 so that option errors can return it directly as the exit code.
int usage(const char *prog) {
  fprintf(stderr,
          "Usage: %s [<options>] <command> [arguments...]\n"
          "Options:\n"
          " -s <socket>:\t\tConnect to this bus socket\n"
          " -t <seconds>:\t\tWait this long for the connect and a call to finish (0: forever, default 30)\n"
          " -S:\t\t\tScript output: compact, no error texts, status as exit code\n"
          " -v:\t\t\tVerbose list (method signatures)\n"
          " -m <type>:\t\tMonitor only this message type (repeatable)\n"
          " -M <r|t>:\t\tMonitor only messages received (r) or sent (t) by the bus\n"
          "\n"
          "Commands:\n"
          " - list [<path>]\t\t\tList objects, all or those matching <path> (may end in *)\n"
          " - call <path> <method> [<message>]\tCall a method, arguments as a JSON object\n"
          " - listen [<pattern>...]\t\tPrint events whose names match (default: all)\n"
          " - send <type> [<message>]\t\tSend an event\n"
          " - subscribe <path> [<path>...]\tPrint the notifications of objects\n"
          " - wait_for <object> [<object>...]\tWait until all objects are on the bus\n"
          " - monitor\t\t\t\tPrint the bus traffic\n"
          "\n",
          prog);
  return 1;
}

// The handler gets only the arguments after the command name.
struct command {
  const char *name;
  int (*run)(ubus_context *ctx, int argc, char **argv);
};

constexpr command commands[] = {
    {"list", cli_list},           {"call", cli_call},         {"listen", cli_listen},   {"send", cli_send},
    {"subscribe", cli_subscribe}, {"wait_for", cli_wait_for}, {"monitor", cli_monitor},
};

// Message type names as monitor prints them, by type number.
constexpr const char *msg_type_names[] = {
    "hello",      "status",        "data",      "ping",        "lookup", "invoke",
    "add_object", "remove_object", "subscribe", "unsubscribe", "notify",
};

}  // namespace

// A positive return leaves the message to main. After the full line is printed here, the negated
// status keeps main from adding its own: 7 comes back as -7, which the shell sees as 249.
int cli_error(const char *cmd, int argc, char **argv, int status) {
  if (cli.simple || isatty(fileno(stderr))) return status;
  fprintf(stderr, "Command failed: ubus %s ", cmd);
  for (int i = 0; i < argc; i++) fprintf(stderr, "%s ", argv[i]);
  fprintf(stderr, "(%s)\n", ubus_strerror(status));
  return -status;
}

// The table index is the type number, so "invoke" gives 5. The order of the names must therefore
// follow the protocol's numbering.
int cli_msg_type(const char *name) {
  for (size_t i = 0; i < sizeof(msg_type_names) / sizeof(msg_type_names[0]); i++)
    if (strcmp(msg_type_names[i], name) == 0) return (int)i;
  return -1;
}

const char *cli_msg_type_name(uint32_t type) {
  // The type is unsigned, so one comparison bounds it: 10 is "notify", 11 gives nullptr.
  return type < sizeof(msg_type_names) / sizeof(msg_type_names[0]) ? msg_type_names[type] : nullptr;
}

// SIGALRM during the connect: the library's wait ends as for SIGINT.
void connect_deadline(int) { uloop_end(); }

// ubus_connect, given up after timeout_s seconds (0: the library's own
// deadline alone): the alarm interrupts the wait, as SIGINT would.
ubus_context *connect_within(const char *socket, int timeout_s) {
  // Zeroed flags mean no SA_RESTART, so the alarm makes a blocking wait return instead of resuming
  // it.
  struct sigaction on_alarm {
  }, before{};
  on_alarm.sa_handler = connect_deadline;
  sigemptyset(&on_alarm.sa_mask);
  // The handler must be in place before the alarm is set, as the default action of SIGALRM ends
  // the process.
  bool armed = timeout_s > 0 && sigaction(SIGALRM, &on_alarm, &before) == 0;
  if (armed) alarm(static_cast<unsigned>(timeout_s));
  ubus_context *ctx = ubus_connect(socket);
  if (armed) {
    // Cancelled before the old handler returns, otherwise a late alarm would meet the default
    // action.
    alarm(0);
    sigaction(SIGALRM, &before, nullptr);
  }
  return ctx;
}

int main(int argc, char **argv) {
  const char *prog = "ubus";
  const char *socket = nullptr;
  int ch;

  while ((ch = getopt(argc, argv, "vs:t:Sm:M:")) != -1) {
    switch (ch) {
      case 's':
        socket = optarg;
        break;
      case 't': {
        long t = strtol(optarg, nullptr, 10);
        // Callers multiply by 1000 in int, so the value is capped at 2147483 seconds; 5000000
        // becomes that. Negative values become 0, which means no limit.
        cli.timeout_s = t < 0 ? 0 : t > INT_MAX / 1000 ? INT_MAX / 1000 : (int)t;
        // Tells an explicit -t 30 from the default 30, which listen and subscribe do not apply.
        cli.timeout_given = true;
        break;
      }
      case 'm': {
        int type = cli_msg_type(optarg);
        if (type < 0) return usage(prog);
        // Repeated options add up: invoke (5) and notify (10) give 0x420.
        cli.monitor_types |= 1u << type;
        break;
      }
      case 'M':
        // Comparing the whole string rejects "rt", so the first character alone can be stored.
        if (strcmp(optarg, "r") != 0 && strcmp(optarg, "t") != 0) return usage(prog);
        cli.monitor_dir = optarg[0];
        break;
      case 'S':
        cli.simple = true;
        break;
      case 'v':
        cli.verbose = true;
        break;
      default:
        return usage(prog);
    }
  }

  // From here argv[0] is the command name.
  argc -= optind;
  argv += optind;
  if (argc < 1) return usage(prog);

  ubus_context *ctx = connect_within(socket, cli.timeout_s);
  if (!ctx) {
    if (!cli.simple) fprintf(stderr, "Failed to connect to ubus\n");
    return -1;
  }

  // Stands when no command name matches, so an unknown command also prints the usage text.
  int ret = USAGE;
  for (const command &c : commands) {
    if (strcmp(c.name, argv[0]) == 0) {
      // For "call gpio status" the handler sees argc 2 and argv[0] "gpio".
      ret = c.run(ctx, argc - 1, argv + 1);
      break;
    }
  }

  // With -S a positive status gets no text but still becomes the exit code. The usage text is
  // printed regardless of -S.
  if (ret > 0 && !cli.simple)
    fprintf(stderr, "Command failed: %s\n", ubus_strerror(ret));
  else if (ret == USAGE)
    usage(prog);

  ubus_free(ctx);
  return ret;
}
