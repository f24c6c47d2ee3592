// A settings file replaced whole or not at all: the new text is written
// under a temporary name beside the old file (mode 0600 while written, then
// the old file's owner and mode), synced, checked by the loader under the
// file's own name, and only then renamed over it.
#pragma once

#include <stddef.h>

// 0 when path now holds text; -1 when the loader refused it (its message,
// one line without the line end, in message; the old file is untouched);
// -2 when it could not be written (why in message).
int settings_write_checked(const char *path, const char *text, size_t len, char *message, size_t message_size);

// Runs the loader on path with its messages into message (the first line).
// Returns the loader's result: 0 good, -1 bad, -2 unreadable.
int settings_check_quietly(const char *path, const char *shown, char *message, size_t message_size);
