#include "options.h"

#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

// Rows are walked up to the OPT_END row; a missing table counts as empty.
static bool row_live(const option_spec *row) { return row != nullptr && row->kind != OPT_END; }

static bool takes_value(int32_t kind) { return kind == OPT_INT || kind == OPT_FLOAT || kind == OPT_STRING; }

static bool negatable(const option_spec *row) {
  return (row->kind == OPT_SWITCH || row->kind == OPT_BITS) && !(row->flags & OPT_NONEG);
}

void option_parser_init(option_parser *parser, const option_spec *options, const char *const *usages, uint32_t flags) {
  parser->options = options;
  parser->usages = usages;
  parser->flags = flags;
  parser->description = nullptr;
  parser->epilog = nullptr;
  parser->remaining = 0;
  parser->current = nullptr;
  parser->arg_list = nullptr;
  parser->kept = 0;
  parser->pending_value = nullptr;
}

void option_parser_describe(option_parser *parser, const char *description, const char *epilog) {
  parser->description = description;
  parser->epilog = epilog;
}

[[noreturn]] void option_error(const option_spec *row, const char *reason, uint32_t match_flags) {
  // A row without a short form can only have been matched by its long name.
  if (row->long_name != nullptr && ((match_flags & OPT_MATCH_LONG) || row->short_name == 0))
    fprintf(stderr, "error: option `--%s` %s\n", row->long_name, reason);
  else
    fprintf(stderr, "error: option `-%c` %s\n", row->short_name, reason);
  exit(1);
}

[[noreturn]] static void unknown_option(const option_parser *parser, const char *arg) {
  fprintf(stderr, "error: unknown option `%s`\n", arg);
  option_parser_usage(parser);
  exit(1);
}

// The value of the row being applied: the text after "=" or the rest of a
// cluster when there is one, else the next argument whatever it looks like.
static const char *fetch_value(option_parser *parser, const option_spec *row, uint32_t match_flags) {
  if (parser->pending_value != nullptr) {
    const char *value = parser->pending_value;
    parser->pending_value = nullptr;
    return value;
  }
  if (parser->remaining < 2 || parser->current[1] == nullptr) option_error(row, "requires a value", match_flags);
  parser->current++;
  parser->remaining--;
  return *parser->current;
}

int32_t option_apply(option_parser *parser, const option_spec *row, uint32_t match_flags) {
  const bool negated = match_flags & OPT_MATCH_NEGATED;
  if (row->target != nullptr) {
    switch (row->kind) {
      case OPT_SWITCH: {
        // Saturating both ways: a count never wraps, and a result below 0
        // (a negative start, either form) is set to 0.
        int32_t *count = static_cast<int32_t *>(row->target);
        if (negated)
          *count = *count > 0 ? *count - 1 : 0;
        else if (*count < 0)
          *count = 0;
        else if (*count < INT32_MAX)
          ++*count;
        break;
      }
      case OPT_BITS: {
        uint32_t *bits = static_cast<uint32_t *>(row->target);
        if (negated)
          *bits &= ~row->data;
        else
          *bits |= row->data;
        break;
      }
      case OPT_INT: {
        const char *value = fetch_value(parser, row, match_flags);
        char *end = nullptr;
        errno = 0;
        long number = strtol(value, &end, 0);
        // long may be wider than the target: out of its range is a range error too.
        if (errno == 0 && (number < INT32_MIN || number > INT32_MAX)) errno = ERANGE;
        if (errno != 0) option_error(row, strerror(errno), match_flags);
        // An empty value converts nothing; it is no integer either.
        if (end == value || *end != '\0') option_error(row, "expects an integer value", match_flags);
        *static_cast<int32_t *>(row->target) = static_cast<int32_t>(number);
        break;
      }
      case OPT_FLOAT: {
        const char *value = fetch_value(parser, row, match_flags);
        char *end = nullptr;
        errno = 0;
        float number = strtof(value, &end);
        if (errno != 0) option_error(row, strerror(errno), match_flags);
        if (end == value || *end != '\0') option_error(row, "expects a numerical value", match_flags);
        *static_cast<float *>(row->target) = number;
        break;
      }
      case OPT_STRING:
        *static_cast<const char **>(row->target) = fetch_value(parser, row, match_flags);
        break;
      default:
        break;
    }
  }
  return row->action != nullptr ? row->action(parser, row) : 0;
}

// "--name", "--name=value", "--no-name"; arg is the whole argument.
static void parse_long(option_parser *parser, const char *arg) {
  const char *name = arg + 2;
  for (const option_spec *row = parser->options; row_live(row); ++row) {
    if (row->long_name == nullptr) continue;
    const size_t length = strlen(row->long_name);
    uint32_t match_flags = OPT_MATCH_LONG;
    const char *rest;
    if (strncmp(name, row->long_name, length) == 0) {
      rest = name + length;
    } else if (negatable(row) && strncmp(name, "no-", 3) == 0 && strncmp(name + 3, row->long_name, length) == 0) {
      rest = name + 3 + length;
      match_flags |= OPT_MATCH_NEGATED;
    } else {
      continue;
    }
    if (*rest == '\0')
      parser->pending_value = nullptr;
    else if (*rest == '=')
      parser->pending_value = rest + 1;
    else
      continue;
    const int32_t result = option_apply(parser, row, match_flags);
    // A row that takes no value ignores one given with "=": drop it here.
    parser->pending_value = nullptr;
    if (result == OPT_ACTION_UNKNOWN) unknown_option(parser, arg);
    return;
  }
  unknown_option(parser, arg);
}

