// Option tables shared by the parser's unit tests and its exit-path driver.
#pragma once

#include <stdint.h>

#include <array>

#include "options.h"

// Every variable a table row can write into.
struct test_values {
  int32_t count = 0;           // -v --verbose, --long-only, -o
  int32_t quiet = 0;           // -q --quiet (no "no-" form)
  uint32_t bits = 0;           // -b --bit, mask 4
  int32_t number = 0;          // -n --num
  float real = 0;              // -f --real
  const char *text = nullptr;  // -s --str, -r --rej
};

// Runs of actions that count themselves.
inline int32_t action_hits = 0;

inline int32_t count_hit(option_parser *, const option_spec *) {
  ++action_hits;
  return 0;
}

inline int32_t reject(option_parser *, const option_spec *) {
  ++action_hits;
  return OPT_ACTION_UNKNOWN;
}

// All kinds, names of every shape, actions that pass and that reject.
inline std::array<option_spec, 15> full_table(test_values &v) {
  return {{
      {OPT_GROUP, 0, nullptr, nullptr, "Basic options", nullptr, 0, 0},
      {OPT_SWITCH, 'h', "help", nullptr, "show help", option_help_cb, 0, OPT_NONEG},
      {OPT_SWITCH, 'v', "verbose", &v.count, "be chatty", nullptr, 0, 0},
      {OPT_SWITCH, 'q', "quiet", &v.quiet, "be quiet", nullptr, 0, OPT_NONEG},
      {OPT_BITS, 'b', "bit", &v.bits, "set bit 2", nullptr, 4, 0},
      {OPT_INT, 'n', "num", &v.number, "a number", nullptr, 0, 0},
      {OPT_FLOAT, 'f', "real", &v.real, "a real", nullptr, 0, 0},
      {OPT_STRING, 's', "str", &v.text, "a text", nullptr, 0, 0},
      {OPT_GROUP, 0, nullptr, nullptr, "More options", nullptr, 0, 0},
      {OPT_SWITCH, 0, "long-only", &v.count, "long name only", nullptr, 0, 0},
      {OPT_SWITCH, 'o', nullptr, &v.count, "short name only", nullptr, 0, 0},
      {OPT_SWITCH, 'a', "act", nullptr, "run an action", count_hit, 0, 0},
      {OPT_SWITCH, 'u', "unk", nullptr, "always unknown", reject, 0, 0},
      {OPT_STRING, 'r', "rej", &v.text, "take a text, then reject", reject, 0, 0},
      {OPT_END, 0, nullptr, nullptr, nullptr, nullptr, 0, 0},
  }};
}

// A row of a kind the parser does not know, between two good ones.
inline std::array<option_spec, 4> bad_kind_table(test_values &v) {
  return {{
      {OPT_SWITCH, 'v', "verbose", &v.count, "be chatty", nullptr, 0, 0},
      {9, 'k', "kind", &v.count, "of kind 9", count_hit, 0, 0},
      {OPT_STRING, 's', "str", &v.text, "a text", nullptr, 0, 0},
      {OPT_END, 0, nullptr, nullptr, nullptr, nullptr, 0, 0},
  }};
}

inline const char *const test_usages[] = {"prog [options]", "prog [options] <file>", nullptr};

// The help screen of the full table, described "Test table." / "End.".
inline const char kFullHelp[] =
    "Usage: prog [options]\n"
    "   or: prog [options] <file>\n"
    "Test table.\n"
    "\n"
    "\n"
    "Basic options\n"
    "    -h, --help        show help\n"
    "    -v, --verbose     be chatty\n"
    "    -q, --quiet       be quiet\n"
    "    -b, --bit         set bit 2\n"
    "    -n, --num=<int>   a number\n"
    "    -f, --real=<flt>  a real\n"
    "    -s, --str=<str>   a text\n"
    "\n"
    "More options\n"
    "    --long-only       long name only\n"
    "    -o                short name only\n"
    "    -a, --act         run an action\n"
    "    -u, --unk         always unknown\n"
    "    -r, --rej=<str>   take a text, then reject\n"
    "End.\n";
