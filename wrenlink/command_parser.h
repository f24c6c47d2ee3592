// The SMS command language: "DO <0|1> [timeout seconds]" or "get dio status".
#pragma once

#include <stdint.h>

enum : int32_t {
  DIO_CMD_SET_OUTPUT = 0,
  DIO_CMD_GET_STATUS = 1,
  DIO_CMD_INVALID = 2,
};

// One parsed SMS command; a rejected text keeps valid 0 and says why in error.
struct dio_command {
  int32_t type;         // DIO_CMD_*
  char pin[16];         // "DO" once the first word is accepted
  int32_t value;        // requested output value
  int32_t timeout;      // seconds until the output is inverted again, -1 for none
  uint8_t valid;        // 1 for a complete, correct command
  uint8_t has_timeout;  // 1 when a set command carries an accepted timeout
  char error[128];      // reason for a rejection, empty otherwise
};

// Classifies and checks one SMS text (never null). On a rejection it prints
// the reason as one line on stdout and stores it, cut to fit, in error; a
// word of the text quoted there is masked while a password is set
// (sms_password.h), and escaped in the printed line. Keeps no state; safe on
// any thread while the password is not being changed.
dio_command parse_dio_command(const char *text);
