#pragma once
// qoDgramSocket, a blocking IPv4 UDP socket: a native object for the readiness
// wait, no byte stream. Its send to an address takes care of the system's
// report that an earlier datagram found no one: it sends once more.

#include <cstddef>
#include <cstdint>

#include "foundation/stream.h"
#include "net/sockethold.h"
#include "platform/socket.h"

namespace net {

class qoDgramSocket : public qostl::qoNativeObject {
public:
    // Makes the socket at once; a failure shows as a socket without a handle.
    qoDgramSocket();
    // Closes the socket unless close did already.
    virtual ~qoDgramSocket();
    qoDgramSocket(const qoDgramSocket&) = delete;
    qoDgramSocket& operator=(const qoDgramSocket&) = delete;

    static void* operator new(size_t size) noexcept;
    static void operator delete(void* block) noexcept;

    uint64_t nativeHandle() override { return hold_.handle(); }
    int32_t nativeKind() override;

    // The send limit and then the receive limit; false when either fails.
    bool setTimeouts(int32_t ms);
    // Dotted IPv4 host text and a port in 0 to 65535.
    bool connect(const char* host, int32_t port);
    // A null host binds to every interface.
    bool bind(const char* host, int32_t port);
    int32_t wait(int64_t timeoutMs, int32_t flags);
    // Waits without limit until readable, then the bytes readable; 0 on failure.
    int64_t available();
    // The count sent or -1.
    int32_t sendTo(const void* bytes, uint32_t count, const platform::Inet4Address& to);
    // On the connected socket: the count sent or received, -1 on failure (a
    // datagram longer than count fills the bytes and gives -1).
    int32_t send(const void* bytes, uint32_t count);
    int32_t recv(void* bytes, uint32_t count);
    // Shuts down and closes; false when the socket was closed already.
    bool close();
    bool getPeerName(platform::Inet4Address& address);
    bool getSockName(platform::Inet4Address& address);

private:
    SocketHold hold_;
};

}  // namespace net
