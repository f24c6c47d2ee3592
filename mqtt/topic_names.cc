#include "topic_names.h"

#include <cstdint>
#include <cstdio>

namespace {

bool safe_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

}  // namespace

void topic_name_map(const char *name, size_t len, char out[TOPIC_NAME_MAX + 1]) {
  // '-' is kept out of the safe form: it marks a hashed name, so that a name
  // can never look like the mapped form of another.
  bool whole = len > 0 && len <= TOPIC_NAME_KEEP;
  for (size_t i = 0; whole && i < len; ++i) whole = safe_char(name[i]);
  size_t n = len < TOPIC_NAME_KEEP ? len : TOPIC_NAME_KEEP;
  for (size_t i = 0; i < n; ++i) out[i] = safe_char(name[i]) ? name[i] : '_';
  if (whole) {
    out[n] = '\0';
    return;
  }
  uint32_t h = 2166136261u;  // FNV-1a over the whole name
  for (size_t i = 0; i < len; ++i) {
    h ^= static_cast<unsigned char>(name[i]);
    h *= 16777619u;
  }
  snprintf(out + n, TOPIC_NAME_MAX + 1 - n, "-%08x", h);
}
