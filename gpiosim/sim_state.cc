/*
 * Sets up, reads, frees and reaps lines in a chip record that the caller owns; nothing here locks
 * or saves it.
 */
#include "sim_state.h"

#include <string.h>

#include "process_owner.h"

void sim_chip_init(sim_chip *chip, unsigned lines) {
  memset(chip, 0, sizeof(*chip));
  strcpy(chip->path, SIM_DEFAULT_CHIP_PATH);
  chip->present = 1;
  chip->kind = SIM_KIND_CHIP;
  chip->lines = lines > SIM_MAX_LINES ? SIM_MAX_LINES : lines;
  chip->gen = 1;
}

// With phys 1 and active_low 1 the result is 0; both sides become 0 or 1 before the XOR.
int sim_line_logical(const sim_line *line) { return (line->phys ? 1 : 0) ^ (line->active_low ? 1 : 0); }

void sim_line_free(sim_line *line) {
  line->used = 0;
  line->consumer[0] = '\0';
  line->owner_pid = 0;
  line->owner_start = 0;
  line->flags = 0;
  line->active_low = 0;
  line->edges = 0;
  line->phys = line->drive;
}

unsigned sim_chip_reap(sim_chip *chip) {
  unsigned freed = 0;
  for (unsigned i = 0; i < chip->lines; i++) {
    sim_line *line = &chip->line[i];
    // Pid 0 marks an outside consumer with no process to end, so its line is left alone.
    if (line->used && line->owner_pid != 0 && !sim_process_alive(line->owner_pid, line->owner_start)) {
      sim_line_free(line);
      freed++;
    }
  }
  return freed;
}

void sim_copy_label(char *dst, const char *label) {
  if (!label || !*label) label = "?";
  size_t n = strnlen(label, SIM_LABEL_SIZE - 1);
  memcpy(dst, label, n);
  dst[n] = '\0';
}
