/*
 * Loads the settings file into one record, or leaves that record at its defaults and prints why.
 * settings_file_load_as sets the defaults, then passes each line from read_line to parse_line,
 * which takes it as a sender number or looks up its keyword and calls the parser in that row.
 * Parsers write straight into the record, and the first refusal ends the load. Rules that span
 * several lines, and the choice of who may command, wait for check_whole_file. A cursor carries
 * the shown file name and the line number to refuse, which words the messages.
 */
#include "settings_file.h"

#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "alarm_text.h"
#include "log_escape.h"
#include "sms_password.h"

// Looked up again at each write and shared by all loads in the process, so a caller that sets it
// must keep the stream open until the load returns.
FILE *settings_messages = nullptr;

namespace {

// Where the loader is, for its messages: path is the name they show.
struct settings_cursor {
  const char *path;
  // Counted from 1; 0 means the message concerns the whole file, and refuse then prints no number.
  int line_no;
};

// Where the messages go: standard error unless a caller chose otherwise.
FILE *messages_to() { return settings_messages ? settings_messages : stderr; }

// The keyword and value of one line, cut out of the line buffer.
struct settings_line {
  // Has no NUL at its end, as the rest of the line follows it: read it with keyword_len.
  const char *keyword;
  size_t keyword_len;
  char *value;  // after the blanks that follow the keyword; NUL-terminated
  size_t value_len;
};

// Space and the run from '\t' (9) to '\r' (13), whatever the locale. Because '\r' counts, files
// with CRLF line ends load: the '\r' that read_line leaves is trimmed as a trailing blank.
bool is_blank(unsigned char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }
bool is_digit(unsigned char c) { return c >= '0' && c <= '9'; }

// The path comes from the command line: escaped like any outside text.
void print_path(const char *path) {
  char shown[LOG_ESCAPE_MAX(256)];
  size_t need = log_escape_str(path, shown, sizeof shown);
  fputs(shown, messages_to());
  // A need as large as the buffer means the escaped path was cut; the dots say so.
  if (need >= sizeof shown) fputs("...", messages_to());
}

// The attribute lets the compiler check the arguments against fmt. Nothing is returned, so a
// parser must still return -1 itself after calling this.
__attribute__((format(printf, 2, 3))) void refuse(const settings_cursor *at, const char *fmt, ...) {
  print_path(at->path);
  if (at->line_no > 0) fprintf(messages_to(), ":%d", at->line_no);
  fputs(": ", messages_to());
  va_list args;
  va_start(args, fmt);
  vfprintf(messages_to(), fmt, args);
  va_end(args);
  fputc('\n', messages_to());
}

// A line that is only '+', digits and blanks was meant as a number and may
// be shown; nothing else may (it could be the secret).
bool is_would_be_number(const char *s, size_t len) {
  if (len == 0) return false;
  for (size_t i = 0; i < len; i++) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c != '+' && !is_digit(c) && !is_blank(c)) return false;
  }
  return true;
}

// The '+' does not count towards the limit: '+' with 32 digits (33 bytes) passes, 33 digits do
// not, and a lone '+' fails for want of a digit. The number arrays hold SETTINGS_NUMBER_MAX + 2
// bytes, just this longest form and its NUL, so callers copy without another check.
bool is_valid_number(const char *s, size_t len) {
  size_t i = (len > 0 && s[0] == '+') ? 1 : 0;
  if (len - i == 0 || len - i > SETTINGS_NUMBER_MAX) return false;
  for (; i < len; i++)
    if (!is_digit(static_cast<unsigned char>(s[i]))) return false;
  return true;
}

// Compares bytes, so "+49151" and "49151" are two different senders.
bool is_listed(const wrenlink_settings *s, const char *number, size_t len) {
  for (size_t i = 0; i < s->sender_count; i++)
    if (strlen(s->senders[i]) == len && memcmp(s->senders[i], number, len) == 0) return true;
  return false;
}

// The lengths must agree first: strncasecmp over value_len bytes alone would let "o", or an empty
// value, match "on".
bool value_is(const settings_line *l, const char *word) {
  return l->value_len == strlen(word) && strncasecmp(l->value, word, l->value_len) == 0;
}

// ---- one parser per keyword ------------------------------------------------
// Each returns 0, or -1 after refusing the line. A value is never echoed:
// a keyword's value may be a mistyped secret.

