/*
 * Calls libgpiod 2.x directly, clearing errno first and closing any opened chip, to give reference
 * results.
 */
#include <errno.h>
#include <gpiod.h>

#include "raw_gpiod.h"

namespace gpiod2_test {

int raw_chip_open_errno(const char *path) {
  errno = 0;
  gpiod_chip *chip = gpiod_chip_open(path);
  if (!chip) return errno;
  gpiod_chip_close(chip);
  return 0;
}

const char *raw_api_version() { return gpiod_api_version(); }

}  // namespace gpiod2_test
