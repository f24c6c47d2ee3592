// wrenlink-mqtt's command payloads: any bytes as one message on
// `<base>/output/set`. Besides the sanitizers: a taken command has a value
// of 0 or 1 and a timeout in range, came from at most 256 bytes, is "ON",
// "OFF" or a JSON object, and parses the same again; a refused one says why.
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "command_payload.h"

namespace {

void check(bool ok, const char *what) {
  if (!ok) {
    fprintf(stderr, "fuzz_mqtt_command: %s\n", what);
    abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  // A copy of exactly SIZE bytes, so that any read past the end is caught.
  char *copy = static_cast<char *>(malloc(size ? size : 1));
  if (size) memcpy(copy, data, size);
  output_command cmd;
  const char *why = nullptr;
  int rc = command_payload_parse(copy, size, &cmd, &why);
  if (rc == 0) {
    check(size <= COMMAND_PAYLOAD_MAX, "a payload over the bound was taken");
    check(cmd.value == 0 || cmd.value == 1, "value out of range");
    check(cmd.timeout_s <= COMMAND_TIMEOUT_MAX, "timeout out of range");
    check(cmd.has_timeout || cmd.timeout_s == 0, "a timeout without the key");
    check(memchr(copy, '\0', size) == nullptr, "a NUL byte was taken");
    bool word = (size == 2 && memcmp(copy, "ON", 2) == 0) || (size == 3 && memcmp(copy, "OFF", 3) == 0);
    size_t i = 0;
    while (i < size && (copy[i] == ' ' || copy[i] == '\t' || copy[i] == '\n' || copy[i] == '\r')) ++i;
    check(word || (i < size && copy[i] == '{'), "neither a word nor an object");
    output_command again;
    check(command_payload_parse(copy, size, &again, nullptr) == 0 && again.value == cmd.value &&
              again.timeout_s == cmd.timeout_s && again.has_timeout == cmd.has_timeout,
          "a second parse differs");
  } else {
    check(rc == -1 && why != nullptr && *why != '\0', "a refusal without a reason");
  }
  free(copy);
  return 0;
}
