// The bridge's own queue of event records for `<base>/events`, filled while
// the broker is away or slow and drained as the broker acknowledges: at most
// EVENT_QUEUE_MAX, the oldest dropped first and counted. libmosquitto's own
// queue has no bound, so nothing goes to it but what the broker can take.
#pragma once

#include <cstddef>

constexpr size_t EVENT_QUEUE_MAX = 1000;
constexpr size_t EVENT_RECORD_MAX = 383;  // bytes of one JSON record

struct event_record {
  unsigned short len;
  char text[EVENT_RECORD_MAX + 1];
};

struct event_queue {
  event_record records[EVENT_QUEUE_MAX];
  size_t head;  // oldest
  size_t count;
  unsigned long dropped;  // since the last take of the count
};

void event_queue_init(event_queue *q);
// Appends a copy of TEXT (longer records are refused: -1); drops the oldest
// when full.
int event_queue_push(event_queue *q, const char *text, size_t len);
// The oldest record, or null when empty; stays queued until popped.
const event_record *event_queue_front(const event_queue *q);
void event_queue_pop(event_queue *q);
// How many were dropped since the last call; resets the count.
unsigned long event_queue_take_dropped(event_queue *q);
