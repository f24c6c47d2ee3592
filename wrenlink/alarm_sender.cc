/*
 * Spools one encoded alarm to a list of recipients, one attempt per run of the callback. A single
 * static job holds the body, the place in the list and the back-off; a new alarm fills it and
 * makes the first attempt directly, and the callback then sets the timer until the list is done.
 * Init comes first, as it sets the directory and the callback.
 */
#include "alarm_sender.h"

#include <libubus.h>

#include <stdio.h>
#include <string.h>

#include "alarm_text.h"
#include "settings_file.h"
#include "spooler.h"

namespace {

struct alarm_job {
    const char *dir;
    char recipients[SETTINGS_ALARMS_MAX][SETTINGS_NUMBER_MAX + 2];
    size_t count;
    uint32_t pause_ms;
    // The alarm being sent.
    int pending;
    const char *alphabet;
    // Not NUL-terminated, and UCS2 text may hold zero bytes, so only body_len tells its end.
    char body[2 * ALARM_TEXT_SIZE];
    size_t body_len;
    size_t next;          // the next recipient
    uint32_t backoff_ms;  // the wait after the next failure
    uloop_timeout timer;
};

alarm_job job;

void send_next(uloop_timeout *)
{
    if (!job.pending)
        return;
    const char *to = job.recipients[job.next];
    if (spool_message_to(job.dir, to, job.alphabet, job.body, job.body_len) < 0) {
        printf("Alarm to %s not spooled, trying again in %u ms\n", to, job.backoff_ms);
        uloop_timeout_set(&job.timer, static_cast<int>(job.backoff_ms));
        // Doubles up to the cap: 1000, 2000, and so on to 32000, then 60000 instead of 64000. The
        // index has not moved, so the same recipient is tried again.
        job.backoff_ms = job.backoff_ms * 2 > ALARM_RETRY_MAX_MS ? ALARM_RETRY_MAX_MS : job.backoff_ms * 2;
        fflush(stdout);
        return;
    }
    job.backoff_ms = ALARM_RETRY_FIRST_MS;
    if (++job.next == job.count)
        job.pending = 0;
    else
        uloop_timeout_set(&job.timer, static_cast<int>(job.pause_ms));
    fflush(stdout);
}

} // namespace

void alarm_sender_init(const char *dir, const char *const *recipients, size_t count, uint32_t pause_ms)
{
    alarm_sender_stop();
    job.dir = dir;
    job.count = count > SETTINGS_ALARMS_MAX ? SETTINGS_ALARMS_MAX : count;
    for (size_t i = 0; i < job.count; i++)
        snprintf(job.recipients[i], sizeof job.recipients[i], "%s", recipients[i]);
    job.pause_ms = pause_ms;
    job.timer.cb = send_next;
}

int alarm_sender_send(const char *text)
{
    const char *why = nullptr;
    // Encoding checks the text before it writes anything, so a refused text leaves an alarm still
    // in progress intact.
    if (alarm_text_encode(text, &job.alphabet, job.body, sizeof job.body, &job.body_len, &why) < 0) {
        printf("Alarm not sent: %s\n", why);
        return -1;
    }
    if (job.count == 0)
        return 0;
    if (job.pending)
        puts("A newer alarm replaces the one still being sent");
    job.pending = 1;
    job.next = 0;
    job.backoff_ms = ALARM_RETRY_FIRST_MS;
    uloop_timeout_cancel(&job.timer);
    send_next(&job.timer);
    return 0;
}

void alarm_sender_stop(void)
{
    uloop_timeout_cancel(&job.timer);
    job.pending = 0;
}
