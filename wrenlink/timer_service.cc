#include "timer_service.h"

#include <errno.h>
#include <poll.h>
#include <stdlib.h>
#include <string.h>
#include <sys/timerfd.h>
#include <time.h>
#include <unistd.h>

timer_entry *timer_list = nullptr;
pthread_mutex_t timer_list_lock = PTHREAD_MUTEX_INITIALIZER;
pthread_t timer_thread_id;

namespace {

constexpr int TIMER_POLL_TIMEOUT_MS = 100;

// Timers that exist or are being created; guarded by timer_list_lock. Counting
// a slot before the entry is created keeps the list within the poll set even
// when the main thread and a callback add at the same time.
int timer_count = 0;

// Only the thread that starts and stops the service touches this.
bool timer_thread_running = false;

// The timer thread's poll set and expiration-count buffer, used by that thread
// alone. They live here rather than in its stack frame because the thread ends
// by cancellation, and the unwinding skips the frame's epilogue (which leaves
// an instrumented frame poisoned under AddressSanitizer).
struct pollfd timer_poll_set[TIMER_POLL_MAX];
uint64_t timer_expirations;

bool timer_reserve_slot(void) {
  pthread_mutex_lock(&timer_list_lock);
  bool reserved = timer_count < TIMER_POLL_MAX;
  if (reserved) timer_count++;
  pthread_mutex_unlock(&timer_list_lock);
  return reserved;
}

void timer_release_slot(void) {
  pthread_mutex_lock(&timer_list_lock);
  timer_count--;
  pthread_mutex_unlock(&timer_list_lock);
}

// Caller holds timer_list_lock. Disarming also drops an expiry that the
// thread has not read yet.
void timer_disarm_and_mark(timer_entry *entry) {
  struct itimerspec off = {};
  timerfd_settime(entry->timer_fd, 0, &off, nullptr);
  entry->cancelled = 1;
}

// Timer thread, at the top of a pass: unlinks the cancelled entries under the
// lock, then closes and frees them outside it. No callback runs meanwhile,
// so none of them is in use.
void timer_sweep_cancelled(void) {
  timer_entry *swept = nullptr;
  pthread_mutex_lock(&timer_list_lock);
  timer_entry **link = &timer_list;
  while (*link) {
    timer_entry *entry = *link;
    if (entry->cancelled) {
      *link = entry->next_entry;
      entry->next_entry = swept;
      swept = entry;
      timer_count--;
    } else {
      link = &entry->next_entry;
    }
  }
  pthread_mutex_unlock(&timer_list_lock);
  while (swept) {
    timer_entry *next = swept->next_entry;
    close(swept->timer_fd);
    free(swept);
    swept = next;
  }
}

uint32_t timer_remaining_ms(const timer_entry *entry) {
  struct itimerspec left = {};
  if (timerfd_gettime(entry->timer_fd, &left) != 0) return 0;
  uint64_t ms = static_cast<uint64_t>(left.it_value.tv_sec) * 1000u +
                static_cast<uint64_t>(left.it_value.tv_nsec + 999999L) / 1000000u;
  return ms > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(ms);
}

}  // namespace

int timer_service_start(void) {
  if (pthread_create(&timer_thread_id, nullptr, timer_thread, nullptr) != 0) return 0;
  timer_thread_running = true;
  return 1;
}

timer_entry *timer_add(uint32_t interval_ms, timer_expire_fn expire_fn, int periodic, void *expire_arg) {
  if (!timer_reserve_slot()) {
    errno = ENOSPC;
    return nullptr;
  }

  auto *entry = static_cast<timer_entry *>(malloc(sizeof(timer_entry)));
  if (!entry) {
    timer_release_slot();
    errno = ENOMEM;
    return nullptr;
  }
  entry->interval_ms = interval_ms;
  entry->expire_fn = expire_fn;
  entry->expire_arg = expire_arg;
  entry->periodic = periodic;
  entry->next_entry = nullptr;
  entry->cancelled = 0;

  // Non-blocking: a cancel may disarm a descriptor between the thread's
  // poll and its read, which must then fail rather than wait for good.
  entry->timer_fd = timerfd_create(CLOCK_REALTIME, TFD_NONBLOCK);
  if (entry->timer_fd == -1) {
    int saved = errno;
    free(entry);
    timer_release_slot();
    errno = saved;
    return nullptr;
  }

  // A zero first expiry leaves the descriptor disarmed: interval 0 never fires.
  struct itimerspec setting = {};
  setting.it_value.tv_sec = interval_ms / 1000;
  setting.it_value.tv_nsec = static_cast<long>(interval_ms % 1000) * 1000000L;
  if (periodic == 1) setting.it_interval = setting.it_value;
  timerfd_settime(entry->timer_fd, 0, &setting, nullptr);

  pthread_mutex_lock(&timer_list_lock);
  entry->next_entry = timer_list;
  timer_list = entry;
  pthread_mutex_unlock(&timer_list_lock);
  return entry;
}

void timer_remove(timer_entry *entry) {
  if (!entry) return;
  // Unlinked before its descriptor is closed: another thread that walks
  // the list under the lock (a cancel, a count of pending timers) never
  // meets a closed or reused descriptor.
  pthread_mutex_lock(&timer_list_lock);
  timer_entry **link = &timer_list;
  while (*link && *link != entry) link = &(*link)->next_entry;
  if (*link) {
    *link = entry->next_entry;
    timer_count--;
  }
  pthread_mutex_unlock(&timer_list_lock);

  close(entry->timer_fd);
  free(entry);
}

