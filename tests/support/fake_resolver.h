#pragma once
// A host resolver for tests of name lookups (platform::setHostResolverForTest):
// "three.test" has three addresses, in the order given; no other name exists.

#include <cstdint>
#include <cstring>
#include <vector>

#include "platform/socket.h"

namespace testsupport {

inline bool threeAddresses(const char* name, std::vector<uint32_t>& addresses) {
    if (std::strcmp(name, "three.test") != 0) {
        return false;
    }
    addresses = {platform::parseInet4("192.0.2.7"), platform::parseInet4("192.0.2.1"),
                 platform::parseInet4("198.51.100.3")};
    return true;
}

}  // namespace testsupport
