/*
 * Prepares a temporary file beside the settings file, runs the loader on it and renames it over
 * the old one. A failure up to and including the rename leaves the old file in place. The check
 * diverts the loader's messages by swapping the global settings_messages during the call, so two
 * checks must not overlap.
 */
#include "settings_write.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "settings_file.h"

namespace {

bool write_all(int fd, const char *data, size_t len) {
  while (len > 0) {
    ssize_t n = write(fd, data, len);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    // A write may take only part: if 4 of 10 bytes go out, the next round starts at the fifth with
    // 6 left.
    data += n;
    len -= static_cast<size_t>(n);
  }
  return true;
}

// Reads errno, so callers that clean up first must save it and put it back.
int fail(char *message, size_t size, const char *what, const char *path) {
  snprintf(message, size, "%s %s: %s", what, path, strerror(errno));
  return -2;
}

}  // namespace

int settings_check_quietly(const char *path, const char *shown, char *message, size_t message_size) {
  char *text = nullptr;
  size_t len = 0;
  FILE *sink = open_memstream(&text, &len);
  if (!sink) {
    snprintf(message, message_size, "out of memory");
    return -2;
  }
  FILE *before = settings_messages;
  settings_messages = sink;
  wrenlink_settings *s = static_cast<wrenlink_settings *>(calloc(1, sizeof *s));
  int rc = s ? settings_file_load_as(path, shown, s) : -2;
  if (s) {
    settings_clear(s);
    free(s);
  }
  settings_messages = before;
  // Closing makes text and len final, so text is read only afterwards. The global is restored
  // first and never points at a closed stream.
  fclose(sink);
  size_t line = text ? strcspn(text, "\n") : 0;
  snprintf(message, message_size, "%.*s", static_cast<int>(line), text ? text : "");
  free(text);
  return rc;
}

int settings_write_checked(const char *path, const char *text, size_t len, char *message, size_t message_size) {
  // Beside it: ".<name>.XXXXXX" in its directory, so the rename stays on one file system.
  const char *slash = strrchr(path, '/');
  // The length includes the slash: "conf/gpio" gives 5 and "conf/.gpio.XXXXXX", while plain "gpio"
  // gives 0 and ".gpio.XXXXXX".
  int dir_len = slash ? static_cast<int>(slash - path + 1) : 0;
  char tmp[4096];
  int n = snprintf(tmp, sizeof tmp, "%.*s.%s.XXXXXX", dir_len, path, slash ? slash + 1 : path);
  if (n < 0 || static_cast<size_t>(n) >= sizeof tmp) {
    errno = ENAMETOOLONG;
    return fail(message, message_size, "Cannot write", path);
  }
  int fd = mkstemp(tmp);  // 0600
  if (fd < 0) return fail(message, message_size, "Cannot write beside", path);
  struct stat old;
  bool ok = write_all(fd, text, len);
  // When path does not exist yet, stat fails and the new file keeps mode 0600.
  if (ok && stat(path, &old) == 0) {
    // The owner first: a changed owner drops the set-id bits a mode could hold.
    ok = (fchown(fd, old.st_uid, old.st_gid) == 0 || (errno == EPERM && old.st_uid == geteuid())) &&
         fchmod(fd, old.st_mode & 07777) == 0;
  }
  if (ok) ok = fsync(fd) == 0;
  if (close(fd) != 0) ok = false;
  if (!ok) {
    // unlink can overwrite errno, which must still tell why the write failed.
    int err = errno;
    unlink(tmp);
    errno = err;
    return fail(message, message_size, "Cannot write", tmp);
  }
  int rc = settings_check_quietly(tmp, path, message, message_size);
  if (rc != 0) {
    unlink(tmp);
    return rc == -2 ? -2 : -1;
  }
  if (rename(tmp, path) != 0) {
    int err = errno;
    unlink(tmp);
    errno = err;
    return fail(message, message_size, "Cannot replace", path);
  }
  // The rename itself reaches the disk with the directory.
  char dir_path[4096];
  // Without a slash in path, the current directory is opened instead.
  snprintf(dir_path, sizeof dir_path, "%.*s", dir_len ? dir_len : 1, dir_len ? path : ".");
  int dir = open(dir_path, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  // The new text is already in place, so failing to open or sync the directory does not change the
  // result.
  if (dir >= 0) {
    fsync(dir);
    close(dir);
  }
  message[0] = '\0';
  return 0;
}
