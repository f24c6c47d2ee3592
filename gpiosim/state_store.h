// The state file: a small text file (see state_codec.h) shared by several
// processes and threads. Every access holds a flock for its whole
// read-modify-write; each access opens the file anew, so threads of one
// process exclude each other as well as other processes do.
#pragma once

#include <errno.h>

#include "sim_state.h"

struct sim_store {
  int fd;
  const char *file;
};

// The state file named by the environment, or null when none is named.
const char *sim_state_file();

// Opens `file` and locks it, exclusively when `exclusive`. With `create` a
// missing file is created empty (which reads as "no chip"). -1 with errno.
int sim_store_open(sim_store *store, const char *file, bool exclusive, bool create);

// Reads the whole chip. A malformed file is reported on standard error and
// fails with EIO.
int sim_store_load(sim_store *store, sim_chip *chip);

// Replaces the file's contents with `chip`.
int sim_store_save(sim_store *store, const sim_chip *chip);

// Unlocks and closes; keeps errno.
void sim_store_close(sim_store *store);

// Runs fn(sim_chip *, bool *changed) on the chip under the lock and writes it
// back when fn reports a change (only allowed with `write`). Returns fn's
// result, or -1 with errno when the file cannot be read or written.
template <class F>
int sim_with_state(const char *file, bool write, F &&fn) {
  sim_store store;
  if (sim_store_open(&store, file, write, false) < 0) return -1;
  sim_chip chip;
  int rc = sim_store_load(&store, &chip);
  if (rc == 0) {
    bool changed = false;
    rc = fn(&chip, &changed);
    int err = errno;
    if (write && changed && sim_store_save(&store, &chip) < 0)
      rc = -1;
    else
      errno = err;
  }
  sim_store_close(&store);
  return rc;
}
