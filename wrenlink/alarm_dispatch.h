// From settled input changes to alarm messages: the alarm policy decides,
// a one-shot loop timeout waits for the end of an interval with a held
// change, the text of the value is expanded with the local time of the
// change, and the sender spools it.
#pragma once

#include <stdint.h>

#include "settings_file.h"

// Takes the policy and texts from the settings (kept by pointer).
void alarm_dispatch_init(const wrenlink_settings *settings);

// New settings in the same record (a reload): a held alarm goes out at its
// time with the new texts; with no recipient left it is dropped (one line).
void alarm_dispatch_reconfigure(const wrenlink_settings *settings);

// A settled change (input_watch.h's clock).
void alarm_dispatch_change(int value, uint64_t changed_ms);

void alarm_dispatch_stop(void);
