// Timer service: each timer is a timerfd in a list; one thread polls them all
// and runs a timer's callback on that thread when its descriptor expires.
#pragma once

#include <pthread.h>
#include <stdint.h>

struct timer_entry;

// Runs on the timer thread at each expiry, with the entry and its opaque value.
using timer_expire_fn = void (*)(timer_entry *entry, void *expire_arg);

struct timer_entry {
    int32_t timer_fd;          // owned by the entry, closed by timer_remove
    timer_expire_fn expire_fn; // may be null: the expiry is consumed, nothing runs
    void *expire_arg;
    uint32_t interval_ms;
    int32_t periodic;          // exactly 1 repeats; anything else is one-shot
    timer_entry *next_entry;   // next older entry, or null
};

// Slots in the timer thread's poll set, and so the most timers that can exist
// at once: timer_add refuses more (null, errno ENOSPC) so that none is listed
// without being watched.
constexpr int TIMER_POLL_MAX = 1000;

// Newest first; the head and every next_entry link are guarded by
// timer_list_lock, which is held only for list operations.
extern timer_entry *timer_list;
extern pthread_mutex_t timer_list_lock;
extern pthread_t timer_thread_id;

// Starts timer_thread. Returns 1 when the thread was created, 0 if not.
int timer_service_start(void);

// Creates and arms a timer firing interval_ms from now (an interval of 0 never
// fires). Returns the entry, or null with errno set when none was created.
timer_entry *timer_add(uint32_t interval_ms, timer_expire_fn expire_fn, int periodic, void *expire_arg);

// Closes, unlinks and frees the entry; null does nothing. While the service
// runs, only an entry's own callback may remove it.
void timer_remove(timer_entry *entry);

// First listed entry with this descriptor, or null. Caller holds timer_list_lock.
timer_entry *timer_find_by_fd(int fd);

// Cancels and joins the timer thread, then removes every timer without running
// it. Returns the join result (0 on success; ESRCH when no thread was running).
// Must not be called from a callback.
int timer_service_stop(void);

// Thread body; ends only by cancellation, which takes effect only at the top of
// a pass (never inside poll, a read, a callback or the list lock).
void *timer_thread(void *arg);
