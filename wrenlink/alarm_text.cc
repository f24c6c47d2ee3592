#include "alarm_text.h"

#include <stdint.h>
#include <string.h>

#include "gsm_tables.h"
#include "utf8.h"

namespace {

// Septets of one character in the GSM alphabet, 0 when it has none.
int gsm_septets(uint32_t c) {
  if (gsm_basic_septet(c) >= 0) return 1;
  if (gsm_extension_septet(c) >= 0) return 2;
  return 0;
}

// Decodes one UTF-8 character of a NUL-terminated text at *p; advances *p.
// -1 when malformed.
int32_t next_char(const unsigned char **p) {
  uint32_t c;
  size_t n = utf8_decode(*p, strnlen(reinterpret_cast<const char *>(*p), 4), &c);
  if (n == 0) return -1;
  *p += n;
  return static_cast<int32_t>(c);
}

}  // namespace

int alarm_text_expand(const char *tmpl, const struct tm *when, const alarm_text_vars *vars, char *out, size_t size,
                      const char **reason) {
  const char *host = vars && vars->host ? vars->host : "";
  const char *name = vars ? vars->name : nullptr;
  size_t len = 0;
  for (const char *p = tmpl; *p; p++) {
    char piece[32];
    const char *from = piece;
    size_t n = 1;
    piece[0] = *p;
    if (*p == '%') {
      p++;
      if (*p == '%') {
        piece[0] = '%';
      } else if (*p == 't') {
        n = strftime(piece, sizeof piece, ALARM_TIME_FORMAT, when);
      } else if (*p == 'h') {
        from = host;
        n = strlen(host);
      } else if (*p == 'n' && name) {
        from = name;
        n = strlen(name);
      } else {
        *reason = name ? "only %t, %n, %h and %% may follow a %" : "only %t, %h and %% may follow a %";
        return -1;
      }
    }
    if (size - len <= n) {
      *reason = "text too long";
      return -1;
    }
    memcpy(out + len, from, n);
    len += n;
  }
  if (size == 0) {
    *reason = "text too long";
    return -1;
  }
  out[len] = '\0';
  return 0;
}

int alarm_text_fit(const char *text, int *alphabet, size_t *units, const char **reason) {
  size_t septets = 0, utf16 = 0;
  bool gsm = true;
  for (auto p = reinterpret_cast<const unsigned char *>(text); *p;) {
    int32_t c = next_char(&p);
    if (c < 0) {
      *reason = "not valid UTF-8";
      return -1;
    }
    int s = gsm_septets(static_cast<uint32_t>(c));
    if (s == 0) gsm = false;
    septets += static_cast<size_t>(s);
    utf16 += c >= 0x10000 ? 2 : 1;
  }
  if (gsm && septets <= ALARM_SMS_SEPTETS) {
    *alphabet = ALARM_ALPHABET_GSM;
    *units = septets;
    return 0;
  }
  if (!gsm && utf16 <= ALARM_SMS_UCS2_UNITS) {
    *alphabet = ALARM_ALPHABET_UCS2;
    *units = utf16;
    return 0;
  }
  *reason = gsm ? "longer than one SMS (160 GSM characters)" : "longer than one SMS (70 characters with Unicode)";
  return -1;
}

int alarm_text_check(const char *tmpl, const alarm_text_vars *vars, const char **reason) {
  // %t always gives 19 characters; any time shows the size.
  struct tm when = {};
  when.tm_year = 100;
  when.tm_mday = 1;
  char text[ALARM_TEXT_SIZE];
  int alphabet;
  size_t units;
  if (alarm_text_expand(tmpl, &when, vars, text, sizeof text, reason) < 0) return -1;
  return alarm_text_fit(text, &alphabet, &units, reason);
}

int alarm_text_cut(char *text) {
  int alphabet;
  size_t units;
  const char *reason = nullptr;
  if (alarm_text_fit(text, &alphabet, &units, &reason) == 0) return 0;
  // Valid UTF-8 is cut before a lead byte, never inside a character.
  for (auto p = reinterpret_cast<const unsigned char *>(text); *p;)
    if (next_char(&p) < 0) return -1;
  size_t len = strlen(text);
  while (len > 0) {
    do len--;
    while (len > 0 && (static_cast<unsigned char>(text[len]) & 0xC0) == 0x80);
    text[len] = '\0';
    if (alarm_text_fit(text, &alphabet, &units, &reason) == 0) return 1;
  }
  return 1;
}

int alarm_text_encode(const char *text, const char **header, char *out, size_t cap, size_t *len, const char **reason) {
  int alphabet;
  size_t units;
  if (alarm_text_fit(text, &alphabet, &units, reason) < 0) return -1;
  size_t need = alphabet == ALARM_ALPHABET_GSM ? strlen(text) : 2 * units;
  if (need > cap) {
    *reason = "no room for the text";
    return -1;
  }
  *header = alphabet == ALARM_ALPHABET_GSM ? "ISO" : "UCS2";
  *len = need;
  if (alphabet == ALARM_ALPHABET_GSM) {
    // As configured: the service reads UTF-8 in its ISO texts, and would
    // misread ISO-8859-15 bytes that happen to form UTF-8 ("\xDC\xA7").
    memcpy(out, text, need);
    return 0;
  }
  size_t n = 0;
  for (auto p = reinterpret_cast<const unsigned char *>(text); *p;) {
    uint32_t c = static_cast<uint32_t>(next_char(&p));
    if (c >= 0x10000) {
      uint32_t v = c - 0x10000;
      uint16_t hi = static_cast<uint16_t>(0xD800 | (v >> 10));
      uint16_t lo = static_cast<uint16_t>(0xDC00 | (v & 0x3FF));
      out[n++] = static_cast<char>(hi >> 8);
      out[n++] = static_cast<char>(hi & 0xFF);
      out[n++] = static_cast<char>(lo >> 8);
      out[n++] = static_cast<char>(lo & 0xFF);
    } else {
      out[n++] = static_cast<char>(c >> 8);
      out[n++] = static_cast<char>(c & 0xFF);
    }
  }
  return 0;
}
