// The option parser over any argument list, with the daemon's own table and
// with a table that has every kind of row.
//
// Input: one mode byte, then the arguments separated by NUL bytes (the only
// byte an argv entry cannot hold). Mode bit 0 picks the table (0: wrenlink's
// command line, 1: the full table), bit 1 sets STOP_AT_NON_OPTION for the
// full table, bit 2 passes an argc one larger than the list, so that the
// parser meets the terminating null before argv[argc].
//
// The parser ends the process on a bad command line and after the help
// screen. This binary is linked with -Wl,--wrap=exit: while a parse runs,
// exit() jumps back here with its status instead (the parser allocates
// nothing and holds no locks, so leaving it by longjmp loses nothing); at
// any other time __wrap_exit is the real exit, so libFuzzer and the
// sanitizers are not affected. A fork per input would cost a hundred times
// more and hide leaks.
#include <setjmp.h>
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "command_line.h"
#include "options.h"

extern "C" [[noreturn]] void __real_exit(int status);

namespace {

jmp_buf exit_jump;
volatile bool exit_armed = false;
volatile int exit_status = 0;
FILE *devnull = nullptr;

}  // namespace

extern "C" [[noreturn]] void __wrap_exit(int status) {
  if (exit_armed) {
    exit_armed = false;
    exit_status = status;
    longjmp(exit_jump, 1);
  }
  __real_exit(status);
}

