/*
 * A ring over a fixed array: head is the oldest record and the next one goes to head plus count,
 * wrapped, so records stay where they are and only indices move.
 */
#include "event_queue.h"

#include <cstring>

void event_queue_init(event_queue *q) {
  q->head = 0;
  q->count = 0;
  q->dropped = 0;
}

int event_queue_push(event_queue *q, const char *text, size_t len) {
  if (len > EVENT_RECORD_MAX) return -1;
  // Full with head 5: head becomes 6 and count 999, so the new record lands in slot 5, just freed.
  if (q->count == EVENT_QUEUE_MAX) {
    q->head = (q->head + 1) % EVENT_QUEUE_MAX;
    --q->count;
    ++q->dropped;
  }
  event_record *r = &q->records[(q->head + q->count) % EVENT_QUEUE_MAX];
  memcpy(r->text, text, len);
  r->text[len] = '\0';
  r->len = static_cast<unsigned short>(len);
  ++q->count;
  return 0;
}

const event_record *event_queue_front(const event_queue *q) { return q->count ? &q->records[q->head] : nullptr; }

void event_queue_pop(event_queue *q) {
  if (!q->count) return;
  q->head = (q->head + 1) % EVENT_QUEUE_MAX;
  --q->count;
}

unsigned long event_queue_take_dropped(event_queue *q) {
  unsigned long n = q->dropped;
  q->dropped = 0;
  return n;
}
