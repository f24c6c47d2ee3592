// One non-blocking connection to charon's VICI socket on the main loop:
// queues the (small) requests we send, assembles whole packets in one
// receive buffer per connection, hands each to the owner, a bounded number
// per turn of the loop, and closes on EOF, a malformed packet or a missed
// deadline. Nothing here knows commands.
#pragma once

extern "C" {
#include <libubox/uloop.h>
}
#include <stddef.h>
#include <stdint.h>

#include "vici_codec.h"

// Our requests are a command name and at most one filter: well under this.
constexpr size_t VICI_OUT_MAX = 1024;
// Work per turn of the loop: at most this many packets handed over and
// bytes read, then the loop serves everything else (the bus, the ipsec
// tool, the other connections) before this one goes on. A flood from
// charon thus slows only itself.
constexpr int VICI_PACKETS_PER_TURN = 64;
constexpr size_t VICI_BYTES_PER_TURN = 65536;

struct vici_connection;

// A whole, well-framed packet; the connection may be closed from inside.
typedef void (*vici_packet_cb)(vici_connection *connection, const vici_packet *packet);
// The connection has gone: 0 for EOF, else ETIMEDOUT, EBADMSG, EMSGSIZE or
// the socket's errno. The descriptor is already closed.
typedef void (*vici_closed_cb)(vici_connection *connection, int error);

struct vici_connection {
  struct uloop_fd fd;
  struct uloop_timeout deadline;
  struct uloop_timeout resume;  // goes on with buffered packets next turn
  int budget;                   // packets still to hand over this turn
  uint8_t *in;                  // receive buffer, grown to the largest packet seen
  size_t in_cap;
  size_t in_len;
  uint8_t out[VICI_OUT_MAX];
  size_t out_len;
  vici_packet_cb on_packet;
  vici_closed_cb on_closed;
  void *owner;
  bool open;
};

// Connects to the Unix socket at PATH. 0, or -1 with errno (ENOENT: no
// socket, ECONNREFUSED: charon gone, EAGAIN: charon's backlog full) when it
// fails at once.
int vici_connection_open(vici_connection *connection, const char *path);
// Queues a whole packet (prefix included). -1/EMSGSIZE when it does not fit.
int vici_connection_send(vici_connection *connection, const uint8_t *packet, size_t len);
// Closes unless every packet arrives within MS milliseconds of now.
void vici_connection_set_deadline(vici_connection *connection, int ms);
void vici_connection_clear_deadline(vici_connection *connection);
// Closes without calling on_closed and frees the receive buffer.
void vici_connection_close(vici_connection *connection);