int parse_password(const settings_cursor *at, const settings_line *l, wrenlink_settings *s) {
  if (s->password_line) {
    refuse(at, "a second password line");
    return -1;
  }
  if (!sms_password_valid(l->value, l->value_len)) {
    refuse(at, "the password must be %zu to %zu printable ASCII characters without blanks", SMS_PASSWORD_MIN,
           SMS_PASSWORD_MAX);
    return -1;
  }
  // The copy has no bound of its own; it depends on sms_password_valid having refused a value that
  // is too long.
  memcpy(s->password, l->value, l->value_len);
  s->password[l->value_len] = '\0';
  s->password_len = l->value_len;
  s->password_line = at->line_no;
  return 0;
}

int parse_open(const settings_cursor *at, const settings_line *l, wrenlink_settings *s) {
  if (s->open_line) {
    refuse(at, "a second open line");
    return -1;
  }
  // A comment is already cut off by parse_line, so "open # everyone" arrives here with length 0
  // and passes.
  if (l->value_len != 0) {
    refuse(at, "'open' takes no value");
    return -1;
  }
  s->open_line = at->line_no;
  return 0;
}

int parse_commands(const settings_cursor *at, const settings_line *l, wrenlink_settings *s) {
  if (s->commands_line) {
    refuse(at, "a second commands line");
    return -1;
  }
  if (!value_is(l, "off") && !value_is(l, "on")) {
    refuse(at, "'commands' takes 'on' or 'off'");
    return -1;
  }
  // "commands on" merely leaves the flag at 0. It authorises nobody: without a number, a password
  // or "open", check_whole_file still refuses the file.
  s->commands_off = value_is(l, "off");
  s->commands_line = at->line_no;
  return 0;
}

// A single setting given twice is refused; *where remembers its line.
int once(const settings_cursor *at, int *where, const char *name) {
  // 0 can mean "not given" because settings_clear zeroes the record and lines count from 1. The
  // line is noted before its value is checked, which is harmless, as a bad value ends the load and
  // clears the record.
  if (*where) {
    refuse(at, "a second %s line (the first is line %d)", name, *where);
    return -1;
  }
  *where = at->line_no;
  return 0;
}

// A whole number from min to max, digits only.
bool parse_uint(const settings_line *l, unsigned min, unsigned max, unsigned *out) {
  // Nine digits keep v at 999999999 or less, so the arithmetic below cannot overflow a 32-bit
  // unsigned.
  if (l->value_len == 0 || l->value_len > 9) return false;
  unsigned v = 0;
  for (size_t i = 0; i < l->value_len; i++) {
    if (!is_digit(static_cast<unsigned char>(l->value[i]))) return false;
    v = v * 10 + static_cast<unsigned>(l->value[i] - '0');
  }
  // On a false return *out is left alone, so the field keeps its default.
  if (v < min || v > max) return false;
  *out = v;
  return true;
}

int parse_alarm(const settings_cursor *at, const settings_line *l, wrenlink_settings *s) {
  if (!is_valid_number(l->value, l->value_len)) {
    refuse(at, "'alarm' takes a phone number: an optional '+' and 1 to %zu digits", SETTINGS_NUMBER_MAX);
    return -1;
  }
  // A repeat is dropped before the limit is tested, so naming a recipient twice is no error even
  // when the list is full.
  for (size_t i = 0; i < s->alarm_count; i++)
    if (strcmp(s->alarms[i], l->value) == 0) return 0;
  if (s->alarm_count == SETTINGS_ALARMS_MAX) {
    refuse(at, "more than %zu alarm recipients", SETTINGS_ALARMS_MAX);
    return -1;
  }
  memcpy(s->alarms[s->alarm_count], l->value, l->value_len + 1);
  s->alarm_count++;
  return 0;
}

int parse_alarm_on(const settings_cursor *at, const settings_line *l, wrenlink_settings *s) {
  if (once(at, &s->alarm_on_line, "alarm_on") < 0) return -1;
  if (value_is(l, "1")) {
    s->alarm_on = 1;
  } else if (value_is(l, "0")) {
    s->alarm_on = 0;
  } else if (value_is(l, "both")) {
    s->alarm_on = 2;
  } else {
    refuse(at, "'alarm_on' takes 1, 0 or 'both'");
    return -1;
  }
  return 0;
}

