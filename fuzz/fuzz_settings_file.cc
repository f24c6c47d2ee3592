// wrenlink's settings file: any bytes as the content of the -p file, read
// from a scratch file on tmpfs (mode 0600). Besides the sanitizers: a taken
// file gives a consistent record and prints nothing; a refused one leaves an
// empty record and prints exactly one safe log line (log_line_check.h).
#include <fcntl.h>
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <string>

#include "log_line_check.h"
#include "stderr_capture.h"
#include "settings_file.h"
#include "sms_password.h"

namespace {

// Set once at start-up and rewritten by every input, so one scratch file serves the whole run.
char path[64];
wrenlink_settings settings;

void check(bool ok, const char *what, const std::string &detail = "") {
  if (!ok) {
    fprintf(stderr, "fuzz_settings_file: %s %s\n", what, detail.c_str());
    abort();
  }
}

// One leading plus is skipped and not counted, then 1 to SETTINGS_NUMBER_MAX digits must follow:
// "+49" passes with n = 2, while "+" alone (n = 0) and "++4" fail.
bool valid_number(const char *s) {
  if (*s == '+') s++;
  size_t n = strlen(s);
  if (n < 1 || n > SETTINGS_NUMBER_MAX) return false;
  for (size_t i = 0; i < n; i++)
    if (s[i] < '0' || s[i] > '9') return false;
  return true;
}

// Runs through atexit, which abort() bypasses, so a failed check leaves the file behind with the
// input that caused it.
void remove_scratch() { unlink(path); }

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  const char *base = access("/dev/shm", W_OK) == 0 ? "/dev/shm" : "/tmp";
  fuzz_stderr::open_scratch(base, "fuzz_settings_err");
  snprintf(path, sizeof path, "%s/fuzz_settings.XXXXXX", base);
  int fd = mkstemp(path);  // mode 0600: a password in it is taken
  if (fd < 0) abort();
  close(fd);
  atexit(remove_scratch);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  // O_TRUNC drops the previous input, whose tail would otherwise follow a shorter one. Without
  // O_CREAT the file keeps the mode mkstemp gave it.
  int fd = open(path, O_WRONLY | O_TRUNC | O_CLOEXEC);
  check(fd >= 0, "cannot write the scratch file");
  check(write(fd, data, size) == static_cast<ssize_t>(size), "short write");
  close(fd);

  // Only the load sits between capture and release, so err holds the loader's output and a failing
  // check can print its own message afterwards.
  fuzz_stderr::capture();
  int rc = settings_file_load(path, &settings);
  const std::string err = fuzz_stderr::release();
  if (rc == 0) {
    check(err.empty(), "taken file printed", err);
    check(settings.sender_count <= SETTINGS_SENDERS_MAX, "too many senders");
    for (size_t i = 0; i < settings.sender_count; i++)
      check(valid_number(settings.senders[i]), "invalid number kept", settings.senders[i]);
    // A NUL inside the password would make strlen stop short of password_len.
    check(strlen(settings.password) == settings.password_len, "password length");
    check(settings.password_len == 0 || sms_password_valid(settings.password, settings.password_len),
          "invalid password kept");
    // One sender without a password, or a password alone, already counts as names and rules out
    // the open case. The off case leaves names unchecked.
    const bool names = settings.sender_count > 0 || settings.password_len > 0;
    switch (settings.commands) {
      case SETTINGS_COMMANDS_OFF:
        check(settings.commands_off && !settings.open_line, "off");
        break;
      case SETTINGS_COMMANDS_OPEN:
        check(settings.open_line && !names && !settings.commands_off, "open");
        break;
      case SETTINGS_COMMANDS_LISTED:
        check(names && !settings.open_line && !settings.commands_off, "listed");
        break;
    }
  } else {
    check(rc == -1, "failure other than -1");
    check(settings.sender_count == 0 && settings.password_len == 0 && settings.password[0] == '\0' &&
              settings.open_line == 0 && settings.commands_line == 0,
          "refused file left settings");
    // The first line end must also be the last byte: "a\nb\n" has it at 1, not 3, and fails. The
    // empty test comes first because back() needs a byte.
    check(!err.empty() && err.back() == '\n' && err.find('\n') == err.size() - 1, "not one line", err);
    std::string raw;
    check(fuzz_log::line_safe(err.substr(0, err.size() - 1), &raw), "not a safe log line", err);
  }
  settings_clear(&settings);
  return 0;
}
