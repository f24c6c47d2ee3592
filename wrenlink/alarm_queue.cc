#include "alarm_queue.h"

#include <string.h>

namespace {

void remove_entry(alarm_queue *q, size_t i) {
  memmove(&q->entries[i], &q->entries[i + 1], (q->count - i - 1) * sizeof q->entries[0]);
  q->count--;
  if (q->cursor > i) q->cursor--;
  if (q->cursor >= q->count) q->cursor = 0;
}

// A recipient that left and is owed nothing more goes.
void forget_done(alarm_queue *q) {
  for (size_t i = q->count; i-- > 0;)
    if (q->entries[i].leaving && q->entries[i].owed == 0) remove_entry(q, i);
}

// The slot of the oldest post among those owed.
size_t oldest(const alarm_queue *q, uint32_t owed) {
  size_t best = ALARM_SLOTS;
  for (size_t s = 0; s < ALARM_SLOTS; s++)
    if ((owed & (1u << s)) && (best == ALARM_SLOTS || q->posted[s] < q->posted[best])) best = s;
  return best;
}

}  // namespace

void alarm_queue_init(alarm_queue *q, uint32_t pause_ms) {
  *q = {};
  q->pause_ms = pause_ms;
}

void alarm_queue_set_recipients(alarm_queue *q, const char *const *numbers, size_t count) {
  if (count > SETTINGS_ALARMS_MAX) count = SETTINGS_ALARMS_MAX;
  for (size_t i = 0; i < q->count; i++) q->entries[i].leaving = 1;
  for (size_t n = 0; n < count; n++) {
    size_t i = 0;
    while (i < q->count && strcmp(q->entries[i].number, numbers[n]) != 0) i++;
    if (i < q->count) {
      q->entries[i].leaving = 0;
      continue;
    }
    // Room is there: at most SETTINGS_ALARMS_MAX are current, and the
    // leaving ones owed nothing are dropped below before the next list.
    if (q->count == ALARM_QUEUE_MAX) forget_done(q);
    if (q->count == ALARM_QUEUE_MAX) break;
    alarm_queue_entry &e = q->entries[q->count++];
    e = {};
    strncpy(e.number, numbers[n], sizeof e.number - 1);
  }
  forget_done(q);
}

size_t alarm_queue_recipients(const alarm_queue *q) {
  size_t n = 0;
  for (size_t i = 0; i < q->count; i++) n += q->entries[i].leaving ? 0 : 1;
  return n;
}

void alarm_queue_post(alarm_queue *q, size_t slot) {
  if (slot >= ALARM_SLOTS) return;
  q->posted[slot] = ++q->posts;
  for (size_t i = 0; i < q->count; i++)
    if (!q->entries[i].leaving) q->entries[i].owed |= 1u << slot;
}

void alarm_queue_drop(alarm_queue *q, size_t slot) {
  if (slot >= ALARM_SLOTS) return;
  for (size_t i = 0; i < q->count; i++) q->entries[i].owed &= ~(1u << slot);
  forget_done(q);
}

bool alarm_queue_busy(const alarm_queue *q) {
  for (size_t i = 0; i < q->count; i++)
    if (q->entries[i].owed) return true;
  return false;
}

int64_t alarm_queue_due(const alarm_queue *q, uint64_t now) {
  if (!alarm_queue_busy(q)) return -1;
  if (!q->any_written) return 0;
  uint64_t at = q->last_written_at + q->pause_ms;
  return at > now ? static_cast<int64_t>(at - now) : 0;
}

bool alarm_queue_next(const alarm_queue *q, size_t *entry, size_t *slot) {
  for (size_t k = 0; k < q->count; k++) {
    size_t i = (q->cursor + k) % q->count;
    if (q->entries[i].owed) {
      *entry = i;
      *slot = oldest(q, q->entries[i].owed);
      return true;
    }
  }
  return false;
}

void alarm_queue_written(alarm_queue *q, size_t entry, size_t slot, uint64_t now) {
  q->any_written = 1;
  q->last_written_at = now;
  if (entry >= q->count || slot >= ALARM_SLOTS) return;
  q->entries[entry].owed &= ~(1u << slot);
  q->cursor = (entry + 1) % q->count;
  forget_done(q);
}

const char *alarm_queue_number(const alarm_queue *q, size_t entry) {
  return entry < q->count ? q->entries[entry].number : "";
}