// The host name as the texts' %h gives it now.
void host_name(char *out, size_t size) {
  // gethostname may leave a name it had to cut without a NUL, so the last byte is set in any case.
  // A failure gives an empty name.
  if (gethostname(out, size) != 0) out[0] = '\0';
  out[size - 1] = '\0';
}

// value is the input state the text is for, and also the index into both arrays: 0 or 1.
int parse_alarm_text(const settings_cursor *at, const settings_line *l, wrenlink_settings *s, int value) {
  if (once(at, &s->alarm_text_line[value], value ? "alarm_text_1" : "alarm_text_0") < 0) return -1;
  const char *why = nullptr;
  if (l->value_len == 0) {
    refuse(at, "'alarm_text_%d' needs a text", value);
    return -1;
  }
  char host[256];
  host_name(host, sizeof host);
  // The null stands where check_ipsec puts a connection name; an input alarm has none.
  const alarm_text_vars vars = {host, nullptr};
  if (alarm_text_check(l->value, &vars, &why) < 0) {
    refuse(at, "'alarm_text_%d': %s", value, why);
    return -1;
  }
  // The value is part of one line, so it is shorter than SETTINGS_LINE_MAX and fits the array with
  // its NUL.
  memcpy(s->alarm_text[value], l->value, l->value_len + 1);
  return 0;
}

int parse_alarm_text_1(const settings_cursor *at, const settings_line *l, wrenlink_settings *s) {
  return parse_alarm_text(at, l, s, 1);
}

int parse_alarm_text_0(const settings_cursor *at, const settings_line *l, wrenlink_settings *s) {
  return parse_alarm_text(at, l, s, 0);
}

int parse_alarm_interval(const settings_cursor *at, const settings_line *l, wrenlink_settings *s) {
  if (once(at, &s->alarm_interval_line, "alarm_interval") < 0) return -1;
  if (!parse_uint(l, 0, 86400, &s->alarm_interval_s)) {
    refuse(at, "'alarm_interval' takes seconds from 0 to 86400");
    return -1;
  }
  return 0;
}

int parse_debounce(const settings_cursor *at, const settings_line *l, wrenlink_settings *s) {
  if (once(at, &s->debounce_line, "debounce") < 0) return -1;
  if (!parse_uint(l, 0, 10000, &s->debounce_ms)) {
    refuse(at, "'debounce' takes milliseconds from 0 to 10000");
    return -1;
  }
  return 0;
}

int parse_events(const settings_cursor *at, const settings_line *l, wrenlink_settings *s) {
  if (once(at, &s->events_line, "events") < 0) return -1;
  if (!value_is(l, "on") && !value_is(l, "off")) {
    refuse(at, "'events' takes 'on' or 'off'");
    return -1;
  }
  s->events = value_is(l, "on") ? 1 : 0;
  return 0;
}

bool is_name_char(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || is_digit(c) || c == '_' || c == '-' || c == '.';
}

int parse_chip(const settings_cursor *at, const settings_line *l, wrenlink_settings *s) {
  if (once(at, &s->chip_line, "chip") < 0) return -1;
  // A leading '/' makes the value a path and allows further slashes. Without it a slash is
  // refused, as in "gpio/0".
  bool path = l->value_len > 0 && l->value[0] == '/';
  bool ok = l->value_len > 0;
  for (size_t i = 0; i < l->value_len && ok; i++) {
    unsigned char c = static_cast<unsigned char>(l->value[i]);
    ok = is_name_char(c) || (path && c == '/');
  }
  const char *prefix = path ? "" : "/dev/";
  // The limit applies to the finished path: "gpiochip0" counts as 5 + 9 = 14 bytes. Past this test
  // snprintf cannot cut the result.
  if (!ok || strlen(prefix) + l->value_len > SETTINGS_CHIP_MAX) {
    refuse(at, "'chip' takes a device path or a chip name such as gpiochip0");
    return -1;
  }
  snprintf(s->chip, sizeof s->chip, "%s%s", prefix, l->value);
  return 0;
}

