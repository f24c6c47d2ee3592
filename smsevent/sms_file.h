// A received message as smsd stores it in its incoming directory: header
// lines up to the first empty line, then the text in the alphabet that the
// Alphabet header names.
#pragma once

#include <cstddef>

// A longer file is refused: over 100 concatenated parts, far beyond any
// command, and the buffers stay fixed.
constexpr size_t SMS_FILE_MAX = 16384;
// Worst growth to UTF-8 is three bytes from one (the euro sign in ISO).
constexpr size_t SMS_TEXT_MAX = 3 * SMS_FILE_MAX;
// As wrenlink's sender list accepts: an optional '+' and 1 to 32 digits.
constexpr size_t SMS_NUMBER_DIGITS_MAX = 32;

struct sms_message {
  char number[1 + SMS_NUMBER_DIGITS_MAX + 1];  // what wrenlink gets as "number"
  char text[SMS_TEXT_MAX + 1];                 // UTF-8, NUL-terminated
  size_t text_len;
  char reason[256];  // why the file was refused; outside values in it escaped
  // Set by sms_file_load: group or others may read the file (and the
  // password in it), and its permission bits.
  int readable_by_others;
  unsigned mode;
};

// Reads a message from len bytes at data. Returns 0 with number and text
// set, or -1 with only reason set. The sender gets a '+' when its type of number
// (From_TOA) is international; any other number is kept as smsd wrote it.
int sms_file_parse(const char *data, size_t len, sms_message *msg);

// Reads the file at path (at most SMS_FILE_MAX bytes) and parses it.
int sms_file_load(const char *path, sms_message *msg);
