/*
 * Builds one JSON object from a settings record, adding key after key to the same json-c object
 * and returning it at the end. Helpers turn counted arrays, line choices and the command mode into
 * strings, while the password contributes only a boolean. The record is only read, and nothing is
 * kept between calls.
 */
#include "settings_show.h"

#include <stdio.h>

namespace {

// A count of 0 gives an empty array rather than null. Each row must be NUL-terminated, since the
// string is read up to its terminator.
json_object *string_list(const char (*items)[SETTINGS_NUMBER_MAX + 2], size_t count) {
  json_object *a = json_object_new_array();
  for (size_t i = 0; i < count; i++) json_object_array_add(a, json_object_new_string(items[i]));
  return a;
}

// The name wins over the offset. An empty name with offset 17 gives the string "17", so the key
// holds a string either way.
void add_line(json_object *o, const char *key, const char *name, unsigned offset) {
  char text[16];
  if (!name[0]) snprintf(text, sizeof text, "%u", offset);
  json_object_object_add(o, key, json_object_new_string(name[0] ? name : text));
}

// The listed case leaves the switch for the final return, so a value outside the three cases also
// reads "senders".
const char *sms_mode(const wrenlink_settings *s) {
  switch (s->commands) {
    case SETTINGS_COMMANDS_OFF:
      return "off";
    case SETTINGS_COMMANDS_OPEN:
      return "open";
    case SETTINGS_COMMANDS_LISTED:
      break;
  }
  return "senders";
}

}  // namespace

json_object *settings_show(const wrenlink_settings *s, const char *file) {
  json_object *o = json_object_new_object();
  json_object_object_add(o, "file", json_object_new_string(file));
  json_object_object_add(o, "senders", string_list(s->senders, s->sender_count));
  json_object_object_add(o, "password_set", json_object_new_boolean(s->password_len > 0));
  json_object_object_add(o, "sms", json_object_new_string(sms_mode(s)));
  json_object_object_add(o, "alarms", string_list(s->alarms, s->alarm_count));
  static const char *const on[] = {"0", "1", "both"};
  // The index is bounded before the table is read: -1 or 3 becomes 2 and shows as "both", as 2
  // itself does.
  json_object_object_add(o, "alarm_on",
                         json_object_new_string(on[s->alarm_on < 0 || s->alarm_on > 2 ? 2 : s->alarm_on]));
  json_object_object_add(o, "alarm_text_1", json_object_new_string(s->alarm_text[1]));
  json_object_object_add(o, "alarm_text_0", json_object_new_string(s->alarm_text[0]));
  json_object_object_add(o, "alarm_interval", json_object_new_int64(s->alarm_interval_s));
  json_object_object_add(o, "debounce", json_object_new_int64(s->debounce_ms));
  // Events are on with a settings file unless it says "events off".
  json_object_object_add(o, "events", json_object_new_boolean(s->events != 0));
  json_object_object_add(o, "chip", json_object_new_string(s->chip));
  add_line(o, "output_line", s->output_line_name, s->output_line_offset);
  add_line(o, "input_line", s->input_line_name, s->input_line_offset);
  json_object *ipsec = json_object_new_array();
  // "all" does not replace the named entries; when both are set it comes first and the names
  // follow.
  if (s->ipsec_all) json_object_array_add(ipsec, json_object_new_string("all"));
  for (size_t i = 0; i < s->ipsec_count; i++) json_object_array_add(ipsec, json_object_new_string(s->ipsec[i]));
  json_object_object_add(o, "alarm_ipsec", ipsec);
  json_object_object_add(o, "alarm_ipsec_grace", json_object_new_int64(s->ipsec_grace_s));
  json_object_object_add(o, "alarm_ipsec_text_1", json_object_new_string(s->ipsec_text[1]));
  json_object_object_add(o, "alarm_ipsec_text_0", json_object_new_string(s->ipsec_text[0]));
  return o;
}