// A line by offset (digits) or by its name.
int parse_line_choice(const settings_cursor *at, const settings_line *l, const char *keyword, char *name,
                      unsigned *offset) {
  // The offset is tried first, so a line whose name is "7" cannot be chosen by that name. The
  // empty name is the mark that the offset counts.
  if (parse_uint(l, 0, 65535, offset)) {
    name[0] = '\0';
    return 0;
  }
  bool ok = l->value_len > 0 && l->value_len <= SETTINGS_LINE_NAME_MAX;
  for (size_t i = 0; i < l->value_len && ok; i++) {
    unsigned char c = static_cast<unsigned char>(l->value[i]);
    ok = c > ' ' && c < 0x7f;
  }
  if (!ok) {
    refuse(at, "'%s' takes a line offset or a line name of at most %zu printable characters", keyword,
           SETTINGS_LINE_NAME_MAX);
    return -1;
  }
  memcpy(name, l->value, l->value_len + 1);
  return 0;
}

int parse_output_line(const settings_cursor *at, const settings_line *l, wrenlink_settings *s) {
  if (once(at, &s->output_line_line, "output_line") < 0) return -1;
  return parse_line_choice(at, l, "output_line", s->output_line_name, &s->output_line_offset);
}

int parse_input_line(const settings_cursor *at, const settings_line *l, wrenlink_settings *s) {
  if (once(at, &s->input_line_line, "input_line") < 0) return -1;
  return parse_line_choice(at, l, "input_line", s->input_line_name, &s->input_line_offset);
}

// Bytes from 0x80 up pass, so UTF-8 names are accepted; controls, space and DEL are not.
bool is_connection_char(unsigned char c) { return c > ' ' && c != 0x7f; }

int parse_alarm_ipsec(const settings_cursor *at, const settings_line *l, wrenlink_settings *s) {
  if (once(at, &s->alarm_ipsec_line, "alarm_ipsec") < 0) return -1;
  // Must come before the loop, which refuses "all" as one word among others. ipsec_count stays 0
  // in this case.
  if (value_is(l, "all")) {
    s->ipsec_all = 1;
    return 0;
  }
  const char *p = l->value;
  const char *end = l->value + l->value_len;
  // Takes the value word by word. "a b a" stores a and b; the second a is found by the search
  // below and skipped, so ipsec_count ends at 2.
  while (p < end) {
    while (p < end && is_blank(static_cast<unsigned char>(*p))) p++;
    const char *word = p;
    while (p < end && !is_blank(static_cast<unsigned char>(*p))) {
      if (!is_connection_char(static_cast<unsigned char>(*p))) {
        refuse(at, "'alarm_ipsec' takes connection names of printable characters, or 'all'");
        return -1;
      }
      p++;
    }
    size_t len = static_cast<size_t>(p - word);
    if (len == 0) break;
    // Caught at any place in the list; otherwise "vpn1 all" would watch a connection called "all"
    // instead of every one.
    if (len == 3 && strncasecmp(word, "all", 3) == 0) {
      refuse(at, "'alarm_ipsec all' takes no connection names beside it");
      return -1;
    }
    if (len > SETTINGS_IPSEC_NAME_MAX) {
      refuse(at, "'alarm_ipsec': a connection name is longer than %zu bytes", SETTINGS_IPSEC_NAME_MAX);
      return -1;
    }
    bool seen = false;
    for (size_t i = 0; i < s->ipsec_count && !seen; i++)
      seen = strlen(s->ipsec[i]) == len && memcmp(s->ipsec[i], word, len) == 0;
    if (seen) continue;
    if (s->ipsec_count == SETTINGS_IPSEC_MAX) {
      refuse(at, "'alarm_ipsec' names more than %zu connections", SETTINGS_IPSEC_MAX);
      return -1;
    }
    // The word is cut out by length and the next name may follow it, so the NUL is written
    // separately.
    memcpy(s->ipsec[s->ipsec_count], word, len);
    s->ipsec[s->ipsec_count][len] = '\0';
    s->ipsec_count++;
  }
  if (s->ipsec_count == 0) {
    refuse(at, "'alarm_ipsec' takes connection names, or 'all'");
    return -1;
  }
  return 0;
}

int parse_alarm_ipsec_grace(const settings_cursor *at, const settings_line *l, wrenlink_settings *s) {
  if (once(at, &s->alarm_ipsec_grace_line, "alarm_ipsec_grace") < 0) return -1;
  if (!parse_uint(l, 0, 86400, &s->ipsec_grace_s)) {
    refuse(at, "'alarm_ipsec_grace' takes seconds from 0 to 86400");
    return -1;
  }
  return 0;
}

