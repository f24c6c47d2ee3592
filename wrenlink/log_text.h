// Outside text (SMS text, sender numbers, paths) into wrenlink's log lines on
// standard output, escaped with the project's one escaping (log_escape.h) so
// that every log line stays one line and a line that looks like the
// daemon's own was written by the daemon. Any length: the text is escaped
// in pieces that never split a UTF-8 character.
#pragma once

#include <cstddef>

void log_put(const char *text, size_t len);
void log_put_str(const char *text);

// log_put with a context, the shape of sms_password_mask's sink, so that a
// masked message goes to the log as sms_password_mask(..., log_put_piece, nullptr).
void log_put_piece(void *ctx, const char *piece, size_t len);
