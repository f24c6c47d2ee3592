// Table-driven command-line option parser: one pass over argv, values stored
// straight into the caller's variables, the help screen generated from the
// same table. It allocates nothing and copies no text; a bad command line
// ends the process.
#pragma once

#include <stdint.h>

// Row kinds (option_spec::kind).
enum : int32_t {
  OPT_END = 0,     // ends the table
  OPT_GROUP = 1,   // heading of the help screen, no names
  OPT_SWITCH = 2,  // counting switch, target int32_t
  OPT_BITS = 3,    // bit-mask switch, target 32-bit integer, mask in data
  OPT_INT = 4,     // integer value, target int32_t
  OPT_FLOAT = 5,   // real value, target float
  OPT_STRING = 6,  // text value, target const char * (points into argv)
};

// option_spec::flags
enum : uint32_t {
  OPT_NONEG = 1,  // no "no-" form
};

// option_parser::flags
enum : uint32_t {
  STOP_AT_NON_OPTION = 1,  // the first non-option ends the walk
};

// match_flags of option_apply / option_error
enum : uint32_t {
  OPT_MATCH_NEGATED = 1,  // matched by the "no-" form
  OPT_MATCH_LONG = 2,     // matched by the long name
};

// An action returning this makes the current argument an unknown option.
constexpr int32_t OPT_ACTION_UNKNOWN = -2;

struct option_parser;
struct option_spec;

typedef int32_t (*option_action)(option_parser *parser, const option_spec *row);

// One row of an option table; the table ends with an OPT_END row.
struct option_spec {
  int32_t kind;           // OPT_*
  char short_name;        // 0: no short form
  const char *long_name;  // without "--"; null: no long form
  void *target;           // caller's variable; null: store nothing, take no value
  const char *help_text;  // help screen text (the heading for OPT_GROUP)
  option_action action;   // run after storing; may be null
  uint32_t data;          // OPT_BITS mask; passed to actions through the row
  uint32_t flags;         // OPT_NONEG
};

// All the parser's state; owned by the caller, serves one parse.
struct option_parser {
  const option_spec *options;  // first row of the table
  const char *const *usages;   // usage lines ended by null; null: none
  uint32_t flags;              // STOP_AT_NON_OPTION
  const char *description;     // printed under the usage lines; may be null
  const char *epilog;          // printed after the rows; may be null
  int32_t remaining;           // arguments not yet consumed, current included
  const char **current;        // argument being examined
  const char **arg_list;       // argv; leftovers are written back from slot 0
  int32_t kept;                // non-options written back so far
  const char *pending_value;   // text after "=", or the unread rest of a cluster
};

void option_parser_init(option_parser *parser, const option_spec *options, const char *const *usages, uint32_t flags);
void option_parser_describe(option_parser *parser, const char *description, const char *epilog);

// Parses argv (argv[0] the program name, argv[argc] null) and returns the
// number of leftover arguments, which are moved to argv[0..result) and
// followed by a null. Returns only for a good command line: any error (and
// the help action) ends the process with exit().
// With argc below 1 (or argv null) nothing is read or written and the
// result is 0; a null entry before argv[argc] is taken as the list's end.
// A value given with "=" to a row that takes none is ignored.
int32_t option_parser_parse(option_parser *parser, int argc, const char **argv);

// Prints the help screen on stdout. A usage list whose first entry is null
// prints as no list ("Usage:"); a row without help text gets just its names.
void option_parser_usage(const option_parser *parser);

// Action of a help row: prints the help screen and exits with status 0.
int32_t option_help_cb(option_parser *parser, const option_spec *row);

// Stores the matched row's value and runs its action; returns the action's
// result, 0 without one. Ends the process on a missing or bad value.
int32_t option_apply(option_parser *parser, const option_spec *row, uint32_t match_flags);

// Prints "error: option `...` <reason>" on stderr and exits with status 1.
[[noreturn]] void option_error(const option_spec *row, const char *reason, uint32_t match_flags);