// Checked once the whole file is read, with the names it watches.
int parse_alarm_ipsec_text(const settings_cursor *at, const settings_line *l, wrenlink_settings *s, int value) {
  if (once(at, &s->alarm_ipsec_text_line[value], value ? "alarm_ipsec_text_1" : "alarm_ipsec_text_0") < 0) return -1;
  if (l->value_len == 0) {
    refuse(at, "'alarm_ipsec_text_%d' needs a text", value);
    return -1;
  }
  memcpy(s->ipsec_text[value], l->value, l->value_len + 1);
  return 0;
}

int parse_alarm_ipsec_text_1(const settings_cursor *at, const settings_line *l, wrenlink_settings *s) {
  return parse_alarm_ipsec_text(at, l, s, 1);
}

int parse_alarm_ipsec_text_0(const settings_cursor *at, const settings_line *l, wrenlink_settings *s) {
  return parse_alarm_ipsec_text(at, l, s, 0);
}

// The table of keywords. A new setting is a row and a parser that fills its
// fields of the record; checks across settings go in check_whole_file.
struct settings_keyword {
  const char *name;
  // 1: the value is the rest of the line, a '#' included (the password).
  int value_to_line_end;
  int (*parse)(const settings_cursor *, const settings_line *, wrenlink_settings *);
};

// The order of the rows does not matter, as find_keyword compares whole names. A new setting whose
// value is free text needs a 1 in the middle column, or a '#' in the text would start a comment.
const settings_keyword keywords[] = {
    {"password", 1, parse_password},
    {"open", 0, parse_open},
    {"commands", 0, parse_commands},
    {"alarm", 0, parse_alarm},
    {"alarm_on", 0, parse_alarm_on},
    {"alarm_text_1", 1, parse_alarm_text_1},
    {"alarm_text_0", 1, parse_alarm_text_0},
    {"alarm_interval", 0, parse_alarm_interval},
    {"debounce", 0, parse_debounce},
    {"events", 0, parse_events},
    {"chip", 0, parse_chip},
    {"output_line", 0, parse_output_line},
    {"input_line", 0, parse_input_line},
    {"alarm_ipsec", 0, parse_alarm_ipsec},
    {"alarm_ipsec_grace", 0, parse_alarm_ipsec_grace},
    {"alarm_ipsec_text_1", 1, parse_alarm_ipsec_text_1},
    {"alarm_ipsec_text_0", 1, parse_alarm_ipsec_text_0},
};

const settings_keyword *find_keyword(const char *word, size_t len) {
  // Equal lengths are required, so "alarm" does not match the start of "alarm_on".
  for (const settings_keyword &k : keywords)
    if (strlen(k.name) == len && strncasecmp(k.name, word, len) == 0) return &k;
  return nullptr;
}

// ---- lines -----------------------------------------------------------------

void strip_comment_and_trailing_blanks(char *start, size_t *len) {
  // The comment goes first, then the blanks: "+49151  # desk" becomes "+49151  " and then
  // "+49151". The other way round, the blanks before the '#' would stay.
  char *hash = static_cast<char *>(memchr(start, '#', *len));
  if (hash) *len = static_cast<size_t>(hash - start);
  while (*len > 0 && is_blank(static_cast<unsigned char>(start[*len - 1]))) (*len)--;
  start[*len] = '\0';
}

int parse_number_line(const settings_cursor *at, char *start, size_t len, wrenlink_settings *s) {
  strip_comment_and_trailing_blanks(start, &len);
  if (!is_valid_number(start, len)) {
    // "+49 151" is shown in the message; "49x151" is not.
    if (is_would_be_number(start, len)) {
      // Its blanks may be tabs or other controls: escaped like any outside text.
      char shown[LOG_ESCAPE_MAX(SETTINGS_LINE_MAX)];
      log_escape(start, len, shown, sizeof shown);
      refuse(at, "malformed sender number '%s' (expected an optional '+' and 1 to %zu digits)", shown,
             SETTINGS_NUMBER_MAX);
    } else {
      refuse(at,
             "malformed sender number (not shown, as it may hold the password; expected an optional '+' and "
             "1 to %zu digits)",
             SETTINGS_NUMBER_MAX);
    }
    return -1;
  }
  // As with the recipients, a repeat is accepted and stored once, even with a full list.
  if (is_listed(s, start, len)) return 0;
  if (s->sender_count == SETTINGS_SENDERS_MAX) {
    refuse(at, "more than %zu sender numbers", SETTINGS_SENDERS_MAX);
    return -1;
  }
  memcpy(s->senders[s->sender_count], start, len);
  s->senders[s->sender_count][len] = '\0';
  s->sender_count++;
  return 0;
}

