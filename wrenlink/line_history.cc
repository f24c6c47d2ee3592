/*
 * Keeps a change record for each line and the start moment, all guarded by history_lock.
 * line_history_start fills them, line_history_record updates one record, and the getters return
 * copies, so no caller holds a pointer into guarded data.
 */
#include "line_history.h"

#include <pthread.h>
#include <time.h>

namespace {

pthread_mutex_t history_lock = PTHREAD_MUTEX_INITIALIZER;
line_change history[2];
wl_moment started;

}  // namespace

wl_moment wl_moment_now(void) {
  timespec mono, wall;
  clock_gettime(CLOCK_MONOTONIC, &mono);
  clock_gettime(CLOCK_REALTIME, &wall);
  // 5 s and 250000000 ns give 5250 ms. The cast to 64 bits comes before the multiplication, so a
  // 32-bit tv_sec cannot overflow it.
  return {static_cast<uint64_t>(mono.tv_sec) * 1000u + static_cast<uint64_t>(mono.tv_nsec) / 1000000u,
          static_cast<int64_t>(wall.tv_sec)};
}

void line_history_start(int start_cause) {
  wl_moment now = wl_moment_now();
  pthread_mutex_lock(&history_lock);
  started = now;
  history[LINE_INPUT] = {0, now, start_cause};
  history[LINE_OUTPUT] = {0, now, start_cause};
  pthread_mutex_unlock(&history_lock);
}

void line_history_record(line_which which, int cause) {
  wl_moment now = wl_moment_now();
  pthread_mutex_lock(&history_lock);
  history[which].changes++;
  history[which].at = now;
  history[which].cause = cause;
  pthread_mutex_unlock(&history_lock);
}

line_change line_history_get(line_which which) {
  pthread_mutex_lock(&history_lock);
  line_change copy = history[which];
  pthread_mutex_unlock(&history_lock);
  return copy;
}

wl_moment line_history_started(void) {
  pthread_mutex_lock(&history_lock);
  wl_moment copy = started;
  pthread_mutex_unlock(&history_lock);
  return copy;
}