namespace {

constexpr size_t kMaxArgs = 64;

void check(bool ok, const char *what) {
  if (!ok) {
    fprintf(stderr, "fuzz_options: %s\n", what);
    abort();
  }
}

struct arguments {
  const char **argv = nullptr;  // argv[0] "prog", then the inputs, then nulls
  char *buffers[kMaxArgs + 1] = {};
  size_t lengths[kMaxArgs + 1] = {};
  int count = 0;  // entries before the first null
};

// Index of the argument buffer that p points into (its NUL included), or -1.
int owner_of(const arguments &args, const char *p) {
  for (int i = 0; i < args.count; i++)
    if (p >= args.buffers[i] && p <= args.buffers[i] + args.lengths[i]) return i;
  return -1;
}

void split(arguments *args, const uint8_t *data, size_t size) {
  args->argv = static_cast<const char **>(calloc(kMaxArgs + 3, sizeof(char *)));
  auto add = [&](const uint8_t *p, size_t n) {
    char *copy = static_cast<char *>(malloc(n + 1));  // exact size: overreads are caught
    memcpy(copy, p, n);
    copy[n] = '\0';
    args->buffers[args->count] = copy;
    args->lengths[args->count] = n;
    args->argv[args->count] = copy;
    args->count++;
  };
  static const uint8_t prog[] = "prog";
  add(prog, 4);
  size_t start = 0;
  while (args->count < static_cast<int>(kMaxArgs) + 1) {
    const void *nul = memchr(data + start, '\0', size - start);
    size_t end = nul ? static_cast<size_t>(static_cast<const uint8_t *>(nul) - data) : size;
    add(data + start, end - start);
    if (!nul) break;
    start = end + 1;
  }
}

void release(arguments *args) {
  for (int i = 0; i < args->count; i++) free(args->buffers[i]);
  free(args->argv);
}

// Runs fn(ctx) with exit() turned into a return; false and the status when
// it exited.
bool without_exit(void (*fn)(void *), void *ctx, int *status) {
  FILE *saved_stderr = stderr;
  stderr = devnull;  // the parser's complaints; sanitizer reports use fd 2 directly
  bool returned;
  if (setjmp(exit_jump) == 0) {
    exit_armed = true;
    fn(ctx);
    exit_armed = false;
    returned = true;
  } else {
    *status = exit_status;
    returned = false;
  }
  stderr = saved_stderr;
  return returned;
}

// wrenlink's own command line.
struct daemon_run {
  arguments *args;
  int argc;
};

void run_daemon(void *ctx) {
  auto *run = static_cast<daemon_run *>(ctx);
  parse_command_line(run->argc, const_cast<char **>(run->args->argv));
}

// Every kind of row, names of every shape, actions that pass and reject.
struct full_values {
  int32_t count;
  int32_t quiet;
  uint32_t bits;
  int32_t number;
  float real;
  const char *text;
  int32_t action_hits;
};
full_values values;

int32_t count_hit(option_parser *, const option_spec *) {
  values.action_hits++;
  return 0;
}

int32_t reject(option_parser *, const option_spec *) {
  values.action_hits++;
  return OPT_ACTION_UNKNOWN;
}

const option_spec kFullTable[] = {
    {OPT_GROUP, 0, nullptr, nullptr, "Basic options", nullptr, 0, 0},
    {OPT_SWITCH, 'h', "help", nullptr, "show help", option_help_cb, 0, OPT_NONEG},
    {OPT_SWITCH, 'v', "verbose", &values.count, "be chatty", nullptr, 0, 0},
    {OPT_SWITCH, 'q', "quiet", &values.quiet, "be quiet", nullptr, 0, OPT_NONEG},
    {OPT_BITS, 'b', "bit", &values.bits, "set bit 2", nullptr, 4, 0},
    {OPT_INT, 'n', "num", &values.number, "a number", nullptr, 0, 0},
    {OPT_INT, 0, "number", &values.number, "a longer name sharing a prefix", nullptr, 0, 0},
    {OPT_FLOAT, 'f', "real", &values.real, "a real", nullptr, 0, 0},
    {OPT_STRING, 's', "str", &values.text, "a text", nullptr, 0, 0},
    {OPT_GROUP, 0, nullptr, nullptr, nullptr, nullptr, 0, 0},
    {OPT_SWITCH, 0, "long-only", &values.count, nullptr, nullptr, 0, 0},
    {OPT_SWITCH, 'o', nullptr, &values.count, "short name only", nullptr, 0, 0},
    {OPT_SWITCH, 'a', "act", nullptr, "run an action", count_hit, 0, 0},
    {OPT_SWITCH, 'u', "unk", nullptr, "always unknown", reject, 0, 0},
    {OPT_STRING, 'r', "rej", &values.text, "take a text, then reject", reject, 0, 0},
    {OPT_END, 0, nullptr, nullptr, nullptr, nullptr, 0, 0},
};
const char *const kUsages[] = {"prog [options]", "prog [options] <file>", nullptr};

struct full_run {
  arguments *args;
  int argc;
  uint32_t flags;
  int32_t result;
};

void run_full(void *ctx) {
  auto *run = static_cast<full_run *>(ctx);
  option_parser parser;
  option_parser_init(&parser, kFullTable, kUsages, run->flags);
  option_parser_describe(&parser, "Test table.", "End.");
  run->result = option_parser_parse(&parser, run->argc, run->args->argv);
}

// What a parse that returned must have left: leftovers are the original
// arguments in their original order, followed by a null; stored texts
// point into the arguments.
void check_leftovers(const arguments &args, int32_t result) {
  check(result >= 0 && result < args.count, "leftover count out of range");
  check(args.argv[result] == nullptr, "leftovers not followed by null");
  int last = 0;
  for (int32_t i = 0; i < result; i++) {
    int at = owner_of(args, args.argv[i]);
    check(at > last && args.argv[i] == args.buffers[at], "leftover is no argument or out of order");
    last = at;
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  devnull = fopen("/dev/null", "w");
  // Help screens and "path:" lines; nobody reads them here.
  if (!devnull || !freopen("/dev/null", "w", stdout)) abort();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size < 1) return 0;
  const uint8_t mode = data[0];
  arguments args;
  split(&args, data + 1, size - 1);
  // argc may count the terminating null as an entry: the parser must stop there.
  const int argc = args.count + ((mode & 4) ? 1 : 0);

  int status = -1;
  if ((mode & 1) == 0) {
    config_path = nullptr;
    daemon_run run{&args, argc};
    if (without_exit(run_daemon, &run, &status))
      check(config_path == nullptr || owner_of(args, config_path) > 0, "path points outside argv");
    else
      check(status == 0 || status == 1, "unexpected exit status");
    config_path = nullptr;
  } else {
    values = {};
    full_run run{&args, argc, (mode & 2) ? STOP_AT_NON_OPTION : 0u, -1};
    if (without_exit(run_full, &run, &status)) {
      check_leftovers(args, run.result);
      check(values.text == nullptr || owner_of(args, values.text) > 0, "text points outside argv");
      check(values.count >= 0 && values.quiet >= 0, "negative count");
      check((values.bits & ~4u) == 0, "bits outside the mask");
    } else {
      check(status == 0 || status == 1, "unexpected exit status");
    }
  }
  release(&args);
  return 0;
}
