// Alarm messages to their recipients: one spool file each, through the
// spooler's atomic writes, with the pause between recipients as a one-shot
// loop timeout so that the bus is never held. A file that cannot be written
// is logged and tried again with back-off; a newer alarm replaces one not
// yet sent to everyone (it starts again from the first recipient).
#pragma once

#include <stddef.h>
#include <stdint.h>

// Recipients are copied; dir is kept (the spool directory).
void alarm_sender_init(const char *dir, const char *const *recipients, size_t count, uint32_t pause_ms);

// Sends a text (UTF-8, expanded, fitting one SMS). -1 when it cannot be
// encoded, else 0.
int alarm_sender_send(const char *text);

// Drops what is unsent and cancels the timeout.
void alarm_sender_stop(void);

// Back-off after a failed file: first and longest wait.
constexpr uint32_t ALARM_RETRY_FIRST_MS = 1000;
constexpr uint32_t ALARM_RETRY_MAX_MS = 60000;
