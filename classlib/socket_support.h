#pragma once
// What the stream and datagram socket natives share: the local and remote
// address of a peer as an /InetAddress or as a number.

#include <cstdint>

#include "classlib/inetaddress.h"
#include "net/inetaddress.h"
#include "platform/socket.h"
#include "vm/value.h"

namespace classlib {

// getPeerName (remote) or getSockName of the peer; false without one.
template <typename Socket>
bool socketAddress(Socket* socket, bool remote, platform::Inet4Address& address) {
    if (socket == nullptr) {
        return false;
    }
    return remote ? socket->getPeerName(address) : socket->getSockName(address);
}

// result := a new /InetAddress of the peer's address; null without one.
template <typename Socket>
void storeSocketAddressObject(vm::Context* ctx, Socket* socket, vm::Value* result, bool remote) {
    platform::Inet4Address address{};
    if (!socketAddress(socket, remote, address)) {
        result->clear();
        return;
    }
    storeInetAddress(ctx, result, address);
}

// result := the port or the address bits of the peer's address; 0 without one.
template <typename Socket>
void storeSocketAddressNumber(Socket* socket, vm::Value* result, bool remote, bool port) {
    platform::Inet4Address address{};
    if (!socketAddress(socket, remote, address)) {
        result->setInt(0);
        return;
    }
    result->setInt(port ? net::portOf(address) : net::addressBits(address));
}

}  // namespace classlib
