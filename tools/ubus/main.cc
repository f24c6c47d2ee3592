// ubus: command-line client of the bus (list objects, call methods).
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "cli.h"

cli_options cli;

namespace {

constexpr int USAGE = -2;

int usage(const char* prog) {
  fprintf(stderr,
          "Usage: %s [<options>] <command> [arguments...]\n"
          "Options:\n"
          " -s <socket>:\t\tConnect to this bus socket\n"
          " -t <seconds>:\t\tWait this long for a call to finish (0: forever, default 30)\n"
          " -S:\t\t\tScript output: compact, no error texts, status as exit code\n"
          " -v:\t\t\tVerbose list (method signatures)\n"
          "\n"
          "Commands:\n"
          " - list [<path>]\t\t\tList objects, all or those matching <path> (may end in *)\n"
          " - call <path> <method> [<message>]\tCall a method, arguments as a JSON object\n"
          "\n",
          prog);
  return 1;
}

struct command {
  const char* name;
  int (*run)(ubus_context* ctx, int argc, char** argv);
};

constexpr command commands[] = {
    {"list", cli_list},
    {"call", cli_call},
};

}  // namespace

int cli_error(const char* cmd, int argc, char** argv, int status) {
  if (cli.simple || isatty(fileno(stderr))) return status;
  fprintf(stderr, "Command failed: ubus %s ", cmd);
  for (int i = 0; i < argc; i++) fprintf(stderr, "%s ", argv[i]);
  fprintf(stderr, "(%s)\n", ubus_strerror(status));
  return -status;
}

int main(int argc, char** argv) {
  const char* prog = "ubus";
  const char* socket = nullptr;
  int ch;

  while ((ch = getopt(argc, argv, "vs:t:S")) != -1) {
    switch (ch) {
      case 's':
        socket = optarg;
        break;
      case 't': {
        long t = strtol(optarg, nullptr, 10);
        cli.timeout_s = t < 0 ? 0 : t > INT_MAX / 1000 ? INT_MAX / 1000 : (int)t;
        break;
      }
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

  argc -= optind;
  argv += optind;
  if (argc < 1) return usage(prog);

  ubus_context* ctx = ubus_connect(socket);
  if (!ctx) {
    if (!cli.simple) fprintf(stderr, "Failed to connect to ubus\n");
    return -1;
  }

  int ret = USAGE;
  for (const command& c : commands) {
    if (strcmp(c.name, argv[0]) == 0) {
      ret = c.run(ctx, argc - 1, argv + 1);
      break;
    }
  }

  if (ret > 0 && !cli.simple)
    fprintf(stderr, "Command failed: %s\n", ubus_strerror(ret));
  else if (ret == USAGE)
    usage(prog);

  ubus_free(ctx);
  return ret;
}
