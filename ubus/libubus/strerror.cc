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

/* Per thread, so that two threads formatting unknown codes do not clash. */
thread_local char unknown_text[32];

} // namespace

const char *ubus_strerror(int error)
{
	if (error >= 0 && error < __UBUS_STATUS_LAST)
		return status_texts[error];
	snprintf(unknown_text, sizeof(unknown_text), "Unknown error: %d", error);
	return unknown_text;
}
