// Alarm messages to their recipients: one spool file each, through the
// spooler's atomic writes, with the pause between any two alarm files as a
// one-shot loop timeout so that the bus is never held. Who gets which file
// next is alarm_queue.h's: recipients in turn, each the newest text of every
// slot it is owed. A file that cannot be written is logged and tried again
// with back-off.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "alarm_queue.h"

// dir is kept (the spool directory). Forgets every recipient and text.
void alarm_sender_init(const char *dir, uint32_t pause_ms);

// The recipients (copied). One that is dropped still gets what it is owed;
// one that is added gets what is posted from now on.
void alarm_sender_set_recipients(const char *const *recipients, size_t count);

// How many recipients the current list has.
size_t alarm_sender_recipients(void);

// Posts a text (UTF-8, expanded, fitting one SMS) in slot, replacing what it
// held. -1 when it cannot be encoded, else 0.
int alarm_sender_send(size_t slot, const char *text);

// Nobody is owed what slot holds any more (a tunnel no longer watched).
void alarm_sender_drop(size_t slot);

// Drops what is unsent and cancels the timeout.
void alarm_sender_stop(void);

// Back-off after a failed file: first and longest wait.
constexpr uint32_t ALARM_RETRY_FIRST_MS = 1000;
constexpr uint32_t ALARM_RETRY_MAX_MS = 60000;