// A line that is neither a number nor a known keyword. Nothing of it is
// shown: "pasword x", "password=x" and a secret whose keyword was forgotten
// all land here.
void refuse_unknown_line(const settings_cursor *at, const char *word, size_t word_len) {
  constexpr char PASSWORD[] = "password";
  constexpr size_t PASSWORD_LEN = sizeof PASSWORD - 1;
  // The length test makes sure that word[8] lies inside the word. "password=x" has 10 bytes with
  // '=' at index 8; that one character is all the message shows.
  if (word_len > PASSWORD_LEN && strncasecmp(word, PASSWORD, PASSWORD_LEN) == 0 &&
      (word[PASSWORD_LEN] == '=' || word[PASSWORD_LEN] == ':')) {
    refuse(at, "'password' must be followed by a blank and the secret, not by '%c' (line not shown)",
           word[PASSWORD_LEN]);
    return;
  }
  refuse(at,
         "neither a sender number nor a known setting (line not shown, as it may hold the password; "
         "expected a number, 'password <secret>', 'open', 'commands off' or a setting such as 'alarm <number>')");
}

// Works in place: the value is cut out by writing a NUL into line, so the buffer must be writable
// and have room for a NUL at line[len].
int parse_line(const settings_cursor *at, char *line, size_t len, wrenlink_settings *s) {
  char *start = line;
  while (len > 0 && is_blank(static_cast<unsigned char>(*start))) {
    start++;
    len--;
  }
  if (len == 0 || *start == '#') return 0;
  unsigned char first = static_cast<unsigned char>(*start);
  // No keyword begins with '+' or a digit, so the first byte is enough to decide.
  if (first == '+' || is_digit(first)) return parse_number_line(at, start, len, s);

  settings_line l = {start, 0, nullptr, 0};
  while (l.keyword_len < len && !is_blank(static_cast<unsigned char>(start[l.keyword_len]))) l.keyword_len++;
  const settings_keyword *k = find_keyword(start, l.keyword_len);
  if (!k) {
    refuse_unknown_line(at, start, l.keyword_len);
    return -1;
  }
  // For "alarm +49151 # duty" the keyword is 5 bytes long, at_value becomes 6, and the value ends
  // as "+49151". A '#' does not end a keyword: "open#" is an unknown word.
  size_t at_value = l.keyword_len;
  while (at_value < len && is_blank(static_cast<unsigned char>(start[at_value]))) at_value++;
  l.value = start + at_value;
  l.value_len = len - at_value;
  if (k->value_to_line_end) {
    while (l.value_len > 0 && is_blank(static_cast<unsigned char>(l.value[l.value_len - 1]))) l.value_len--;
    l.value[l.value_len] = '\0';
  } else {
    strip_comment_and_trailing_blanks(l.value, &l.value_len);
  }
  return k->parse(at, &l, s);
}

// Reads one line of at most SETTINGS_LINE_MAX bytes into buf (line end
// dropped). Returns 1 for a line, 0 at the end of the file, -1 when the line
// is too long or holds a NUL byte (*why says which), -2 on a read error.
int read_line(FILE *f, char *buf, size_t *len, const char **why) {
  size_t n = 0;
  int c;
  // Tells an empty line from the end of the file: "\n" gives 1 with length 0, while EOF with
  // nothing before it gives 0. A last line without '\n' still counts as a line.
  bool any = false;
  while ((c = getc(f)) != EOF) {
    any = true;
    if (c == '\n') break;
    // The parsers mix value_len with strcmp and "%s"; a NUL inside a line would make the two
    // disagree about where the value ends.
    if (c == '\0') {
      *why = "holds a NUL byte";
      return -1;
    }
    // Tested before the byte is stored: a line of exactly 511 bytes passes, and its NUL takes the
    // last byte of the caller's 512.
    if (n == SETTINGS_LINE_MAX) {
      *why = "line too long";
      return -1;
    }
    buf[n++] = static_cast<char>(c);
  }
  if (c == EOF && ferror(f)) return -2;
  buf[n] = '\0';
  *len = n;
  return any ? 1 : 0;
}

