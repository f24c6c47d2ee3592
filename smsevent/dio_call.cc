/*
 * Makes one synchronous bus call on a connection of its own: looks up the object, builds the
 * two-string message, invokes the method and turns each failure into a line of text for the
 * caller.
 */
#include "dio_call.h"

#include <libubus.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace {

// Static storage starts zeroed, which matters because the final blob_buf_free also runs when a
// failed lookup skipped blob_buf_init.
blob_buf call_buf;

}  // namespace

int dio_call(const char *msg, const char *number, int timeout_ms, char *reason, size_t reason_size) {
  struct ubus_context *ctx = ubus_connect(nullptr);
  if (!ctx) {
    snprintf(reason, reason_size, "cannot connect to the bus at %s: %s", UBUS_UNIX_SOCKET, strerror(errno));
    return -1;
  }
  // Stays -1 unless the call succeeds; reason is written only on failure.
  int rc = -1;
  uint32_t id = 0;
  int status = ubus_lookup_id(ctx, "ubus_dio_obj", &id);
  if (status != UBUS_STATUS_OK) {
    snprintf(reason, reason_size, "wrenlink is not on the bus (ubus_dio_obj: %s)", ubus_strerror(status));
  } else if (blob_buf_init(&call_buf, 0) != 0 || blobmsg_add_string(&call_buf, "msg", msg) != 0 ||
             blobmsg_add_string(&call_buf, "number", number) != 0) {
    snprintf(reason, reason_size, "out of memory for the bus message");
  } else {
    status = ubus_invoke(ctx, id, "ubus_dio_method", call_buf.head, nullptr, nullptr, timeout_ms);
    if (status == UBUS_STATUS_OK)
      rc = 0;
    else if (status == UBUS_STATUS_TIMEOUT)
      snprintf(reason, reason_size, "no acknowledgement from wrenlink within %d s", timeout_ms / 1000);
    else
      snprintf(reason, reason_size, "wrenlink did not take the message: %s", ubus_strerror(status));
  }
  blob_buf_free(&call_buf);
  ubus_free(ctx);
  return rc;
}
