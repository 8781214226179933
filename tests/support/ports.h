#pragma once
// A port that nothing on 127.0.0.1 listens on at the moment, for tests that
// start a server of their own.
#include <cstdint>

#include "platform/completionport.h"

namespace testsupport {

inline int freePort(bool stream = true) {
    platform::PortHandle s = platform::openPortSocket(stream);
    uint8_t address[16];
    platform::makePortAddress("127.0.0.1", 0, address);
    int port = 0;
    if (platform::bindPortSocket(s, address, false) && platform::localPortAddress(s, address)) {
        port = (address[2] << 8) | address[3];
    }
    platform::closePortSocket(s);
    return port;
}

}  // namespace testsupport
