// Edge events of the simulated chip, delivered as the kernel delivers them:
// through a descriptor the requester polls and reads, one struct
// gpioevent_data (<linux/gpio.h>) per edge, stamped with CLOCK_MONOTONIC,
// rising or falling by the line's logical value. The kernel's queue holds 16
// events a request and drops new ones while full; so does this one.
//
// The descriptor is the read end of a FIFO beside the state file, made at the
// request and removed at release. The requester keeps a write end open too,
// so that the read end never reports a hang-up and reads block like the
// kernel's when the queue is empty. Whoever changes a level (the control
// side) writes the event while it holds the state file's lock.
#pragma once

#include <stddef.h>

#include "sim_state.h"

// Events the kernel queues for one line request (struct lineevent_state).
constexpr unsigned SIM_EVENT_QUEUE = 16;

// The FIFO of line `offset`: "<state file>.line<offset>.events". -1 with
// ENAMETOOLONG when it does not fit `size`.
int sim_event_path(const char *state_file, unsigned offset, char *out, size_t size);

// The requester's side: makes the FIFO anew and opens it. *read_fd is
// blocking, close-on-exec; *keep_fd is the write end held open. -1 with errno.
int sim_event_open(const char *state_file, unsigned offset, int *read_fd, int *keep_fd);

// Ends the requester's side: closes both ends and removes the FIFO.
void sim_event_close(const char *state_file, unsigned offset, int read_fd, int keep_fd);

// The level of line `offset` has just changed to its current value: queues
// one event when its request watches that edge (counting it in `events`, or
// in `dropped` when the queue is full or the requester is gone). Call with
// the state file locked.
void sim_event_emit(const char *state_file, unsigned offset, sim_line *line);
