// SIGHUP asks the daemon to read its settings file again. The signal is
// blocked before the worker threads start, so that they inherit the mask
// and it only ever reaches the main thread; its handler writes one byte
// into a pipe that the main loop watches (any libubox has descriptors, not
// every one has signal watchers), and the loop does the work.
#pragma once

// Blocks SIGHUP in the calling thread (and every thread it starts from now
// on) and installs the handler. Call first, before any thread starts. -1
// with errno when the pipe or the handler cannot be made.
int reload_signal_install(void);

// Watches the pipe in the loop (after uloop_init) and unblocks SIGHUP in
// the calling thread: each SIGHUP, however many arrive before the loop
// reads, makes one call of on_reload.
int reload_signal_watch(void (*on_reload)(void));

void reload_signal_stop(void);
