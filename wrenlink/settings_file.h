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
//   alarm <number>        a recipient of alarm messages (one line each)
//   alarm_on 1|0|both     the input values that raise an alarm (both)
//   alarm_text_1 <text>   the alarm for 1, to the line's end ("DI changed to 1");
//   alarm_text_0 <text>   %t the time of the change, %h the host name, %% a '%';
//                         one SMS at most
//   alarm_interval <s>    least seconds between alarms, 0 to 86400 (60)
//   debounce <ms>         a new input value counts after this long, 0 to 10000 (50)
//   events on|off         bus events of the lines (on unless "events off")
//   chip <path or name>   the GPIO chip (/dev/gpiochip0; a name means /dev/<name>)
//   output_line <n|name>  the output line by offset or name (2)
//   input_line <n|name>   the input line by offset or name (3)
//   alarm_ipsec <name>... the tunnels whose going down and coming back are texted
//                         to the alarm recipients, or "all" (every connection)
//   alarm_ipsec_grace <s> how long a tunnel must stay down first, 0 to 86400 (30)
//   alarm_ipsec_text_0 <text>  down, and _1 back up; %n the connection, %h, %t, %%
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
#include <cstdio>

constexpr size_t SETTINGS_SENDERS_MAX = 128;
constexpr size_t SETTINGS_NUMBER_MAX = 32;    // digits, after an optional '+'
constexpr size_t SETTINGS_PASSWORD_MAX = 64;  // the SMS password's longest
constexpr size_t SETTINGS_LINE_MAX = 511;     // bytes, line end not counted

constexpr size_t SETTINGS_ALARMS_MAX = 16;
constexpr size_t SETTINGS_CHIP_MAX = 255;       // bytes of a chip path
constexpr size_t SETTINGS_LINE_NAME_MAX = 31;   // the kernel's longest line name
constexpr size_t SETTINGS_IPSEC_MAX = 16;       // watched tunnels
constexpr size_t SETTINGS_IPSEC_NAME_MAX = 63;  // a connection's name as the tunnel service gives it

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
  int password_line;           // where it was set, 0 when not
  int open_line;               // the "open" line, 0 when absent
  int commands_line;           // the "commands" line, 0 when absent
  int commands_off;            // 1 after "commands off"
  settings_commands commands;  // what the whole file says, once loaded

  // Alarms by SMS when the input changes; none without an "alarm" line.
  char alarms[SETTINGS_ALARMS_MAX][SETTINGS_NUMBER_MAX + 2];
  size_t alarm_count;
  int alarm_on;                               // 0, 1, or 2 for both (alarm_policy.h's values)
  char alarm_text[2][SETTINGS_LINE_MAX + 1];  // by value; checked to fit one SMS
  unsigned alarm_interval_s;
  unsigned debounce_ms;
  int events;                        // -1: not set (on), 0 off, 1 on
  char chip[SETTINGS_CHIP_MAX + 1];  // the chip's path
  // Lines: a name, or empty for the offset.
  char output_line_name[SETTINGS_LINE_NAME_MAX + 1];
  unsigned output_line_offset;
  char input_line_name[SETTINGS_LINE_NAME_MAX + 1];
  unsigned input_line_offset;
  // Where each single setting was given, 0 when not (a second one is refused).
  int alarm_on_line, alarm_text_line[2], alarm_interval_line, debounce_line, events_line;
  int chip_line, output_line_line, input_line_line;

  // Tunnel alarms: the watched connections, or all of them.
  char ipsec[SETTINGS_IPSEC_MAX][SETTINGS_IPSEC_NAME_MAX + 1];
  size_t ipsec_count;
  int ipsec_all;
  unsigned ipsec_grace_s;
  char ipsec_text[2][SETTINGS_LINE_MAX + 1];  // [0] down, [1] back up
  int alarm_ipsec_line, alarm_ipsec_grace_line, alarm_ipsec_text_line[2];
};

// The tunnel texts' defaults.
constexpr const char *SETTINGS_IPSEC_TEXT_DOWN = "%h: tunnel %n down";
constexpr const char *SETTINGS_IPSEC_TEXT_UP = "%h: tunnel %n up again";

// Whether the input is watched for edges: an alarm recipient, or events on.
bool settings_watch_input(const wrenlink_settings *s);
// Whether tunnels are watched: "alarm_ipsec" names one, or all.
bool settings_watch_ipsec(const wrenlink_settings *s);

// Whether bus events are sent: always with a file, unless "events off".
bool settings_events_on(const wrenlink_settings *s);

// Reads path into *out. Returns 0, -2 when the file cannot be read, or -1
// for a bad file, after printing the reason on standard error (or
// settings_messages): a line is malformed or too long, a
// setting is repeated or has a bad value, the file begins with a byte-order
// mark, "open" comes with numbers, a password or "commands off", the file
// names nobody who may command and does not say "commands off", or it holds
// a password that group or others may read. On -1 *out holds nothing.
int settings_file_load(const char *path, wrenlink_settings *out);

// The same, its messages naming the file `shown` (a file being written
// under a temporary name is reported under the name it is going to have).
int settings_file_load_as(const char *path, const char *shown, wrenlink_settings *out);

// Where the loader's messages go; null (the default) is standard error.
extern FILE *settings_messages;

// Empties the record, overwriting the password; the other settings take
// their defaults.
void settings_clear(wrenlink_settings *s);
