/*
 * Carries out stream socket operations by handing the descriptor held in hold_ to the platform
 * layer. Calls that transfer data, wait or touch options build a Use first and keep its handle to
 * their end, so a close from another thread cannot pull the descriptor away midway. With no socket
 * held, the Use yields NO_SOCKET, which is passed on untested, leaving the outcome to the platform
 * call.
 */
#include "net/streamsocket.h"

#include <climits>
#include <new>

#include "net/inetaddress.h"

namespace net {

namespace {

// Keeps the byte count of a transfer within int32_t, the return type of read and write: a request
// for 3000000000 bytes becomes 2147483647, and the caller has to ask again for the rest.
uint32_t clampCount(uint32_t count) {
    return count > uint32_t(INT_MAX) ? uint32_t(INT_MAX) : count;
}

}  // namespace

bool initWinsock() {
    return true;
}

int32_t waitSocket(qostl::qoNativeObject& object, int64_t timeoutMs, int32_t flags) {
    return platform::waitSocket(object.nativeHandle(), timeoutMs, flags);
}

bool qoStreamSocket::open() {
    if (hold_.isOpen()) {
        return true;
    }
    // Created without holding the lock, so two threads may both get here; adopt lets one handle in
    // and the loser closes its own.
    platform::SocketHandle handle = platform::openSocket(platform::SocketKind::STREAM);
    if (handle == platform::NO_SOCKET) {
        return false;
    }
    if (!hold_.adopt(handle)) {
        // Another thread opened it meanwhile.
        platform::closeSocket(handle);
    }
    return true;
}

int32_t qoStreamSocket::read(void* destination, uint32_t count) {
    SocketHold::Use use(hold_);
    return int32_t(platform::receiveSocket(use.handle(), destination, clampCount(count)));
}

int32_t qoStreamSocket::write(const void* source, uint32_t count) {
    SocketHold::Use use(hold_);
    return int32_t(platform::sendSocket(use.handle(), source, clampCount(count)));
}

int64_t qoStreamSocket::length() {
    SocketHold::Use use(hold_);
    int64_t count = platform::readableBytes(use.handle());
    return count > 0 ? count : 0;
}

int64_t qoStreamSocket::available() {
    // wait ends its own Use before length starts another, so a close may fall between them and
    // length then works with NO_SOCKET.
    if (wait(-1, platform::SOCKET_READABLE) <= 0) {
        return 0;
    }
    return length();
}

bool qoStreamSocket::close() {
    // The result is dropped, so closing a socket that is already closed also reports true.
    hold_.release(true);
    return true;
}

bool qoStreamSocket::listen(int32_t port, int32_t backlog, uint32_t address) {
    if (!validPort(port)) {
        return false;
    }
    SocketHold::Use use(hold_);
    // Has to come before the bind to affect it. Its result is ignored, so a refused option does
    // not stop the listen.
    platform::setSocketOption(use.handle(), platform::SocketOption::REUSE_ADDRESS, 1);
    return platform::bindSocket(use.handle(), address, uint16_t(port)) &&
           platform::listenSocket(use.handle(), backlog);
}

qoStreamSocket* qoStreamSocket::accept() {
    platform::SocketHandle accepted;
    {
        SocketHold::Use use(hold_);
        accepted = platform::acceptSocket(use.handle());
    }
    auto* made = new qoStreamSocket(accepted);
    // Until an object takes it, the accepted handle has no owner and would leak here.
    if (made == nullptr && accepted != platform::NO_SOCKET) {
        platform::shutdownSocket(accepted);
        platform::closeSocket(accepted);
    }
    return made;
}

bool qoStreamSocket::connect(const char* host, int32_t port) {
    // The port is checked before the cast to uint16_t, which would turn 65536 into 0.
    if (host == nullptr || !validPort(port)) {
        return false;
    }
    SocketHold::Use use(hold_);
    return platform::connectSocket(use.handle(), platform::parseInet4(host), uint16_t(port));
}

bool qoStreamSocket::getPeerName(platform::Inet4Address& address) {
    SocketHold::Use use(hold_);
    return platform::peerAddress(use.handle(), address);
}

bool qoStreamSocket::getSockName(platform::Inet4Address& address) {
    SocketHold::Use use(hold_);
    return platform::localAddress(use.handle(), address);
}

bool qoStreamSocket::setNoDelayOff(bool enable) {
    SocketHold::Use use(hold_);
    return platform::setSocketOption(use.handle(), platform::SocketOption::NO_DELAY,
                                     enable ? 0 : 1);
}

bool qoStreamSocket::setKeepAlive(bool on) {
    SocketHold::Use use(hold_);
    return platform::setSocketOption(use.handle(), platform::SocketOption::KEEP_ALIVE, on ? 1 : 0);
}

bool qoStreamSocket::getNagle() {
    SocketHold::Use use(hold_);
    int32_t value = 0;
    // Mirrors setNoDelayOff: enable true stores 0, which reads back as true. The call's own result
    // must be tested too, since value starts at 0 and a failed read would otherwise count as on.
    return platform::getSocketOption(use.handle(), platform::SocketOption::NO_DELAY, value) &&
           value == 0;
}

bool qoStreamSocket::getKeepAlive() {
    SocketHold::Use use(hold_);
    int32_t value = 0;
    return platform::getSocketOption(use.handle(), platform::SocketOption::KEEP_ALIVE, value) &&
           value != 0;
}

bool qoStreamSocket::hasNoError() {
    SocketHold::Use use(hold_);
    int32_t value = 0;
    return platform::getSocketOption(use.handle(), platform::SocketOption::PENDING_ERROR, value) &&
           value == 0;
}

bool qoStreamSocket::setTimeouts(int32_t ms) {
    // If the second call fails, the limit set by the first stays in force.
    SocketHold::Use use(hold_);
    return platform::setSocketTimeout(use.handle(), true, ms) &&
           platform::setSocketTimeout(use.handle(), false, ms);
}

int32_t qoStreamSocket::wait(int64_t timeoutMs, int32_t flags) {
    SocketHold::Use use(hold_);
    return platform::waitSocket(use.handle(), timeoutMs, flags);
}

}  // namespace net
