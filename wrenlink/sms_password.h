// The shared secret every SMS command must begin with, when one is set.
//
// The sender number an SMS arrives with is whatever the sending side claims,
// so a number list alone can be fooled; the password is the part a stranger
// cannot forge. It is never printed: while a password is set, the log and
// every reply derived from a message show the message's first word (a wrong
// one may be the right one mistyped) and every occurrence of the secret, in
// any letter case, as the mask.
#pragma once

#include <cstddef>

constexpr size_t SMS_PASSWORD_MIN = 4;
constexpr size_t SMS_PASSWORD_MAX = 64;
// What the log shows instead of a message's first word; fixed, so that the
// log tells nothing about the length of what was typed either.
constexpr char SMS_PASSWORD_MASK[] = "********";

// 1 when len bytes at secret make a valid password: 4 to 64 printable
// ASCII characters without blanks (0x21 to 0x7e).
int sms_password_valid(const char *secret, size_t len);

// Stores the secret (len bytes, not terminated). Returns 0, or -1 and keeps
// no password when it is not 4 to 64 printable ASCII characters without
// blanks (0x21 to 0x7e).
int sms_password_set(const char *secret, size_t len);

// 1 while a password is set.
int sms_password_active();

// Forgets the password, overwriting it.
void sms_password_clear();

// The first word of a text: where it starts after leading blanks and how long
// it is (0 when the text is blank). Blanks are the command language's: ASCII
// space and \t to \r.
struct sms_first_word {
  size_t start;
  size_t len;
};
sms_first_word sms_password_first_word(const char *text);

enum sms_password_verdict {
  SMS_PASSWORD_OK,
  SMS_PASSWORD_MISSING,  // no word at all, or the text starts with a command
  SMS_PASSWORD_WRONG,
};

// Checks the first word of text against the password, case-sensitively and
// in a time that depends neither on where the two first differ nor on the
// password's length. On SMS_PASSWORD_OK, *command points at the rest of the
// text after the blanks that follow the password (the empty text when there
// is nothing more). Call only while a password is set.
sms_password_verdict sms_password_check(const char *text, const char **command);

// What sms_password_mask covers besides the secret itself.
constexpr unsigned SMS_MASK_FIRST_WORD = 1;  // the text's first word, whatever it is
constexpr unsigned SMS_MASK_CUT = 2;         // the text was cut: a tail that begins the secret is masked too

// Receives the masked text piece by piece, in order.
using sms_mask_sink = void (*)(void *ctx, const char *piece, size_t len);

// Hands len bytes of text to sink with SMS_PASSWORD_MASK in place of each
// stretch that an occurrence of the secret covers (compared without regard
// to letter case, inside longer words too; overlapping and adjacent ones
// make one stretch) and of what flags add. Without a password the text goes
// to sink as it is.
void sms_password_mask(const char *text, size_t len, unsigned flags, sms_mask_sink sink, void *ctx);

// The same into out (out_size bytes, NUL-terminated when out_size > 0, cut
// to fit). Returns the length the whole masked text needs.
size_t sms_password_mask_into(const char *text, size_t len, unsigned flags, char *out, size_t out_size);
