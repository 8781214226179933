#pragma once
// The connection sources of the agent over the system's streams: TCP accepts on
// 127.0.0.1, pipe pairs that the debugger creates, and the attach pipe. Each
// returns null when it cannot be made.

#include <cstdint>

#include "debugger/transport.h"

namespace debugger {

// Listens anew on the port for each connection (SO_REUSEADDR, backlog 64) and
// accepts one debugger at a time.
ConnectionSource* makeTcpSource(int32_t port);
// Connects as a client to "xdebug_read_<id>" (read) and "xdebug_write_<id>"
// (write), which the debugger made; ENDED at once when they are missing.
ConnectionSource* makePipePairSource(int32_t id);
// Serves the named attach pipe for one client: next hands out that client's
// stream once, then ENDED.
ConnectionSource* makeAttachSource(const char* name);

}  // namespace debugger
