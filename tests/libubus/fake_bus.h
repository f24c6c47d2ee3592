// An in-process stand-in for the bus daemon: a listening socket whose one
// accepted connection the test reads and writes byte for byte.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <libubus.h>

#include "wire_bytes.h"

using wire::attr;
using wire::attr_str;
using wire::attr_u32;
using wire::bytes;
using wire::to_hex;

// "00 05 12 34 | a8fb..." -> bytes (spaces and '|' ignored).
inline bytes hex(const std::string &text) { return wire::from_hex(text); }
// A whole message from its attributes.
bytes msg(int type, uint16_t seq, uint32_t peer, const std::vector<bytes> &attrs, uint8_t version = 0);
bytes hello(uint32_t id);

class fake_bus {
 public:
  fake_bus();
  ~fake_bus();

  // ubus_connect() to this bus; the accepted end gets `greeting` and, if
  // close_after, is closed right away.
  ubus_context *connect(const bytes &greeting = hello(0x3dd42b0b), bool close_after = false);

  // Takes the connection of another process (a client started with -s
  // path()) and greets it; false after 20 s without one.
  bool accept_client(const bytes &greeting = hello(0x3dd42b0b));
  const std::string &path() const { return path_; }

  // One whole message (header + body) from the client; empty on EOF or
  // after timeout_ms.
  bytes read_msg(int timeout_ms = 10000);
  // True if the client has written nothing (checked without waiting).
  bool quiet();
  void send(const bytes &b);
  void close_conn();

  int conn = -1;

 private:
  bool read_exact(uint8_t *p, size_t n, int timeout_ms);

  std::string path_;
  int listen_fd_ = -1;
};
