#pragma once
// IPv4 addresses with a port, as the 16-byte block that /InetAddress and the
// sockets hand to scripts, and the host-name lookup behind them.

#include <cstdint>
#include <vector>

#include "platform/socket.h"

namespace net {

// A port that fits the address block's 16 bits; anything else is refused
// rather than cut to another port.
inline bool validPort(int64_t port) {
    return port >= 0 && port <= 65535;
}

// The block of the dotted host text and the port; a null host gives 0.0.0.0,
// text that is no dotted address 255.255.255.255.
platform::Inet4Address inetAddressOf(const char* host, uint16_t port);

// The addresses of a host name, each with family 2 and port 0, in the
// resolver's order; false when the name does not resolve.
bool lookupHostAddresses(const char* name, std::vector<platform::Inet4Address>& addresses);

// The address as scripts read it: its four bytes as stored, first octet lowest.
int32_t addressBits(const platform::Inet4Address& address);
// The port in host order, 0 to 65535.
int32_t portOf(const platform::Inet4Address& address);

}  // namespace net
