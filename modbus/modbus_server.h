// The Modbus TCP side: one listening socket and up to max_connections
// clients, all non-blocking in the one event loop. Each client has bounded
// buffers (two whole requests in, four answers out); a client that sends
// half a frame, or never reads its answers, only stops itself: it is no
// longer read from and is closed at its idle timeout. Requests are answered
// in order, one coil write's bus call at a time per client.
#pragma once

#include <stdint.h>

#include "gpio_state.h"
#include "modbus_settings.h"
#include "register_map.h"

// Binds and listens. -1 after a line on standard error.
int modbus_server_start(const modbus_settings *settings, const map_config *map, const gpio_state *state,
                        int64_t (*clock)(void));
void modbus_server_stop(void);

// Clients connected now.
unsigned modbus_server_clients(void);
