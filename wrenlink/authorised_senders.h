// Which phone numbers may drive the output by SMS, taken from the settings
// file's record (settings_file.h) together with the password
// (sms_password.h) and whether SMS commands are obeyed at all.
//
// Without a settings file every sender is served, as with "open". With one,
// the file lists the authorised numbers and a request naming any other
// number is refused before its command is even parsed; "commands off"
// refuses every request.
#pragma once

#include <cstddef>

#include "settings_file.h"

constexpr size_t AUTHORISED_SENDERS_MAX = SETTINGS_SENDERS_MAX;
constexpr size_t SENDER_NUMBER_MAX = SETTINGS_NUMBER_MAX;  // digits, after an optional '+'

// Takes the numbers, the password and the control mode of a loaded record.
// Returns 0, or -1 (a password the password unit refuses) with nothing kept.
int authorised_senders_apply(const wrenlink_settings *settings);

// Loads path with settings_file_load and applies it, leaving no copy of the
// password behind. Returns 0, or -1 after the loader printed why (the
// daemon must then not start); nothing of the file is kept.
int authorised_senders_load(const char *path);

// 1 once a list with numbers has been applied: requests are checked against
// it. A file holding only a password sets none.
int authorised_senders_enforced();

// 1 after "commands off": no SMS command is obeyed, by anyone.
int authorised_senders_commands_off();

// Checks a comma-separated number list as the spooler splits it (empty
// pieces dropped, leading spaces skipped). Returns 1 when every number is on
// the list and there is at least one; otherwise 0 and, in *refused, the
// first number that is not (empty when the list names no number). The text
// written to refused is cut to refused_size - 1 bytes.
int authorised_senders_allow(const char *numbers, char *refused, size_t refused_size);

// Forgets the list, the mode and the password (tests).
void authorised_senders_clear();
