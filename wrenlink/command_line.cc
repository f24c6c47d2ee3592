#include "command_line.h"

#include <stdio.h>
#include <string.h>

#include "log_escape.h"
#include "log_text.h"
#include "options.h"

const char *config_path = nullptr;

namespace {
// An argument is shown up to this many bytes, escaped.
constexpr size_t SHOWN_ARG_MAX = 256;
}  // namespace

void parse_command_line(int argc, char **argv) {
  const option_spec table[] = {
      {OPT_SWITCH, 'h', "help", nullptr, "show this help message and exit", option_help_cb, 0, OPT_NONEG},
      {OPT_STRING, 'p', "path", &config_path, "Path to configuration file", nullptr, 0, 0},
      {OPT_END, 0, nullptr, nullptr, nullptr, nullptr, 0, 0},
  };
  const char *const usages[] = {"wrenlink [options]", nullptr};
  option_parser parser;
  option_parser_init(&parser, table, usages, 0);
  option_parser_describe(&parser, "\nVesk WRENLINK.", "");
  // Leftover non-options are accepted and ignored, each with a line on
  // standard error: "wrenlink FILE" with -p forgotten would otherwise run
  // without the settings it names, open to every sender, in silence.
  int32_t left = option_parser_parse(&parser, argc, const_cast<const char **>(argv));
  if (config_path != nullptr) {
    fputs("path: ", stdout);
    log_put_str(config_path);
    putchar('\n');
  }
  if (left > 0) fflush(stdout);  // the path line first, where both streams meet
  for (int32_t i = 0; i < left; i++) {
    const char *arg = argv[i];
    char shown[LOG_ESCAPE_MAX(SHOWN_ARG_MAX)];
    size_t len = strlen(arg);
    log_escape(arg, len < SHOWN_ARG_MAX ? len : SHOWN_ARG_MAX, shown, sizeof shown);
    fprintf(stderr, "wrenlink: argument '%s%s' ignored; give the settings file with -p\n", shown,
            len > SHOWN_ARG_MAX ? "..." : "");
  }
}
