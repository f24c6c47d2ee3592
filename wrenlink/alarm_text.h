// Alarm message texts: the `%t`, `%h`, `%n` and `%%` expansion, the check that a text
// fits one SMS, and its bytes for the SMS service's spool file.
//
// One SMS holds 160 septets of the GSM 7-bit alphabet (a character of its
// extension table takes two) or, for a text with any character outside that
// alphabet, 70 UTF-16 units. The spool file names its alphabet: ISO for a
// GSM text, which the SMS service sends in 7-bit, UCS2 (UTF-16 big-endian)
// otherwise, which it sends as Unicode. A GSM text is written in UTF-8, as
// configured: the service reads UTF-8 wherever its ISO texts hold it, so
// ISO-8859-15 bytes that happen to form UTF-8 would be misread. It has no
// way to send the currency sign, which arrives as the euro sign.
#pragma once

#include <stddef.h>
#include <time.h>

constexpr size_t ALARM_SMS_SEPTETS = 160;
constexpr size_t ALARM_SMS_UCS2_UNITS = 70;
// Room for any text that fits one SMS, expanded or encoded, with its NUL.
constexpr size_t ALARM_TEXT_SIZE = 4 * ALARM_SMS_SEPTETS + 1;
// `%t`: the local time of the change.
constexpr const char *ALARM_TIME_FORMAT = "%Y-%m-%d %H:%M:%S";

enum alarm_alphabet {
  ALARM_ALPHABET_GSM = 0,
  ALARM_ALPHABET_UCS2 = 1,
};

// What a text's `%h` and `%n` stand for: the host name, and the tunnel's
// connection name (null: `%n` is refused, as in the input's texts).
struct alarm_text_vars {
  const char *host;
  const char *name;
};

// Writes `tmpl` with `%t` replaced by `when`, `%h` and `%n` by vars (null:
// an empty host, no `%n`) and `%%` by `%` into out (size bytes,
// NUL-terminated). -1 with *reason (a fixed text) for any other `%`
// sequence, or when out has no room.
int alarm_text_expand(const char *tmpl, const struct tm *when, const alarm_text_vars *vars, char *out, size_t size,
                      const char **reason);

// 0 when the UTF-8 text fits one SMS, with its alphabet and its size in
// septets or UTF-16 units; -1 with *reason when it does not, or is no valid
// UTF-8.
int alarm_text_fit(const char *text, int *alphabet, size_t *units, const char **reason);

// The load-time check of a configured text: expanded with any time and
// vars, it must fit one SMS. 0, or -1 with *reason.
int alarm_text_check(const char *tmpl, const alarm_text_vars *vars, const char **reason);

// A text that no longer fits one SMS (a longer host name since the load) is
// cut at a character boundary until it does: 1 when cut, 0 when it fitted,
// -1 when it is no valid UTF-8 (left as it is).
int alarm_text_cut(char *text);

// The spool file's bytes for a text that fits: the alphabet's header value
// ("ISO" or "UCS2") in *header and the text (UTF-8 or UTF-16BE) in out (cap bytes, *len
// used; no NUL added). -1 with *reason when it does not fit or out is short.
int alarm_text_encode(const char *text, const char **header, char *out, size_t cap, size_t *len, const char **reason);
