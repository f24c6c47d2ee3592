// Identity of a process that owns a line request: its pid and start time.
#pragma once

#include <sys/types.h>

// Start time of a process (clock ticks after boot, from /proc), 0 when the
// process does not exist or has ended (a zombie has closed its descriptors).
unsigned long long sim_process_start(pid_t pid);

// True when `pid` is still the running process that started at `start`
// (0: unknown, any process with that pid).
bool sim_process_alive(pid_t pid, unsigned long long start);
