// The running wrenlink that serves a settings file: found among the
// processes by its name and the -p/--path it was started with (resolved
// from its own working directory), and signalled.
#pragma once

#include <sys/types.h>

// Sends sig to every wrenlink whose settings file is file. Returns how many
// were signalled, or -1 when file cannot be resolved.
int signal_wrenlink_serving(const char *file, int sig);