// ---- the file as a whole ---------------------------------------------------

// A password in a file that others can read is no secret: refused, as a
// readable private key is.
int check_private(const settings_cursor *at, int fd) {
  struct stat st;
  // Asks the open descriptor, not the path, so the mode belongs to the file that was read even if
  // the name has since moved to another.
  if (fstat(fd, &st) < 0) {
    // Kept at once, as the writes below may change errno before strerror needs it.
    int err = errno;
    fputs("Cannot read configuration file ", messages_to());
    print_path(at->path);
    fprintf(messages_to(), ": %s\n", strerror(err));
    return -1;
  }
  // Mode 0640 has the group's read bit (040) and is refused; 0600 has neither bit and passes.
  if (st.st_mode & (S_IRGRP | S_IROTH)) {
    refuse(at, "holds a password but its mode %04o lets group or others read it (chmod 600 it)",
           static_cast<unsigned>(st.st_mode & 07777));
    return -1;
  }
  return 0;
}

// The input read on the output's own line would never see a change.
int check_distinct_lines(const char *path, const wrenlink_settings *s) {
  // A name and an offset cannot be compared from the record alone, so a mixed pair passes here.
  bool by_name = s->output_line_name[0] && s->input_line_name[0];
  bool by_offset = !s->output_line_name[0] && !s->input_line_name[0];
  bool same = (by_name && strcmp(s->output_line_name, s->input_line_name) == 0) ||
              (by_offset && s->output_line_offset == s->input_line_offset);
  if (!same) return 0;
  settings_cursor at = {path, s->input_line_line > s->output_line_line ? s->input_line_line : s->output_line_line};
  refuse(&at, "'output_line' and 'input_line' name the same line (the input needs a line of its own)");
  return -1;
}

// The tunnel texts must fit one SMS with the longest watched name (any name
// the tunnel service may give under "all") and today's host name.
int check_ipsec(const char *path, const wrenlink_settings *s) {
  if (!settings_watch_ipsec(s)) return 0;
  settings_cursor at = {path, s->alarm_ipsec_line};
  if (s->alarm_count == 0) {
    refuse(&at, "'alarm_ipsec' needs at least one 'alarm' recipient");
    return -1;
  }
  char longest[SETTINGS_IPSEC_NAME_MAX + 1] = "";
  if (s->ipsec_all) {
    // Under "all" the names are not known in advance, so one of the full 63 bytes stands in for
    // them.
    memset(longest, 'n', SETTINGS_IPSEC_NAME_MAX);
    longest[SETTINGS_IPSEC_NAME_MAX] = '\0';
  }
  for (size_t i = 0; i < s->ipsec_count; i++)
    if (strlen(s->ipsec[i]) > strlen(longest)) memcpy(longest, s->ipsec[i], strlen(s->ipsec[i]) + 1);
  char host[256];
  host_name(host, sizeof host);
  const alarm_text_vars vars = {host, longest};
  for (int value = 0; value < 2; value++) {
    const char *why = nullptr;
    if (alarm_text_check(s->ipsec_text[value], &vars, &why) < 0) {
      // A default text has no line of its own; the message then names the 'alarm_ipsec' line that
      // brought it into use.
      at.line_no = s->alarm_ipsec_text_line[value] ? s->alarm_ipsec_text_line[value] : s->alarm_ipsec_line;
      refuse(&at, "'alarm_ipsec_text_%d': %s", value, why);
      return -1;
    }
  }
  return 0;
}

// Checks that need every line: who may command, and contradictions.
int check_whole_file(const char *path, wrenlink_settings *s) {
  if (check_distinct_lines(path, s) < 0) return -1;
  if (check_ipsec(path, s) < 0) return -1;
  settings_cursor at = {path, s->open_line};
  if (s->open_line && (s->sender_count > 0 || s->password_len > 0)) {
    refuse(&at, "'open' contradicts the sender numbers or the password in the same file (keep one or the other)");
    return -1;
  }
  if (s->open_line && s->commands_off) {
    refuse(&at, "'open' contradicts 'commands off' on line %d", s->commands_line);
    return -1;
  }
  at.line_no = 0;
  // Off wins over sender numbers and a password, which may stay in the file. "open" cannot be set
  // here, as the pair was refused above.
  if (s->commands_off) {
    s->commands = SETTINGS_COMMANDS_OFF;
  } else if (s->open_line) {
    s->commands = SETTINGS_COMMANDS_OPEN;
  } else if (s->sender_count > 0 || s->password_len > 0) {
    s->commands = SETTINGS_COMMANDS_LISTED;
  } else {
    refuse(&at, "no authorised sender number, password or 'open' (write 'commands off' to obey no SMS command)");
    return -1;
  }
  return 0;
}

}  // namespace

