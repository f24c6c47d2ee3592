// Who is owed which alarm, and when the next alarm file may be written. Pure:
// the clock comes in (ms, monotonic). The sender (alarm_sender.h) holds the
// texts and writes the files; this decides the order.
//
// An alarm is posted into a slot (the input's, or a tunnel's): its text
// replaces whatever the slot held, and every recipient is owed it, those who
// already had the older text of the slot included. One file at a time goes
// out, the pause apart from the one before, whoever it went to. Recipients
// are served in turn, from where the last file went: a recipient owed
// several slots takes the oldest post first, one file a turn, so nobody
// waits more than one round however often alarms come in.
//
// A new list of recipients (a reload) keeps a recipient that is on both;
// one that left is still sent what it was owed before, and nothing posted
// after.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "settings_file.h"

// The input's slot and one per watched tunnel.
constexpr size_t ALARM_SLOT_INPUT = 0;
constexpr size_t ALARM_SLOTS = 1 + SETTINGS_IPSEC_MAX;
// Recipients of the current list and those that left with files owed.
constexpr size_t ALARM_QUEUE_MAX = 2 * SETTINGS_ALARMS_MAX;

struct alarm_queue_entry {
  char number[SETTINGS_NUMBER_MAX + 2];
  uint32_t owed;  // one bit per slot
  int leaving;    // not on the current list: nothing new is owed it
};

struct alarm_queue {
  alarm_queue_entry entries[ALARM_QUEUE_MAX];
  size_t count;
  size_t cursor;                 // the entry served next, if owed
  uint64_t posted[ALARM_SLOTS];  // the order of the slots' last posts
  uint64_t posts;
  uint32_t pause_ms;
  int any_written;
  uint64_t last_written_at;
};

void alarm_queue_init(alarm_queue *q, uint32_t pause_ms);

// Installs the recipients (copied, cut to SETTINGS_ALARMS_MAX).
void alarm_queue_set_recipients(alarm_queue *q, const char *const *numbers, size_t count);

// The number of recipients on the current list.
size_t alarm_queue_recipients(const alarm_queue *q);

// A new text in slot: owed to every current recipient.
void alarm_queue_post(alarm_queue *q, size_t slot);

// Nobody is owed slot any more.
void alarm_queue_drop(alarm_queue *q, size_t slot);

// Whether anyone is owed anything.
bool alarm_queue_busy(const alarm_queue *q);

// Milliseconds from now until the next file may be written (0: now), or -1
// when nobody is owed anything.
int64_t alarm_queue_due(const alarm_queue *q, uint64_t now);

// The next file: the entry's index and the slot. false when nobody is owed.
bool alarm_queue_next(const alarm_queue *q, size_t *entry, size_t *slot);

// That file was written at now: it is no longer owed, the pause starts, and
// the turn passes to the next recipient.
void alarm_queue_written(alarm_queue *q, size_t entry, size_t slot, uint64_t now);

// The entry's number.
const char *alarm_queue_number(const alarm_queue *q, size_t entry);
