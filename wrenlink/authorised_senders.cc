#include "authorised_senders.h"

#include <cstring>

#include "sms_password.h"

namespace {

char senders[AUTHORISED_SENDERS_MAX][SENDER_NUMBER_MAX + 2];
size_t sender_count;
int enforced;
int commands_off;

// Large and holding the secret for a moment: kept off the stack and wiped.
wrenlink_settings loaded;

bool is_listed(const char *number, size_t len) {
  // Length and bytes must both match, so a listed 1234 does not admit 123.
  for (size_t i = 0; i < sender_count; i++)
    if (strlen(senders[i]) == len && memcmp(senders[i], number, len) == 0) return true;
  return false;
}

// Takes a source without a NUL and cuts it to fit: 12345 into 4 bytes gives 123.
void copy_cut(char *dst, size_t dst_size, const char *src, size_t len) {
  if (dst_size == 0) return;
  if (len > dst_size - 1) len = dst_size - 1;
  memcpy(dst, src, len);
  dst[len] = '\0';
}

}  // namespace

void authorised_senders_clear() {
  sender_count = 0;
  enforced = 0;
  commands_off = 0;
  sms_password_clear();
}

int authorised_senders_enforced() { return enforced; }

int authorised_senders_commands_off() { return commands_off; }

int authorised_senders_apply(const wrenlink_settings *settings) {
  authorised_senders_clear();
  if (settings->password_len > 0 && sms_password_set(settings->password, settings->password_len) < 0) return -1;
  for (size_t i = 0; i < settings->sender_count; i++) memcpy(senders[i], settings->senders[i], sizeof senders[i]);
  sender_count = settings->sender_count;
  enforced = sender_count > 0;
  commands_off = settings->commands == SETTINGS_COMMANDS_OFF;
  return 0;
}

int authorised_senders_load(const char *path) {
  authorised_senders_clear();
  int result = settings_file_load(path, &loaded) < 0 ? -1 : 0;
  if (result == 0) result = authorised_senders_apply(&loaded);
  settings_clear(&loaded);
  return result;
}

int authorised_senders_allow(const char *numbers, char *refused, size_t refused_size) {
  copy_cut(refused, refused_size, "", 0);
  int seen = 0;
  const char *p = numbers;
  while (*p) {
    const char *piece = p;
    while (*p && *p != ',') p++;
    const char *piece_end = p;
    if (*p == ',') p++;
    if (piece == piece_end) continue;  // empty pieces are dropped, as the spooler does
    while (piece < piece_end && *piece == ' ') piece++;
    // Only leading spaces are skipped; trailing ones count in the comparison.
    size_t len = (size_t)(piece_end - piece);
    if (!is_listed(piece, len)) {
      copy_cut(refused, refused_size, piece, len);
      // One unlisted number refuses the whole list: for "12,99" with only 12 listed, refused holds
      // 99.
      return 0;
    }
    seen = 1;
  }
  // Still 0 when there was no piece at all, as for an empty text or a lone comma; refused is then
  // empty.
  return seen;
}
