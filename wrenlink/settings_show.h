// The settings file as the settings tool shows it: every setting as JSON,
// the password only as whether one is set.
#pragma once

#include <json-c/json.h>

#include "settings_file.h"

// A new object (the caller puts it) of the loaded settings of file.
json_object *settings_show(const wrenlink_settings *s, const char *file);
