// The allow-list: entries parsed, IPv4 and IPv6 matched by prefix, IPv4
// clients over an IPv6 socket matched as IPv4.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>

#include <string>
#include <vector>

#include "address_filter.h"

namespace {

client_address addr(const std::string &text) {
  sockaddr_storage ss{};
  if (text.find(':') == std::string::npos) {
    auto *a = reinterpret_cast<sockaddr_in *>(&ss);
    a->sin_family = AF_INET;
    inet_pton(AF_INET, text.c_str(), &a->sin_addr);
  } else {
    auto *a = reinterpret_cast<sockaddr_in6 *>(&ss);
    a->sin6_family = AF_INET6;
    inet_pton(AF_INET6, text.c_str(), &a->sin6_addr);
  }
  client_address out;
  EXPECT_EQ(client_address_of(reinterpret_cast<sockaddr *>(&ss), &out), 0);
  return out;
}

TEST(AddressFilter, Entries) {
  const char *good[] = {"192.0.2.7", "10.0.0.0/8", "0.0.0.0/0", "fd00::/8", "::1", "::/0", "10.1.2.3/32"};
  const char *bad[] = {"",
                       "/8",
                       "10.0.0.0/",
                       "10.0.0.0/33",
                       "fd00::/129",
                       "10.0.0.0/-1",
                       "10.0.0.0/8x",
                       "host.example",
                       "10.0.0",
                       "10.0.0.0/0008",
                       "1.2.3.4 "};
  for (const char *g : good) {
    // A fresh list for each entry, so that one entry's result cannot depend on those before it.
    address_filter f{};
    EXPECT_EQ(address_filter_add(&f, g), 0) << g;
  }
  for (const char *b : bad) {
    address_filter f{};
    EXPECT_EQ(address_filter_add(&f, b), -1) << b;
    // A refused entry must take no slot.
    EXPECT_EQ(f.count, 0u) << b;
  }
  address_filter f{};
  // Repeated entries are not merged: the same address fills one slot each time, and the next add
  // fails although its text is valid.
  for (size_t i = 0; i < FILTER_ENTRIES_MAX; i++) ASSERT_EQ(address_filter_add(&f, "10.0.0.1"), 0);
  EXPECT_EQ(address_filter_add(&f, "10.0.0.1"), -1) << "full";
}

// Without entries there is no restriction, which is why the first row of the table expects its
// client to be let in.
struct match_case {
  std::vector<const char *> entries;
  const char *client;
  bool allowed;
};

TEST(AddressFilter, Matches) {
  const match_case cases[] = {
      {{}, "203.0.113.9", true},
      {{"192.0.2.7"}, "192.0.2.7", true},
      {{"192.0.2.7"}, "192.0.2.8", false},
      {{"10.0.0.0/8"}, "10.255.1.1", true},
      {{"10.0.0.0/8"}, "11.0.0.1", false},
      {{"192.168.4.0/22"}, "192.168.7.255", true},
      {{"192.168.4.0/22"}, "192.168.8.0", false},
      {{"10.0.0.0/8"}, "::ffff:10.2.3.4", true},
      {{"0.0.0.0/0"}, "fd00::1", false},
      {{"fd00::/8"}, "fd12::1", true},
      {{"fd00::/8"}, "fe80::1", false},
      {{"::1"}, "::1", true},
      {{"::1"}, "127.0.0.1", false},
      {{"10.9.9.0/24", "127.0.0.0/8"}, "127.0.0.1", true},
  };
  for (const auto &c : cases) {
    address_filter f{};
    for (const char *e : c.entries) ASSERT_EQ(address_filter_add(&f, e), 0) << e;
    client_address a = addr(c.client);
    EXPECT_EQ(address_filter_allows(&f, &a), c.allowed) << c.client;
  }
}

TEST(AddressFilter, Text) {
  char buf[INET6_ADDRSTRLEN];
  client_address a = addr("::ffff:192.0.2.1");
  client_address_text(&a, buf, sizeof buf);
  EXPECT_STREQ(buf, "192.0.2.1");
  a = addr("fd00::5");
  client_address_text(&a, buf, sizeof buf);
  EXPECT_STREQ(buf, "fd00::5");
}

}  // namespace
