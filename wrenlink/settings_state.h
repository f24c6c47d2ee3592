// What the daemon tells of its settings ("gpio info"): the file, when it was
// last loaded, whether the last reload was refused and why, the record in
// use and whether bus events are on. Main thread only; the loaders keep it
// current through the setters below.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "settings_file.h"

constexpr size_t SETTINGS_REASON_MAX = 255;

struct settings_state {
  const char *file;                      // "" without -p
  int64_t loaded_utc_s;                  // the last successful load
  bool reload_refused;                   // the last reload was refused
  char reason[SETTINGS_REASON_MAX + 1];  // the loader's message then, else ""
  const wrenlink_settings *current;      // the record in use; null without a file
  bool events_on;
};

// A load of `file` (null: no file) into `current` succeeded now; clears a
// refusal.
void settings_state_loaded(const char *file, const wrenlink_settings *current, bool events_on);

// A reload was refused with the loader's message (cut to fit); the settings
// in use stay.
void settings_state_refused(const char *reason);

const settings_state *settings_state_get(void);
