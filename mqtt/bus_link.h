// The bus side: one connection to the bus daemon, reconnected when it goes
// away; listens to gpio.*, ipsec.* and the bus's object events, reads
// "gpio info", "ipsec-status conns" and "sas" again after every reconnect of
// either side and after each tunnel event, and sets the output for commands.
// Every call is asynchronous, with a deadline of its own: the loop never
// waits for an answer.
#pragma once

#include "command_payload.h"

constexpr int BUS_RECONNECT_MS = 1000;
constexpr int BUS_CALL_DEADLINE_MS = 5000;

// 0, or -1 when the bus cannot be reached at start (the caller exits).
int bus_link_start();
// Hands a command to "gpio set": one call at a time, and while it runs at
// most one command waits, the newest; older waiting ones are dropped and
// counted. Commands are bounded whatever the broker delivers.
void bus_link_set_output(const output_command *c);
void bus_link_stop();
