/*
 * Texts of the bus status codes.
 */
#include <libubus.h>

#include <stdio.h>

namespace {

constexpr const char *status_texts[__UBUS_STATUS_LAST] = {
    "Success",
    "Invalid command",
    "Invalid argument",
    "Method not found",
    "Not found",
    "No response",
    "Permission denied",
    "Request timed out",
    "Operation not supported",
    "Unknown error",
    "Connection failed",
    "Out of memory",
    "Parsing message data failed",
    "System error",
};

/* One buffer for the process, as the reference library has: thread-local
 * storage in this position-independent library would make every program that
 * links it need the dynamic loader's own library (__tls_get_addr). Only the
 * loop thread formats bus errors. */
char unknown_text[32];

}  // namespace

const char *ubus_strerror(int error) {
  if (error >= 0 && error < __UBUS_STATUS_LAST) return status_texts[error];
  snprintf(unknown_text, sizeof(unknown_text), "Unknown error: %d", error);
  return unknown_text;
}
