// Outgoing SMS: one file per recipient in the SMS sending service's spool
// directory, which that service picks up and sends.
#pragma once

#include <stddef.h>
#include <stdint.h>

// The SMS sending service's spool directory (no trailing slash).
#define SPOOL_DIR "/var/spool/sms/outgoing"

// The longest number list a reply goes to, in bytes. A longer one is
// refused whole: cutting it could leave a fragment of a number.
constexpr size_t SPOOL_NUMBERS_MAX = 1023;

// true when numbers (never null) is at most SPOOL_NUMBERS_MAX bytes.
bool spool_numbers_fit(const char *numbers);

// Called after every recipient; the daemon's waits two seconds.
using spool_pause_fn = void (*)(void);

// True once the process is stopping. The spooler stays free of the event
// loop: the daemon installs the loop's check with spool_set_stop_check.
using spool_stop_fn = bool (*)(void);

// Milliseconds since the epoch from the wall clock, in 64-bit arithmetic.
uint64_t now_ms(void);

// Waits two seconds, waiting again for what a signal cut short; returns
// early once the stop check says the process is stopping.
void spool_pause(void);

// Installs the stop check (null: never stopping). Once it holds, the
// remaining recipients of a call are written without the pauses, so that a
// stop is not held up by 2 seconds per recipient.
void spool_set_stop_check(spool_stop_fn stop);

// Answers a comma-separated number list with text, one spool file per number.
// A null list or text, or a list longer than SPOOL_NUMBERS_MAX, prints an
// error line and writes nothing. Numbers reach the log escaped (log_escape.h).
void send_sms_reply(const char *numbers, const char *text);

// Writes the spool files for a number list; reports only on stdout.
void spool_outgoing_sms(const char *numbers, const char *text);

// The same two, writing into dir and pausing with pause after each recipient.
void send_sms_reply_to(const char *dir, const char *numbers, const char *text, spool_pause_fn pause);
void spool_outgoing_sms_to(const char *dir, const char *numbers, const char *text, spool_pause_fn pause);

// One message file for one recipient, written atomically like the replies:
// "To:", then "Alphabet: <alphabet>" when alphabet is not null, an empty
// line and len bytes of body. Reports the file on stdout. 0, or -1 when the
// recipient holds a line break or the file could not be written.
int spool_message_to(const char *dir, const char *recipient, const char *alphabet, const char *body, size_t len);
