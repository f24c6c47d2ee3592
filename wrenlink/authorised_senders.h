// Which phone numbers may drive the output by SMS.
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
// comment that runs to the end of the line. Returns 0, or -1 after printing
// the reason on standard error (unreadable file, malformed line, too many
// numbers, or no number at all): the daemon must then not start.
int authorised_senders_load(const char *path);

// 1 once a list has been loaded: requests are checked against it.
int authorised_senders_enforced();

// Checks a comma-separated number list as the spooler splits it (empty
// pieces dropped, leading spaces skipped). Returns 1 when every number is on
// the list and there is at least one; otherwise 0 and, in *refused, the
// first number that is not (empty when the list names no number). The text
// written to refused is cut to refused_size - 1 bytes.
int authorised_senders_allow(const char *numbers, char *refused, size_t refused_size);

// Forgets the list (tests).
void authorised_senders_clear();
