#pragma once
// qoStreamSocket, a blocking IPv4 TCP socket: a byte stream (qoistream) for the
// users of streams and a native object for the readiness wait. Its calls may
// run on several threads; close from one of them wakes a call blocked in
// another (see SocketHold).

#include <cstdint>

#include "foundation/stream.h"
#include "net/sockethold.h"
#include "platform/socket.h"

namespace net {

// The native kind of both socket classes.
constexpr int32_t SOCKET_NATIVE_KIND = 3;

// Readies the socket layer once for the process; the BSD sockets need nothing,
// so it always succeeds.
bool initWinsock();

// Waits on the handle of any native object; the SOCKET_ bits of platform/socket.h.
int32_t waitSocket(qostl::qoNativeObject& object, int64_t timeoutMs, int32_t flags);

class qoStreamSocket : public qostl::qoistream, public qostl::qoNativeObject {
public:
    qoStreamSocket() = default;
    // Takes over a connected handle (NO_SOCKET for none).
    explicit qoStreamSocket(platform::SocketHandle handle) : hold_(handle) {}
    // Leaves the socket as it is: close first.
    ~qoStreamSocket() override = default;

    // A new socket when none is held.
    bool open() override;
    bool isOpen() override { return hold_.isOpen(); }
    // Bytes received, 0 at the peer's orderly close, -1 on failure.
    int32_t read(void* destination, uint32_t count) override;
    // Bytes sent or -1.
    int32_t write(const void* source, uint32_t count) override;
    int64_t seek(int32_t, int64_t) override { return 0; }
    int64_t position() override { return 0; }
    // Bytes readable now; 0 on failure.
    int64_t length() override;
    // Waits without limit until the socket is readable, closed or failed, then
    // the bytes readable; 0 when the wait fails.
    int64_t available() override;
    // Shuts down and closes; true.
    bool close() override;
    void dispose() override {}

    uint64_t nativeHandle() override { return hold_.handle(); }
    int32_t nativeKind() override { return SOCKET_NATIVE_KIND; }

    // Binds to the address (network order; every interface by default) and the
    // port, and listens. A port outside 0 to 65535 is refused.
    bool listen(int32_t port, int32_t backlog, uint32_t address = platform::INET4_ANY);
    // A new socket (qoAlloc) holding the accepted connection, or NO_SOCKET when
    // the system accept failed; null only without memory, the connection closed.
    qoStreamSocket* accept();
    // Connects to dotted IPv4 host text (no name is resolved) and the port.
    bool connect(const char* host, int32_t port);
    bool getPeerName(platform::Inet4Address& address);
    bool getSockName(platform::Inet4Address& address);
    // Enables Nagle's algorithm (TCP_NODELAY off) when enable is true.
    bool setNoDelayOff(bool enable);
    bool setKeepAlive(bool on);
    // True when Nagle's algorithm is on; false also when it cannot be read.
    bool getNagle();
    bool getKeepAlive();
    // True when no error is pending.
    bool hasNoError();
    // The send limit and then, only when that was set, the receive limit.
    bool setTimeouts(int32_t ms);
    // The readiness wait while holding the socket for the call.
    int32_t wait(int64_t timeoutMs, int32_t flags);

private:
    SocketHold hold_;
};

}  // namespace net
