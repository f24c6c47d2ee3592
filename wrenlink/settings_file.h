// wrenlink's settings file (the -p file): read once at start, whole, into
// one plain record. Each part of the daemon then takes its own fields from
// the record (authorised_senders.h the numbers, the password and the SMS
// control mode); none of them reads the file.
//
// Format, one setting a line:
//   +4915112345678        a sender number: optional '+', 1 to 32 digits
//   password <secret>     the secret runs to the end of the line, '#' included
//   open                  every number may command, as without a file
//   commands off          no SMS command is obeyed, by anyone
// Keywords are matched in any case and end at a blank or the line's end;
// blank lines and, except in a value that runs to the end of the line,
// everything from a '#' on are ignored.
//
// Every refusal is one line on standard error naming the file and, where
// there is one, the line: "<file>:<n>: <what is wrong>". A line's content is
// shown only when it is a would-be number ('+', digits and blanks): any
// other line may hold the secret, its keyword mistyped or forgotten.
#pragma once

#include <cstddef>

constexpr size_t SETTINGS_SENDERS_MAX = 128;
constexpr size_t SETTINGS_NUMBER_MAX = 32;     // digits, after an optional '+'
constexpr size_t SETTINGS_PASSWORD_MAX = 64;   // the SMS password's longest
constexpr size_t SETTINGS_LINE_MAX = 511;      // bytes, line end not counted

enum settings_commands {
  SETTINGS_COMMANDS_LISTED,  // numbers and/or a password say who may command
  SETTINGS_COMMANDS_OPEN,    // "open": every number may command
  SETTINGS_COMMANDS_OFF,     // "commands off": nobody may
};

struct wrenlink_settings {
  char senders[SETTINGS_SENDERS_MAX][SETTINGS_NUMBER_MAX + 2];
  size_t sender_count;
  char password[SETTINGS_PASSWORD_MAX + 1];  // NUL-terminated; empty: none
  size_t password_len;
  int password_line;  // where it was set, 0 when not
  int open_line;      // the "open" line, 0 when absent
  int commands_line;  // the "commands" line, 0 when absent
  int commands_off;   // 1 after "commands off"
  settings_commands commands;  // what the whole file says, once loaded
};

// Reads path into *out. Returns 0, or -1 after printing the reason on
// standard error: the file is unreadable, a line is malformed or too long, a
// setting is repeated or has a bad value, the file begins with a byte-order
// mark, "open" comes with numbers, a password or "commands off", the file
// names nobody who may command and does not say "commands off", or it holds
// a password that group or others may read. On -1 *out holds nothing.
int settings_file_load(const char *path, wrenlink_settings *out);

// Empties the record, overwriting the password.
void settings_clear(wrenlink_settings *s);
