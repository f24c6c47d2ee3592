// Which phone numbers may drive the output by SMS, and the configuration
// file that names them and, optionally, the password (sms_password.h).
//
// Without a configuration file every sender is served. With one, the file
// lists the authorised numbers and a request naming any other number is
// refused before its command is even parsed.
#pragma once

#include <cstddef>

constexpr size_t AUTHORISED_SENDERS_MAX = 128;
constexpr size_t SENDER_NUMBER_MAX = 32;  // digits, after an optional '+'

// Reads the list from path. Format: one number a line, an optional '+'
// followed by 1 to 32 digits; blank lines are skipped and '#' starts a
// comment that runs to the end of the line. At most one line
// "password <secret>" sets the password: the secret is everything after the
// blanks that follow the keyword, up to the line's trailing blanks, a '#'
// included. Returns 0, or -1 after printing the reason on standard error
// (unreadable file, malformed line, too many numbers, a bad or second
// password, a password in a file that group or others may read, or neither
// a number nor a password): the daemon must then not start, and nothing of
// the file is kept.
int authorised_senders_load(const char *path);

// 1 once a list with numbers has been loaded: requests are checked against
// it. A file holding only a password sets none.
int authorised_senders_enforced();

// Checks a comma-separated number list as the spooler splits it (empty
// pieces dropped, leading spaces skipped). Returns 1 when every number is on
// the list and there is at least one; otherwise 0 and, in *refused, the
// first number that is not (empty when the list names no number). The text
// written to refused is cut to refused_size - 1 bytes.
int authorised_senders_allow(const char *numbers, char *refused, size_t refused_size);

// Forgets the list and the password (tests).
void authorised_senders_clear();
