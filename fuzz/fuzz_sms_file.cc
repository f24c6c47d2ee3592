// smsd's received-message files: any bytes as the content of one file.
// Besides the sanitizers, an accepted message must be what the bus call
// needs (a phone number, valid UTF-8 without NUL) and a refused one must
// say why and carry nothing, in one safe log line (log_line_check.h): the
// handler prints the reason into smsd's log.
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <string>

#include "log_line_check.h"
#include "sms_charset.h"
#include "sms_file.h"

namespace {

void check(bool ok, const char *what) {
  if (!ok) {
    fprintf(stderr, "fuzz_sms_file: %s\n", what);
    abort();
  }
}

bool phone_number(const char *s) {
  if (*s == '+') s++;
  size_t n = 0;
  for (; s[n] != '\0'; n++)
    if (s[n] < '0' || s[n] > '9') return false;
  return n >= 1 && n <= SMS_NUMBER_DIGITS_MAX;
}

sms_message msg;
char copy[SMS_TEXT_MAX];

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  int rc = sms_file_parse(reinterpret_cast<const char *>(data), size, &msg);
  check(memchr(msg.reason, '\0', sizeof msg.reason) != nullptr, "reason not terminated");
  if (rc != 0) {
    check(rc == -1, "failure other than -1");
    check(msg.reason[0] != '\0', "refusal without a reason");
    std::string raw;
    check(fuzz_log::line_safe(msg.reason, &raw), "reason not a safe log line");
    check(msg.number[0] == '\0' && msg.text_len == 0, "refused message with content");
    return 0;
  }
  check(msg.reason[0] == '\0', "accepted message with a reason");
  check(phone_number(msg.number), "number the sender list could not hold");
  check(msg.text_len <= SMS_TEXT_MAX && strlen(msg.text) == msg.text_len, "text with a NUL or a wrong length");
  utf8_out out{copy, sizeof copy, 0};
  const char *why = nullptr;
  check(utf8_to_utf8(reinterpret_cast<const unsigned char *>(msg.text), msg.text_len, &out, &why) == 0,
        "text is not valid UTF-8");
  return 0;
}
