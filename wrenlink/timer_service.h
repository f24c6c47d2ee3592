// Timer service: each timer is a timerfd in a list; one thread polls them all
// and runs a timer's callback on that thread when its descriptor expires.
// Timers can be cancelled from any thread: a cancelled timer is disarmed and
// marked at once, and the timer thread frees it at the top of its next pass,
// so that an entry stays valid for a callback that is already running.
#pragma once

#include <pthread.h>
#include <stddef.h>
#include <stdint.h>

struct timer_entry;

// Runs on the timer thread at each expiry, with the entry and its opaque value.
using timer_expire_fn = void (*)(timer_entry *entry, void *expire_arg);

struct timer_entry {
  int32_t timer_fd;           // owned by the entry, closed by timer_remove
  timer_expire_fn expire_fn;  // may be null: the expiry is consumed, nothing runs
  void *expire_arg;
  uint32_t interval_ms;
  int32_t periodic;         // exactly 1 repeats; anything else is one-shot
  timer_entry *next_entry;  // next older entry, or null
  int32_t cancelled;        // 1 once cancelled; guarded by timer_list_lock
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

// Unlinks, closes and frees the entry; null does nothing. While the service
// runs, only an entry's own callback may remove it (a cancelled entry is the
// thread's to free).
void timer_remove(timer_entry *entry);

// Disarms and marks every listed entry that runs expire_fn, except `keep`
// (may be null), so that none of them runs again; the timer thread frees
// them. Any thread. Returns how many were cancelled now.
int timer_cancel_all(timer_expire_fn expire_fn, const timer_entry *keep);

// Disarms and marks one entry (null does nothing), as timer_cancel_all.
void timer_cancel(timer_entry *entry);

// Whether the entry was cancelled. A callback that holds the lock its
// canceller held while cancelling asks this before it acts.
bool timer_is_cancelled(timer_entry *entry);

// Milliseconds until each armed, uncancelled entry that runs expire_fn
// expires, soonest first, at most max of them (0 for one that has expired and
// whose callback has not removed it yet). Entries of interval 0 never expire
// and are not counted. Returns the number of such entries, which may exceed max.
size_t timer_pending(timer_expire_fn expire_fn, uint32_t *due_ms, size_t max);

// First listed entry with this descriptor, or null. Caller holds timer_list_lock.
timer_entry *timer_find_by_fd(int fd);

// Cancels and joins the timer thread, then removes every timer without running
// it. Returns the join result (0 on success; ESRCH when no thread was running).
// Must not be called from a callback.
int timer_service_stop(void);

// Thread body; ends only by cancellation, which takes effect only at the top of
// a pass (never inside poll, a read, a callback or the list lock).
void *timer_thread(void *arg);
