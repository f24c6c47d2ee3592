// Outgoing SMS: one file per recipient in the SMS sending service's spool
// directory, which that service picks up and sends.
#pragma once

#include <stdint.h>

// The SMS sending service's spool directory (no trailing slash).
#define SPOOL_DIR "/var/spool/sms/outgoing"

// Called after every recipient; the daemon's waits two seconds.
using spool_pause_fn = void (*)(void);

// Milliseconds since the epoch from the wall clock, in 64-bit arithmetic.
uint64_t now_ms(void);

// Waits two seconds, waiting again for what a signal cut short.
void spool_pause(void);

// Answers a comma-separated number list with text, one spool file per number.
// A null list or text prints an error line and writes nothing.
void send_sms_reply(const char *numbers, const char *text);

// Writes the spool files for a number list; reports only on stdout.
void spool_outgoing_sms(const char *numbers, const char *text);

// The same two, writing into dir and pausing with pause after each recipient.
void send_sms_reply_to(const char *dir, const char *numbers, const char *text, spool_pause_fn pause);
void spool_outgoing_sms_to(const char *dir, const char *numbers, const char *text, spool_pause_fn pause);
