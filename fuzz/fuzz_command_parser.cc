// The SMS command language: any bytes as the text of one SMS. Besides the
// sanitizers, every result must be self-consistent and the parse repeatable.
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "command_parser.h"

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

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  // Rejections print a line each; nobody reads them here.
  if (!freopen("/dev/null", "w", stdout)) abort();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  // An exactly sized copy: a read past the terminator is caught.
  char *text = static_cast<char *>(malloc(size + 1));
  memcpy(text, data, size);
  text[size] = '\0';

  dio_command first = parse_dio_command(text);
  check_result(first);
  dio_command again = parse_dio_command(text);
  check(same(first, again), "second parse differs");

  free(text);
  return 0;
}
