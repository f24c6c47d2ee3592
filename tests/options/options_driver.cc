// Parses its arguments with a test table and prints what was stored, so that
// the parser's exit paths can be watched from outside the process.
//   options_driver <full|stop|bad> [arguments...]
// The table name stands in slot 0 as the program name.
#include <stdio.h>
#include <string.h>

#include "test_table.h"

int main(int argc, char **argv) {
  if (argc < 2) {
    fputs("usage: options_driver <full|stop|bad> [arguments...]\n", stderr);
    return 2;
  }
  test_values v;
  auto full = full_table(v);
  auto bad = bad_kind_table(v);
  const option_spec *table = full.data();
  uint32_t flags = 0;
  if (strcmp(argv[1], "stop") == 0)
    flags = STOP_AT_NON_OPTION;
  else if (strcmp(argv[1], "bad") == 0)
    table = bad.data();

  option_parser parser;
  option_parser_init(&parser, table, test_usages, flags);
  option_parser_describe(&parser, "Test table.", "End.");
  const char **list = const_cast<const char **>(argv + 1);
  int32_t left = option_parser_parse(&parser, argc - 1, list);

  printf("count=%d quiet=%d bits=%u number=%d real=%g text=%s hits=%d result=%d rest=", v.count, v.quiet, v.bits,
         v.number, static_cast<double>(v.real), v.text != nullptr ? v.text : "<null>", action_hits, left);
  for (int32_t i = 0; i < left; ++i) printf("[%s]", list[i]);
  puts(list[left] == nullptr ? "" : " <no null end>");
  return 0;
}
