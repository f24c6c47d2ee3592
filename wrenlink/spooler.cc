#include "spooler.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/time.h>
#include <time.h>
#include <unistd.h>

#include "log_text.h"

namespace {

constexpr char EMPTY_ARGUMENT[] = "Error: Empty recipient or message content";

// How often a pause looks at the stop check. The stop signal may be taken by
// another thread, leaving this one asleep, so the pause cannot rely on being
// interrupted.
constexpr long STOP_CHECK_NS = 100 * 1000 * 1000;

spool_stop_fn stop_check;

bool stop_requested() { return stop_check != nullptr && stop_check(); }

bool earlier(const struct timespec &a, const struct timespec &b) {
  return a.tv_sec < b.tv_sec || (a.tv_sec == b.tv_sec && a.tv_nsec < b.tv_nsec);
}

bool write_all(int fd, const char *data, size_t len) {
  while (len > 0) {
    ssize_t n = write(fd, data, len);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data += n;
    len -= static_cast<size_t>(n);
  }
  return true;
}

// The sending service takes a file as soon as its name appears and skips
// names that begin with a dot, so the message is written under a hidden name
// beside the final one and renamed only once it is complete and on disk.
// Returns false, with nothing left behind, when any step fails.
bool write_spool_file(const char *tmp_path, const char *path, const char *recipient, const char *alphabet,
                      const char *text, size_t text_len) {
  // 0666 less the umask: the permissions a plain fopen "w" gives.
  int fd = open(tmp_path, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
  if (fd < 0) return false;

  char header_alphabet[32] = "";
  if (alphabet) snprintf(header_alphabet, sizeof header_alphabet, "Alphabet: %s\n", alphabet);
  char header[4 + 1024 + 2 + sizeof header_alphabet];  // a recipient is at most 1023 characters
  int header_len = snprintf(header, sizeof header, "To: %s\n%s\n", recipient, header_alphabet);
  bool ok = header_len > 0 && static_cast<size_t>(header_len) < sizeof header &&
            write_all(fd, header, static_cast<size_t>(header_len)) && write_all(fd, text, text_len);
  // Without this a crash could leave an empty file under the final name; the
  // cost is nothing next to the pause between recipients.
  if (ok && fsync(fd) != 0 && errno != EINVAL && errno != EROFS) ok = false;
  if (close(fd) != 0) ok = false;
  if (ok && rename(tmp_path, path) != 0) ok = false;
  if (!ok) unlink(tmp_path);
  return ok;
}

// A CR or LF in a recipient would add header lines of its own to the file.
int spool_one(const char *dir, const char *recipient, int index, const char *alphabet, const char *text,
              size_t text_len) {
  if (strpbrk(recipient, "\r\n") != nullptr) {
    fputs("Error: recipient contains a line break, skipped: ", stdout);
    log_put_str(recipient);
    putchar('\n');
    return -1;
  }
  fputs("Sending to: ", stdout);
  log_put_str(recipient);
  putchar('\n');

  unsigned long long ms = now_ms();
  int draw = rand() % 1000;
  char path[256];
  char tmp_path[256];
  int path_len = snprintf(path, sizeof path, "%s/sms_%llu_%d_%d.txt", dir, ms, index, draw);
  int tmp_len = snprintf(tmp_path, sizeof tmp_path, "%s/.sms_%llu_%d_%d.txt.tmp", dir, ms, index, draw);
  bool fits = path_len > 0 && static_cast<size_t>(path_len) < sizeof path && tmp_len > 0 &&
              static_cast<size_t>(tmp_len) < sizeof tmp_path;
  if (!fits || !write_spool_file(tmp_path, path, recipient, alphabet, text, text_len)) {
    printf("Error creating file: %s\n", path);
    return -1;
  }
  printf("Created: %s\n", path);
  return 0;
}

}  // namespace

bool spool_numbers_fit(const char *numbers) { return strnlen(numbers, SPOOL_NUMBERS_MAX + 1) <= SPOOL_NUMBERS_MAX; }

uint64_t now_ms(void) {
  struct timeval tv;
  gettimeofday(&tv, nullptr);
  return static_cast<uint64_t>(tv.tv_sec) * 1000u + static_cast<uint64_t>(tv.tv_usec) / 1000u;
}

void spool_set_stop_check(spool_stop_fn stop) { stop_check = stop; }

void spool_pause(void) {
  struct timespec until;
  clock_gettime(CLOCK_MONOTONIC, &until);
  until.tv_sec += 2;
  while (!stop_requested()) {
    struct timespec slice;
    clock_gettime(CLOCK_MONOTONIC, &slice);
    if (!earlier(slice, until)) return;
    slice.tv_nsec += STOP_CHECK_NS;
    if (slice.tv_nsec >= 1000000000L) {
      slice.tv_sec++;
      slice.tv_nsec -= 1000000000L;
    }
    if (earlier(until, slice)) slice = until;
    // A signal cuts the slice short (EINTR); the loop looks again.
    clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &slice, nullptr);
  }
}

void spool_outgoing_sms_to(const char *dir, const char *numbers, const char *text, spool_pause_fn pause) {
  if (numbers == nullptr || text == nullptr) {
    puts(EMPTY_ARGUMENT);
    return;
  }
  if (!spool_numbers_fit(numbers)) {
    printf("Error: number list longer than %zu characters, nothing spooled\n", SPOOL_NUMBERS_MAX);
    return;
  }
  fputs("Processing SMS for: ", stdout);
  log_put_str(numbers);
  putchar('\n');

  char list[SPOOL_NUMBERS_MAX + 1];
  memcpy(list, numbers, strlen(numbers) + 1);
  int index = 0;
  char *save = nullptr;
  for (char *piece = strtok_r(list, ",", &save); piece != nullptr; piece = strtok_r(nullptr, ",", &save)) {
    while (*piece == ' ') piece++;
    spool_one(dir, piece, index, nullptr, text, strlen(text));
    index++;
    // The lines of this recipient should not wait in the buffer for the pause.
    fflush(stdout);
    // Stopping: the rest are still answered, only without the pacing.
    if (!stop_requested()) pause();
  }
}

void send_sms_reply_to(const char *dir, const char *numbers, const char *text, spool_pause_fn pause) {
  if (numbers == nullptr || text == nullptr) {
    puts(EMPTY_ARGUMENT);
    return;
  }
  spool_outgoing_sms_to(dir, numbers, text, pause);
}

void spool_outgoing_sms(const char *numbers, const char *text) {
  spool_outgoing_sms_to(SPOOL_DIR, numbers, text, spool_pause);
}

void send_sms_reply(const char *numbers, const char *text) { send_sms_reply_to(SPOOL_DIR, numbers, text, spool_pause); }

int spool_message_to(const char *dir, const char *recipient, const char *alphabet, const char *body, size_t len) {
  if (dir == nullptr || recipient == nullptr || body == nullptr) {
    puts(EMPTY_ARGUMENT);
    return -1;
  }
  return spool_one(dir, recipient, 0, alphabet, body, len);
}