// "-abc": each letter in turn until one that takes a value eats the rest.
static void parse_short(option_parser *parser, const char *arg) {
  parser->pending_value = arg + 1;
  while (parser->pending_value != nullptr) {
    const char letter = *parser->pending_value;
    const option_spec *row = parser->options;
    while (row_live(row) && row->short_name != letter) ++row;
    if (!row_live(row)) unknown_option(parser, arg);
    parser->pending_value = parser->pending_value[1] != '\0' ? parser->pending_value + 1 : nullptr;
    if (option_apply(parser, row, 0) == OPT_ACTION_UNKNOWN) unknown_option(parser, arg);
  }
}

int32_t option_parser_parse(option_parser *parser, int argc, const char **argv) {
  for (const option_spec *row = parser->options; row_live(row); ++row)
    if (row->kind < OPT_GROUP || row->kind > OPT_STRING) fprintf(stderr, "wrong option type: %d", row->kind);

  // A reused record must not carry a count into a possibly shorter list.
  parser->kept = 0;
  parser->pending_value = nullptr;
  parser->arg_list = argv;
  if (argv == nullptr || argc < 1) {
    // Not even a program name: the list holds nothing to read or rewrite.
    parser->remaining = 0;
    parser->current = argv;
    return 0;
  }
  parser->remaining = argc - 1;
  parser->current = argv + 1;

  while (parser->remaining > 0) {
    const char *arg = *parser->current;
    if (arg == nullptr) {
      // The list ends before argc says it does: stop at its real end.
      parser->remaining = 0;
      break;
    }
    if (arg[0] != '-' || arg[1] == '\0') {
      if (parser->flags & STOP_AT_NON_OPTION) break;
      parser->arg_list[parser->kept++] = arg;
    } else if (arg[1] == '-') {
      if (arg[2] == '\0') {
        parser->remaining--;
        parser->current++;
        break;
      }
      parse_long(parser, arg);
    } else {
      parse_short(parser, arg);
    }
    parser->remaining--;
    parser->current++;
  }

  // After "--" or a stop at a non-option the rest was not walked: it too
  // ends at a null entry before argv[argc], and nothing past that is read.
  int32_t rest = 0;
  while (rest < parser->remaining && parser->current[rest] != nullptr) rest++;
  parser->remaining = rest;

  // The kept slots all lie before current, so the unread rest moves down.
  memmove(parser->arg_list + parser->kept, parser->current,
          static_cast<size_t>(parser->remaining) * sizeof *parser->current);
  parser->arg_list[parser->kept + parser->remaining] = nullptr;
  return parser->kept + parser->remaining;
}

// Width of a row's names and value placeholder, before rounding.
static size_t name_width(const option_spec *row) {
  size_t width = 0;
  if (row->short_name != 0 && row->long_name != nullptr)
    width = 6 + strlen(row->long_name);
  else if (row->short_name != 0)
    width = 2;
  else if (row->long_name != nullptr)
    width = 2 + strlen(row->long_name);
  if (takes_value(row->kind)) width += 6;
  return width;
}

void option_parser_usage(const option_parser *parser) {
  // An empty usage list (first entry null) prints like no list at all.
  const char *const *usage = parser->usages;
  if (usage != nullptr && usage[0] != nullptr) {
    printf("Usage: %s\n", usage[0]);
    for (++usage; *usage != nullptr && **usage != '\0'; ++usage) printf("   or: %s\n", *usage);
  } else {
    fputs("Usage:\n", stdout);
  }
  if (parser->description != nullptr) printf("%s\n", parser->description);
  putchar('\n');

  size_t widest = 0;
  for (const option_spec *row = parser->options; row_live(row); ++row) {
    const size_t width = (name_width(row) + 3) & ~static_cast<size_t>(3);
    if (width > widest) widest = width;
  }
  const size_t column = widest + 4;

  for (const option_spec *row = parser->options; row_live(row); ++row) {
    // A row without help text gets no padding and no text, just its line end.
    if (row->kind == OPT_GROUP) {
      putchar('\n');
      if (row->help_text != nullptr) printf("%s\n", row->help_text);
      continue;
    }
    // Printed width equals 4 + name_width(row) <= column, so the pad is >= 2.
    fputs("    ", stdout);
    if (row->short_name != 0) printf("-%c", row->short_name);
    if (row->short_name != 0 && row->long_name != nullptr) fputs(", ", stdout);
    if (row->long_name != nullptr) printf("--%s", row->long_name);
    if (row->kind == OPT_INT)
      fputs("=<int>", stdout);
    else if (row->kind == OPT_FLOAT)
      fputs("=<flt>", stdout);
    else if (row->kind == OPT_STRING)
      fputs("=<str>", stdout);
    if (row->help_text != nullptr)
      printf("%*s%s\n", static_cast<int>(column - (4 + name_width(row)) + 2), "", row->help_text);
    else
      putchar('\n');
  }

  if (parser->epilog != nullptr) printf("%s\n", parser->epilog);
}

int32_t option_help_cb(option_parser *parser, const option_spec *) {
  option_parser_usage(parser);
  exit(0);
}
