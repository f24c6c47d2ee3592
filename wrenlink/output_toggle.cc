/*
 * Inverts the output when a timer expires. toggle_output_cb does the locking and the cancellation
 * check, toggle_locked the read, inversion and write, and toggles_pending finds the waiting timers
 * by that same callback.
 */
#include "output_toggle.h"

#include <stdio.h>

#include "dio_lines.h"

std::atomic<toggle_done_hook> toggle_done{nullptr};

namespace {

// A one-shot timer that has fired is silent for good: drop it rather than keep
// its descriptor open until shutdown.
void toggle_give_up(timer_entry *entry) {
  if (entry->periodic != 1) timer_remove(entry);
  fflush(stdout);
}

// Read, invert, set; the caller holds dio_output_lock.
void toggle_locked(timer_entry *entry) {
  puts("Toggling DO......");

  gpiod_line *line = dio_lines.do_line.load(std::memory_order_acquire);
  if (!line) {
    puts("Error: Output line not initialized");
    toggle_give_up(entry);
    return;
  }

  int current = gpiod_line_get_value(line);
  if (current < 0) {
    perror("Failed to read current DO value");
    toggle_give_up(entry);
    return;
  }
  printf("Current value: %d\n", current);

  if (dio_output_set(line, current == 0 ? 1 : 0, DIO_CAUSE_TIMER) < 0) {
    perror("Failed to set DO value");
    toggle_give_up(entry);
    return;
  }
  printf("Toggled value: %d\n", gpiod_line_get_value(line));

  timer_remove(entry);
  fflush(stdout);
}

}  // namespace

void toggle_output_cb(timer_entry *entry, void *) {
  pthread_mutex_lock(&dio_output_lock);
  // Asked under the lock: a check made earlier could miss a cancellation that came while this
  // thread waited.
  if (timer_is_cancelled(entry)) {
    pthread_mutex_unlock(&dio_output_lock);
    return;
  }
  toggle_locked(entry);
  pthread_mutex_unlock(&dio_output_lock);
  // Called after the unlock, so a hook may take dio_output_lock itself without deadlock.
  toggle_done_hook hook = toggle_done.load(std::memory_order_acquire);
  if (hook) hook();
}

size_t toggles_pending(uint32_t *seconds, size_t max) {
  size_t count = timer_pending(toggle_output_cb, seconds, max);
  // Milliseconds to seconds, rounded up: 1500 gives 1 + 1 = 2, 2000 gives 2 + 0 = 2. Adding 999
  // first could overflow near the top of the range.
  for (size_t i = 0; i < count && i < max; i++) seconds[i] = seconds[i] / 1000u + (seconds[i] % 1000u != 0);
  return count;
}
