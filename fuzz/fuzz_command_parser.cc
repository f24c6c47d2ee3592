// The SMS command language: any bytes as the text of one SMS. Besides the
// sanitizers, every result must be self-consistent and the parse repeatable,
// and a rejection's printed line must be one safe log line (log_line_check.h)
// standing for exactly the stored error, uncut.
//
// An input beginning with 0xff sets a password first: the next byte picks
// its length (4 to 64), the bytes after it its characters (printable ASCII
// without '\', '*' and the quote, which the escapes, the mask and the line
// around the word are made of), and the rest is the text. Then the quoted
// word may not hold the secret in any letter case, printed or stored.
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <string>

#include "command_parser.h"
#include "log_line_check.h"
#include "sms_password.h"

namespace {

void check(bool ok, const char *what) {
  if (!ok) {
    fprintf(stderr, "fuzz_command_parser: %s\n", what);
    abort();
  }
}

bool terminated(const char *s, size_t size) { return memchr(s, '\0', size) != nullptr; }

void check_result(const dio_command &cmd) {
  check(terminated(cmd.pin, sizeof cmd.pin), "pin not terminated");
  check(terminated(cmd.error, sizeof cmd.error), "error not terminated");
  if (!cmd.valid) {
    check(cmd.type == DIO_CMD_INVALID, "rejected command with a type");
    check(cmd.error[0] != '\0', "rejection without a reason");
    check(cmd.has_timeout == 0, "rejected command with a timeout");
    return;
  }
  check(cmd.error[0] == '\0', "accepted command with an error");
  if (cmd.type == DIO_CMD_GET_STATUS) return;
  check(cmd.type == DIO_CMD_SET_OUTPUT, "accepted command of no type");
  check(strcmp(cmd.pin, "DO") == 0, "set command without DO");
  check(cmd.value == 0 || cmd.value == 1, "value not 0 or 1");
  if (cmd.has_timeout)
    check(cmd.timeout >= 0, "negative timeout accepted");
  else
    check(cmd.timeout == -1, "timeout without has_timeout");
}

bool same(const dio_command &a, const dio_command &b) {
  return a.type == b.type && a.value == b.value && a.timeout == b.timeout && a.valid == b.valid &&
         a.has_timeout == b.has_timeout && strcmp(a.pin, b.pin) == 0 && strcmp(a.error, b.error) == 0;
}

std::string lower(std::string s) {
  for (char &c : s)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return s;
}

// What the parse printed, read back from the file standing in for stdout.
std::string printed_since_rewind() {
  fflush(stdout);
  std::string out;
  char chunk[4096];
  ssize_t n;
  off_t at = 0;
  while ((n = pread(fileno(stdout), chunk, sizeof chunk, at)) > 0) {
    out.append(chunk, static_cast<size_t>(n));
    at += n;
  }
  return out;
}

void rewind_stdout() {
  fflush(stdout);
  check(ftruncate(fileno(stdout), 0) == 0, "cannot empty the output file");
  rewind(stdout);
}

void check_printed(const dio_command &cmd, const std::string &printed, const std::string &secret) {
  if (cmd.valid) {
    check(printed.empty(), "accepted command printed something");
    return;
  }
  check(!printed.empty() && printed.back() == '\n', "rejection without one line");
  const std::string line = printed.substr(0, printed.size() - 1);
  check(line.find('\n') == std::string::npos, "rejection printed more than one line");
  std::string raw;
  check(fuzz_log::line_safe(line, &raw), "printed line not a safe log line");
  check(raw.substr(0, sizeof cmd.error - 1) == cmd.error, "printed line is not the error uncut");
  if (!secret.empty()) {
    // The quoted word, the text's own part of the line.
    const std::string error = cmd.error;
    const size_t open = raw.find('\''), open_error = error.find('\'');
    if (open != std::string::npos && raw.rfind("ERROR: Need at least", 0) != 0) {
      check(lower(raw.substr(open + 1, raw.size() - open - 2)).find(lower(secret)) == std::string::npos,
            "secret in the printed line");
      check(lower(error.substr(open_error + 1)).find(lower(secret)) == std::string::npos, "secret in the error");
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  // Rejections print a line each: kept in a scratch file and checked.
  char path[] = "/dev/shm/fuzz_command_parser.XXXXXX";
  char fallback[] = "/tmp/fuzz_command_parser.XXXXXX";
  int fd = mkstemp(path);
  char *name = path;
  if (fd < 0) {
    fd = mkstemp(fallback);
    name = fallback;
  }
  if (fd < 0 || !freopen(name, "w+", stdout)) abort();
  close(fd);
  unlink(name);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  std::string secret;
  if (size >= 2 && data[0] == 0xff) {
    size_t len = 4 + data[1] % 61;
    if (size >= 2 + len) {
      for (size_t i = 0; i < len; i++) {
        char c = static_cast<char>(0x21 + data[2 + i] % 94);
        secret += c == '\\' || c == '*' || c == '\'' ? 'k' : c;
      }
      check(sms_password_set(secret.data(), secret.size()) == 0, "password refused");
      data += 2 + len;
      size -= 2 + len;
    }
  }
  // An exactly sized copy: a read past the terminator is caught.
  char *text = static_cast<char *>(malloc(size + 1));
  memcpy(text, data, size);
  text[size] = '\0';

  rewind_stdout();
  dio_command first = parse_dio_command(text);
  check_result(first);
  check_printed(first, printed_since_rewind(), secret);
  dio_command again = parse_dio_command(text);
  check(same(first, again), "second parse differs");

  free(text);
  sms_password_clear();
  return 0;
}
