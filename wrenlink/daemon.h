// wrenlink's entry and lifecycle: command line, worker threads, the two bus
// objects, the event loop, and the shutdown order.
#pragma once

// Runs the daemon; returns the process's exit status.
int wrenlink_main(int argc, char **argv);
