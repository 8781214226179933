/*
 * Passes blocking UDP calls on to the platform socket layer. The constructor opens the socket into
 * hold_, and each operation on it first makes a SocketHold::Use and works through the handle that
 * gives, until the call returns. Nothing else is kept between calls, so whether the socket is
 * connected, bound or limited in time is known to the system alone.
 */
#include "net/datagramsocket.h"

#include <climits>

#include "foundation/memory.h"
#include "net/inetaddress.h"
#include "net/streamsocket.h"

namespace net {

namespace {

// Results go back as int32_t, so no request may exceed INT_MAX: a count of 3000000000 becomes
// 2147483647, and the casts of the callers cannot wrap.
uint32_t clampCount(uint32_t count) {
    return count > uint32_t(INT_MAX) ? uint32_t(INT_MAX) : count;
}

}  // namespace

qoDgramSocket::qoDgramSocket() : hold_(platform::openSocket(platform::SocketKind::DATAGRAM)) {}

qoDgramSocket::~qoDgramSocket() {
    hold_.release(false);
}

void* qoDgramSocket::operator new(size_t size) noexcept {
    return qostl::qoAlloc(size);
}

void qoDgramSocket::operator delete(void* block) noexcept {
    qostl::qoFree(block);
}

int32_t qoDgramSocket::nativeKind() {
    return SOCKET_NATIVE_KIND;
}

bool qoDgramSocket::setTimeouts(int32_t ms) {
    SocketHold::Use use(hold_);
    // The receive limit is not tried when the send limit fails, so after false one direction may
    // already have the new limit.
    return platform::setSocketTimeout(use.handle(), true, ms) &&
           platform::setSocketTimeout(use.handle(), false, ms);
}

bool qoDgramSocket::connect(const char* host, int32_t port) {
    if (host == nullptr || !validPort(port)) {
        return false;
    }
    SocketHold::Use use(hold_);
    return platform::connectSocket(use.handle(), platform::parseInet4(host), uint16_t(port));
}

bool qoDgramSocket::bind(const char* host, int32_t port) {
    if (!validPort(port)) {
        return false;
    }
    SocketHold::Use use(hold_);
    // Unlike connect, a null host is valid here and must be caught before parsing.
    uint32_t address = host == nullptr ? platform::INET4_ANY : platform::parseInet4(host);
    return platform::bindSocket(use.handle(), address, uint16_t(port));
}

int32_t qoDgramSocket::wait(int64_t timeoutMs, int32_t flags) {
    SocketHold::Use use(hold_);
    return platform::waitSocket(use.handle(), timeoutMs, flags);
}

int64_t qoDgramSocket::available() {
    SocketHold::Use use(hold_);
    // Both a failed wait and a failed count end as 0, so the caller cannot tell them from an empty
    // datagram.
    if (platform::waitSocket(use.handle(), -1, platform::SOCKET_READABLE) <= 0) {
        return 0;
    }
    int64_t count = platform::readableBytes(use.handle());
    return count > 0 ? count : 0;
}

int32_t qoDgramSocket::sendTo(const void* bytes, uint32_t count, const platform::Inet4Address& to) {
    SocketHold::Use use(hold_);
    count = clampCount(count);
    // Set by the platform call when the failure is a report about an earlier send. Only then is
    // the datagram sent again, and only once: the second call passes no flag, and its result
    // stands.
    bool unreachable = false;
    int64_t sent = platform::sendToSocket(use.handle(), bytes, count, to, &unreachable);
    if (sent < 0 && unreachable) {
        // The error belonged to an earlier datagram and has now been taken.
        sent = platform::sendToSocket(use.handle(), bytes, count, to, nullptr);
    }
    return int32_t(sent);
}

int32_t qoDgramSocket::send(const void* bytes, uint32_t count) {
    SocketHold::Use use(hold_);
    return int32_t(platform::sendSocket(use.handle(), bytes, clampCount(count)));
}

int32_t qoDgramSocket::recv(void* bytes, uint32_t count) {
    SocketHold::Use use(hold_);
    return int32_t(platform::receiveDatagram(use.handle(), bytes, clampCount(count)));
}

bool qoDgramSocket::close() {
    return hold_.release(true);
}

bool qoDgramSocket::getPeerName(platform::Inet4Address& address) {
    SocketHold::Use use(hold_);
    return platform::peerAddress(use.handle(), address);
}

bool qoDgramSocket::getSockName(platform::Inet4Address& address) {
    SocketHold::Use use(hold_);
    return platform::localAddress(use.handle(), address);
}

}  // namespace net