int timer_cancel_all(timer_expire_fn expire_fn, const timer_entry *keep) {
  int cancelled = 0;
  pthread_mutex_lock(&timer_list_lock);
  for (timer_entry *entry = timer_list; entry; entry = entry->next_entry) {
    if (entry == keep || entry->cancelled || entry->expire_fn != expire_fn) continue;
    timer_disarm_and_mark(entry);
    cancelled++;
  }
  pthread_mutex_unlock(&timer_list_lock);
  return cancelled;
}

void timer_cancel(timer_entry *entry) {
  if (!entry) return;
  pthread_mutex_lock(&timer_list_lock);
  for (timer_entry *listed = timer_list; listed; listed = listed->next_entry) {
    if (listed == entry) {
      timer_disarm_and_mark(entry);
      break;
    }
  }
  pthread_mutex_unlock(&timer_list_lock);
}

bool timer_is_cancelled(timer_entry *entry) {
  pthread_mutex_lock(&timer_list_lock);
  bool cancelled = entry->cancelled != 0;
  pthread_mutex_unlock(&timer_list_lock);
  return cancelled;
}

size_t timer_pending(timer_expire_fn expire_fn, uint32_t *due_ms, size_t max) {
  size_t count = 0;
  pthread_mutex_lock(&timer_list_lock);
  for (timer_entry *entry = timer_list; entry; entry = entry->next_entry) {
    if (entry->cancelled || entry->expire_fn != expire_fn || entry->interval_ms == 0) continue;
    uint32_t ms = timer_remaining_ms(entry);
    if (count < max) {
      // Insertion keeps the few pending ones sorted, soonest first.
      size_t at = count;
      while (at > 0 && due_ms[at - 1] > ms) {
        due_ms[at] = due_ms[at - 1];
        at--;
      }
      due_ms[at] = ms;
    } else if (max > 0 && ms < due_ms[max - 1]) {
      size_t at = max - 1;
      while (at > 0 && due_ms[at - 1] > ms) {
        due_ms[at] = due_ms[at - 1];
        at--;
      }
      due_ms[at] = ms;
    }
    count++;
  }
  pthread_mutex_unlock(&timer_list_lock);
  return count;
}

timer_entry *timer_find_by_fd(int fd) {
  for (timer_entry *entry = timer_list; entry; entry = entry->next_entry)
    if (entry->timer_fd == fd) return entry;
  return nullptr;
}

int timer_service_stop(void) {
  int result = ESRCH;
  if (timer_thread_running) {
    pthread_cancel(timer_thread_id);
    result = pthread_join(timer_thread_id, nullptr);
    timer_thread_running = false;
  }

  // The thread has ended, so nothing else walks the list any more.
  for (;;) {
    pthread_mutex_lock(&timer_list_lock);
    timer_entry *head = timer_list;
    pthread_mutex_unlock(&timer_list_lock);
    if (!head) break;
    timer_remove(head);
  }
  return result;
}

void *timer_thread(void *) {
  // A cancel may only land at the top of a pass: never inside poll, a read,
  // a callback, or while the list lock is held.
  pthread_setcancelstate(PTHREAD_CANCEL_DISABLE, nullptr);

  memset(timer_poll_set, 0, sizeof(timer_poll_set));

  for (;;) {
    pthread_setcancelstate(PTHREAD_CANCEL_ENABLE, nullptr);
    pthread_testcancel();
    pthread_setcancelstate(PTHREAD_CANCEL_DISABLE, nullptr);

    timer_sweep_cancelled();

    memset(timer_poll_set, 0, sizeof(timer_poll_set));
    nfds_t filled = 0;
    pthread_mutex_lock(&timer_list_lock);
    for (timer_entry *entry = timer_list; entry && filled < TIMER_POLL_MAX; entry = entry->next_entry) {
      timer_poll_set[filled].fd = entry->timer_fd;
      timer_poll_set[filled].events = POLLIN;
      filled++;
    }
    pthread_mutex_unlock(&timer_list_lock);

    if (poll(timer_poll_set, filled, TIMER_POLL_TIMEOUT_MS) <= 0) continue;

    // Every slot in list order, newest first; all expirations gathered by
    // one descriptor lead to a single call.
    for (nfds_t i = 0; i < filled; i++) {
      if (!(timer_poll_set[i].revents & POLLIN)) continue;
      if (read(timer_poll_set[i].fd, &timer_expirations, sizeof(timer_expirations)) != sizeof(timer_expirations))
        continue;

      pthread_mutex_lock(&timer_list_lock);
      timer_entry *entry = timer_find_by_fd(timer_poll_set[i].fd);
      if (entry && entry->cancelled) entry = nullptr;
      timer_expire_fn expire_fn = entry ? entry->expire_fn : nullptr;
      void *expire_arg = entry ? entry->expire_arg : nullptr;
      pthread_mutex_unlock(&timer_list_lock);

      // The entry stays valid until its own callback removes it, or
      // the next pass's sweep frees it after a cancel.
      if (expire_fn) expire_fn(entry, expire_arg);
    }
  }
  return nullptr;
}
