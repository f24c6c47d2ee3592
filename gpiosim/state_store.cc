/*
 * Keeps the chip record in a locked file: open takes the lock, load and save move the whole text
 * through the codec, and close releases it. Load and save use explicit offsets from 0, so they
 * don't depend on the descriptor's position and can follow each other on one open store.
 */
#include "state_store.h"

#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include "state_codec.h"

const char *sim_state_file() {
  const char *file = getenv(SIM_STATE_ENV);
  return file && *file ? file : nullptr;
}

int sim_store_open(sim_store *store, const char *file, bool exclusive, bool create) {
  int flags = O_RDWR | O_CLOEXEC | (create ? O_CREAT : 0);
  int fd = open(file, flags, 0644);
  if (fd < 0) return -1;
  // A signal can interrupt the wait for the lock, so EINTR waits again.
  while (flock(fd, exclusive ? LOCK_EX : LOCK_SH) < 0) {
    if (errno != EINTR) {
      int err = errno;
      close(fd);
      errno = err;
      return -1;
    }
  }
  store->fd = fd;
  // Only the pointer is kept, so the caller's string must outlive the store.
  store->file = file;
  return 0;
}

int sim_store_load(sim_store *store, sim_chip *chip) {
  struct stat st;
  if (fstat(store->fd, &st) < 0) return -1;
  size_t size = (size_t)st.st_size;
  char *text = static_cast<char *>(malloc(size + 1));
  if (!text) {
    errno = ENOMEM;
    return -1;
  }
  size_t got = 0;
  while (got < size) {
    ssize_t n = pread(store->fd, text + got, size - got, (off_t)got);
    if (n < 0 && errno == EINTR) continue;
    // End of file before `size` bytes gives 0 without an errno, hence EIO.
    if (n <= 0) {
      int err = n < 0 ? errno : EIO;
      free(text);
      errno = err;
      return -1;
    }
    got += (size_t)n;
  }
  text[got] = '\0';
  unsigned bad_line = 0;
  int rc = sim_state_parse(text, chip, &bad_line);
  free(text);
  if (rc < 0) {
    fprintf(stderr, "gpiosim: %s:%u: malformed state record\n", store->file, bad_line);
    errno = EIO;
    return -1;
  }
  return 0;
}

int sim_store_save(sim_store *store, const sim_chip *chip) {
  size_t len = 0;
  char *text = sim_state_format(chip, &len);
  if (!text) return -1;
  size_t done = 0;
  while (done < len) {
    ssize_t n = pwrite(store->fd, text + done, len - done, (off_t)done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      int err = n < 0 ? errno : EIO;
      free(text);
      errno = err;
      return -1;
    }
    done += (size_t)n;
  }
  free(text);
  // Cuts off what remains of a longer earlier text, which the next load would otherwise parse as
  // records.
  return ftruncate(store->fd, (off_t)len);
}

void sim_store_close(sim_store *store) {
  int err = errno;
  close(store->fd);  // drops the lock
  store->fd = -1;
  errno = err;
}
