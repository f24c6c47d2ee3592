// Text form of the simulated chip, one record per line:
//
//   chip path=/dev/gpiochip0 present=1 kind=chip lines=8 gen=1 fail_open=0
//   line 2 used=1 consumer=sms_gpio owner=1234 owner_start=5678 dir=out
//        flags=4 active_low=1 phys=1 drive=0 default=0 fail_info=0
//        fail_request=0 fail_get=0 fail_set=0 requests=1 gets=7 sets=1
//
// (a line record is one text line). Blank lines and lines starting with '#'
// are ignored; keys left out keep their defaults, so a hand-written
// "chip lines=4" is a whole chip. A file without a chip record is no chip.
// Strings are percent-encoded (%XX) where they hold blanks, '=', '%' or
// control bytes; errno values are numbers.
#pragma once

#include <stddef.h>

#include "sim_state.h"

// Formats `chip` into a buffer from malloc (NUL-terminated, length in *len).
// Returns null with errno ENOMEM on failure.
char *sim_state_format(const sim_chip *chip, size_t *len);

// Parses `text` into `chip`. Returns 0, or -1 with errno EINVAL and the
// 1-based number of the offending text line in *bad_line.
int sim_state_parse(const char *text, sim_chip *chip, unsigned *bad_line);
