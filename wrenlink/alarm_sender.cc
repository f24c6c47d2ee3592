#include "alarm_sender.h"

#include <libubus.h>

#include <stdio.h>
#include <string.h>
#include <time.h>

#include "alarm_text.h"
#include "spooler.h"

namespace {

struct alarm_body {
  const char *alphabet;
  char bytes[2 * ALARM_TEXT_SIZE];
  size_t len;
};

struct alarm_job {
  const char *dir;
  alarm_queue queue;
  alarm_body bodies[ALARM_SLOTS];
  uint32_t backoff_ms;  // the wait after the next failure
  int retrying;
  uloop_timeout timer;
};

alarm_job job;

uint64_t monotonic_ms() {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<uint64_t>(ts.tv_sec) * 1000u + static_cast<uint64_t>(ts.tv_nsec) / 1000000u;
}

void send_next(uloop_timeout *);

// Arms the timeout for the next file, unless one is armed or nothing is owed.
void schedule() {
  if (job.timer.pending || job.retrying) return;
  int64_t due = alarm_queue_due(&job.queue, monotonic_ms());
  if (due < 0) return;
  uloop_timeout_set(&job.timer, static_cast<int>(due));
}

void send_next(uloop_timeout *) {
  job.retrying = 0;
  size_t entry = 0, slot = 0;
  if (!alarm_queue_next(&job.queue, &entry, &slot)) return;
  // The pause holds whoever the previous file went to.
  int64_t due = alarm_queue_due(&job.queue, monotonic_ms());
  if (due > 0) {
    uloop_timeout_set(&job.timer, static_cast<int>(due));
    return;
  }
  const char *to = alarm_queue_number(&job.queue, entry);
  const alarm_body &b = job.bodies[slot];
  if (spool_message_to(job.dir, to, b.alphabet, b.bytes, b.len) < 0) {
    printf("Alarm to %s not spooled, trying again in %u ms\n", to, job.backoff_ms);
    job.retrying = 1;
    uloop_timeout_set(&job.timer, static_cast<int>(job.backoff_ms));
    job.backoff_ms = job.backoff_ms * 2 > ALARM_RETRY_MAX_MS ? ALARM_RETRY_MAX_MS : job.backoff_ms * 2;
    fflush(stdout);
    return;
  }
  job.backoff_ms = ALARM_RETRY_FIRST_MS;
  alarm_queue_written(&job.queue, entry, slot, monotonic_ms());
  schedule();
  fflush(stdout);
}

}  // namespace

void alarm_sender_init(const char *dir, uint32_t pause_ms) {
  alarm_sender_stop();
  job.dir = dir;
  alarm_queue_init(&job.queue, pause_ms);
  job.backoff_ms = ALARM_RETRY_FIRST_MS;
  job.timer.cb = send_next;
}

void alarm_sender_set_recipients(const char *const *recipients, size_t count) {
  alarm_queue_set_recipients(&job.queue, recipients, count);
}

size_t alarm_sender_recipients(void) { return alarm_queue_recipients(&job.queue); }

int alarm_sender_send(size_t slot, const char *text) {
  if (slot >= ALARM_SLOTS) return -1;
  alarm_body &b = job.bodies[slot];
  const char *why = nullptr;
  alarm_body fresh;
  if (alarm_text_encode(text, &fresh.alphabet, fresh.bytes, sizeof fresh.bytes, &fresh.len, &why) < 0) {
    printf("Alarm not sent: %s\n", why);
    return -1;
  }
  if (alarm_queue_recipients(&job.queue) == 0) return 0;
  bool owed = false;
  for (size_t i = 0; i < job.queue.count; i++) owed = owed || (job.queue.entries[i].owed & (1u << slot));
  if (owed) puts("A newer alarm replaces the one still being sent");
  b = fresh;
  alarm_queue_post(&job.queue, slot);
  // Free to write: the first file goes out now, as the alarm is raised.
  if (!job.timer.pending && !job.retrying && alarm_queue_due(&job.queue, monotonic_ms()) == 0)
    send_next(&job.timer);
  else
    schedule();
  return 0;
}

void alarm_sender_drop(size_t slot) { alarm_queue_drop(&job.queue, slot); }

void alarm_sender_stop(void) {
  uloop_timeout_cancel(&job.timer);
  job.retrying = 0;
  for (size_t s = 0; s < ALARM_SLOTS; s++) alarm_queue_drop(&job.queue, s);
}
