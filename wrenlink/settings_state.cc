/*
 * Keeps one process-wide record that the setters overwrite in place and the getter hands out by
 * address, so a reader sees later changes through the same pointer.
 */
#include "settings_state.h"

#include <stdio.h>
#include <time.h>

namespace {

settings_state state = {"", 0, false, "", nullptr, false};

}  // namespace

void settings_state_loaded(const char *file, const wrenlink_settings *current, bool events_on) {
  // Only the pointer is stored, so the string must outlive its use here.
  state.file = file ? file : "";
  state.loaded_utc_s = static_cast<int64_t>(time(nullptr));
  state.reload_refused = false;
  state.reason[0] = '\0';
  state.current = current;
  state.events_on = events_on;
}

void settings_state_refused(const char *reason) {
  state.reload_refused = true;
  snprintf(state.reason, sizeof state.reason, "%s", reason ? reason : "");
}

const settings_state *settings_state_get(void) { return &state; }