void settings_clear(wrenlink_settings *s) {
  // Unlike a plain memset, this is not optimised away when the record is not read again. The zeros
  // also mean "none" or "not given" for the counts, flags and line numbers, so the lines below set
  // the fields that need another start value.
  explicit_bzero(s, sizeof *s);
  s->commands = SETTINGS_COMMANDS_LISTED;
  s->alarm_on = 2;
  strcpy(s->alarm_text[1], "DI changed to 1");
  strcpy(s->alarm_text[0], "DI changed to 0");
  s->alarm_interval_s = 60;
  s->debounce_ms = 50;
  s->events = -1;
  strcpy(s->chip, "/dev/gpiochip0");
  s->output_line_offset = 2;
  s->input_line_offset = 3;
  s->ipsec_grace_s = 30;
  strcpy(s->ipsec_text[0], SETTINGS_IPSEC_TEXT_DOWN);
  strcpy(s->ipsec_text[1], SETTINGS_IPSEC_TEXT_UP);
}

bool settings_watch_ipsec(const wrenlink_settings *s) { return s->ipsec_all || s->ipsec_count > 0; }

// Unset events (-1) count as on, so a file without any recipient still has its input watched
// unless it says "events off".
bool settings_watch_input(const wrenlink_settings *s) { return s->alarm_count > 0 || s->events != 0; }

bool settings_events_on(const wrenlink_settings *s) { return s->events != 0; }

int settings_file_load(const char *path, wrenlink_settings *out) { return settings_file_load_as(path, path, out); }

int settings_file_load_as(const char *path, const char *shown, wrenlink_settings *out) {
  // Comes before fopen, so *out holds the defaults even when the file cannot be opened.
  settings_clear(out);
  settings_cursor at = {shown, 0};
  // The 'e' closes the descriptor on exec, so a program started meanwhile does not inherit it.
  FILE *f = fopen(path, "re");
  if (!f) {
    int err = errno;
    fputs("Cannot read configuration file ", messages_to());
    print_path(shown);
    fprintf(messages_to(), ": %s\n", strerror(err));
    return -2;
  }
  char line[SETTINGS_LINE_MAX + 1];
  size_t len = 0;
  int result = 0;
  for (;;) {
    const char *why = "";
    int got = read_line(f, line, &len, &why);
    if (got == 0) break;
    // Counted before errors are handled, so a line that read_line refuses is reported under its
    // own number.
    at.line_no++;
    if (got == -2) {
      int err = errno;
      fputs("Cannot read configuration file ", messages_to());
      print_path(shown);
      fprintf(messages_to(), ": %s\n", strerror(err));
      result = -2;
      break;
    }
    if (got < 0) {
      refuse(&at, "%s", why);
      result = -1;
      break;
    }
    // Editors on some systems put one in front; the keyword after it would
    // otherwise be an unknown word with the secret on the same line.
    if (at.line_no == 1 && len >= 3 && memcmp(line, "\xef\xbb\xbf", 3) == 0) {
      refuse(&at, "begins with a UTF-8 byte-order mark (save the file without it)");
      result = -1;
      break;
    }
    result = parse_line(&at, line, len, out);
    if (result < 0) break;
  }
  at.line_no = 0;
  // Needs f still open for its descriptor, and all lines read, as the password may stand on the
  // last one.
  if (result == 0 && out->password_len > 0) result = check_private(&at, fileno(f));
  // The buffer may still hold the secret, or the tail of it under a shorter later line.
  explicit_bzero(line, sizeof line);
  fclose(f);
  if (result == 0) result = check_whole_file(shown, out);
  if (result < 0) {
    // Parsers have written into the record up to the failure, so it is wiped here: a caller gets
    // either a fully checked record or plain defaults.
    settings_clear(out);
    return result;
  }
  return 0;
}
