/*
 * Stores each allowed address or network as 16 bytes with a prefix length, so that one bitwise
 * comparison serves both IPv4 and IPv6. Entries and clients go through the same mapping, and the
 * first entry that matches allows the client.
 */
#include "address_filter.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <stdlib.h>
#include <string.h>

namespace {

constexpr uint8_t V4_MAPPED[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};

bool is_v4(const client_address *a) { return !memcmp(a->bytes, V4_MAPPED, 12); }

void from_v4(const void *v4, client_address *out) {
  memcpy(out->bytes, V4_MAPPED, 12);
  memcpy(out->bytes + 12, v4, 4);
}

}  // namespace

int address_filter_add(address_filter *f, const char *text) {
  if (f->count >= FILTER_ENTRIES_MAX) return -1;
  char host[64];
  const char *slash = strchr(text, '/');
  size_t n = slash ? static_cast<size_t>(slash - text) : strlen(text);
  // An empty host is refused, and so is one that would not fit with its NUL.
  if (n == 0 || n >= sizeof host) return -1;
  memcpy(host, text, n);
  host[n] = '\0';
  filter_entry e;
  unsigned bits;
  unsigned char buf[16];
  if (inet_pton(AF_INET, host, buf) == 1) {
    from_v4(buf, &e.address);
    bits = 32;
  } else if (inet_pton(AF_INET6, host, buf) == 1) {
    memcpy(e.address.bytes, buf, 16);
    bits = 128;
  } else {
    return -1;
  }
  unsigned prefix = bits;
  if (slash) {
    const char *p = slash + 1;
    // strtoul would also take blanks and a sign, so the first character must be a digit.
    if (*p < '0' || *p > '9' || strlen(p) > 3) return -1;
    char *end;
    unsigned long v = strtoul(p, &end, 10);
    if (*end || v > bits) return -1;
    prefix = static_cast<unsigned>(v);
  }
  e.prefix = prefix + (128 - bits);
  f->entries[f->count++] = e;
  return 0;
}

int client_address_of(const sockaddr *sa, client_address *out) {
  if (sa->sa_family == AF_INET) {
    from_v4(&reinterpret_cast<const sockaddr_in *>(sa)->sin_addr, out);
    return 0;
  }
  if (sa->sa_family == AF_INET6) {
    memcpy(out->bytes, &reinterpret_cast<const sockaddr_in6 *>(sa)->sin6_addr, 16);
    return 0;
  }
  return -1;
}

bool address_filter_allows(const address_filter *f, const client_address *a) {
  if (f->count == 0) return true;
  for (size_t i = 0; i < f->count; i++) {
    const filter_entry *e = &f->entries[i];
    unsigned whole = e->prefix / 8, rest = e->prefix % 8;
    if (memcmp(e->address.bytes, a->bytes, whole)) continue;
    if (rest) {
      uint8_t mask = static_cast<uint8_t>(0xFF << (8 - rest));
      if ((e->address.bytes[whole] ^ a->bytes[whole]) & mask) continue;
    }
    return true;
  }
  return false;
}

void client_address_text(const client_address *a, char *buf, size_t size) {
  if (is_v4(a))
    inet_ntop(AF_INET, a->bytes + 12, buf, static_cast<socklen_t>(size));
  else
    inet_ntop(AF_INET6, a->bytes, buf, static_cast<socklen_t>(size));
}
