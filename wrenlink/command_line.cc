/*
 * Turns argv into config_path through an option table; the daemon runs this first, because its
 * settings are loaded from that path.
 */
#include "command_line.h"

#include <stdio.h>

#include "log_text.h"
#include "options.h"

const char *config_path = nullptr;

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
  // Leftover non-options are accepted and ignored.
  option_parser_parse(&parser, argc, const_cast<const char **>(argv));
  // Without -p the pointer keeps its initial null, which apply_settings in daemon.cc takes as SMS
  // control open to every sender, so nothing is echoed here.
  if (config_path != nullptr) {
    fputs("path: ", stdout);
    log_put_str(config_path);
    putchar('\n');
  }
}
