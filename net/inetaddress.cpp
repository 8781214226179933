/*
 * Builds IPv4 address blocks from dotted text or resolver results, and reads the address and port
 * back out of them as integers.
 */
#include "net/inetaddress.h"

#include <cstring>

namespace net {

platform::Inet4Address inetAddressOf(const char* host, uint16_t port) {
    uint32_t address = host == nullptr ? platform::INET4_ANY : platform::parseInet4(host);
    return platform::makeInet4Address(address, port);
}

bool lookupHostAddresses(const char* name, std::vector<platform::Inet4Address>& addresses) {
    // Cleared before the lookup, so a failed one leaves no addresses of an earlier call.
    addresses.clear();
    std::vector<uint32_t> found;
    if (!platform::lookupHost(name, found)) {
        return false;
    }
    for (uint32_t address : found) {
        addresses.push_back(platform::makeInet4Address(address, 0));
    }
    return true;
}

int32_t addressBits(const platform::Inet4Address& address) {
    int32_t bits = 0;
    std::memcpy(&bits, &address.address, sizeof bits);
    return bits;
}

int32_t portOf(const platform::Inet4Address& address) {
    return platform::networkToHost16(address.port);
}

}  // namespace net
