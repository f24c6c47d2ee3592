// The allow-list of client addresses: single addresses and networks, IPv4
// and IPv6 ("192.0.2.7", "10.1.0.0/16", "fd00::/8"). An IPv4 client reached
// over an IPv6 socket (::ffff:a.b.c.d) matches IPv4 entries. An empty list
// allows every address.
#pragma once

#include <stddef.h>
#include <stdint.h>

struct sockaddr;

constexpr size_t FILTER_ENTRIES_MAX = 32;

// An address as 16 bytes: IPv4 as ::ffff:a.b.c.d.
struct client_address {
  uint8_t bytes[16];
};

struct filter_entry {
  client_address address;
  unsigned prefix;  // leading bits that must match, over the 16 bytes
};

struct address_filter {
  filter_entry entries[FILTER_ENTRIES_MAX];
  size_t count;
};

// Parses one entry and adds it. -1 for a malformed one or a full list.
int address_filter_add(address_filter *f, const char *text);

// The client's address from accept(); -1 for a family other than IPv4/IPv6.
int client_address_of(const sockaddr *sa, client_address *out);

bool address_filter_allows(const address_filter *f, const client_address *a);

// The address as text (IPv4 dotted for mapped ones); buf of 46 bytes.
void client_address_text(const client_address *a, char *buf, size_t size);
