// wrenlink-modbus's settings file: any bytes as its content, read by the
// loader's in-memory entry. Besides the sanitizers: a taken file gives a
// record within every setting's range and prints nothing; a refused one
// leaves the defaults and prints exactly one safe log line (log_line_check.h)
// that names the file and a line of it.
#include <arpa/inet.h>
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <string>

#include "log_line_check.h"
#include "stderr_capture.h"
#include "modbus_settings.h"

namespace {

void check(bool ok, const char *what, const std::string &detail = "") {
  if (!ok) {
    fprintf(stderr, "fuzz_modbus_settings: %s %s\n", what, detail.c_str());
    abort();
  }
}

bool is_address(const char *s) {
  unsigned char buf[16];
  return inet_pton(AF_INET, s, buf) == 1 || inet_pton(AF_INET6, s, buf) == 1;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  fuzz_stderr::open_scratch("/tmp", "fuzz_modbus_settings_err");
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  static modbus_settings s, defaults;
  modbus_settings_defaults(&defaults);
  fuzz_stderr::capture();
  int rc = modbus_settings_parse(&s, "m.conf", reinterpret_cast<const char *>(data), size);
  const std::string err = fuzz_stderr::release();
  if (rc == 0) {
    check(err.empty(), "taken file printed", err);
    check(is_address(s.listen), "listen not an address", s.listen);
    check(s.port >= 1, "port 0");
    check(s.unit_id >= 1 && s.unit_id <= 247, "unit id out of range");
    check(s.max_connections >= 1 && s.max_connections <= MODBUS_CONNECTIONS_MAX, "connections out of range");
    check(s.idle_timeout_s >= 1 && s.idle_timeout_s <= 86400, "idle timeout out of range");
    check(s.allow.count <= FILTER_ENTRIES_MAX, "too many allowed");
    for (size_t i = 0; i < s.allow.count; i++) check(s.allow.entries[i].prefix <= 128, "prefix over 128");
  } else {
    check(rc == -1, "failure other than -1");
    check(!memcmp(&s, &defaults, sizeof s), "refused file left settings");
    check(!err.empty() && err.back() == '\n' && err.find('\n') == err.size() - 1, "not one line", err);
    check(err.rfind("m.conf:", 0) == 0 && err.size() > 7 && err[7] >= '1' && err[7] <= '9', "no file and line", err);
    std::string raw;
    check(fuzz_log::line_safe(err.substr(0, err.size() - 1), &raw), "not a safe log line", err);
  }
  return 0;
}
