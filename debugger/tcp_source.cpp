// TCP connections of the agent: one listen on 127.0.0.1 per connection, one
// accepted debugger at a time.

#include <atomic>
#include <mutex>
#include <new>

#include "debugger/sources.h"
#include "platform/socket.h"
#include "platform/sync.h"

namespace debugger {

namespace {

// Owns the socket it is given. There is no destructor that closes it, so close must run before the
// transport is deleted.
class TcpTransport final : public DebugTransport {
public:
    explicit TcpTransport(platform::SocketHandle socket) : socket_(socket) {}

    int64_t read(uint8_t* buffer, uint64_t n) override {
        return platform::receiveSocket(socket_, buffer, static_cast<uint32_t>(n));
    }
    int64_t write(const uint8_t* bytes, uint64_t n) override {
        uint64_t done = 0;
        // One send may take only part of the bytes, so the loop goes on from done until all n are
        // out. A part is capped at 1 GiB to fit the 32-bit size: 2.5 GiB need at least three
        // sends. An n of 0 returns 0 without a send.
        while (done < n) {
            uint64_t part = n - done > (1u << 30) ? (1u << 30) : n - done;
            int64_t sent = platform::sendSocket(socket_, bytes + done, static_cast<uint32_t>(part));
            if (sent <= 0) {
                return -1;
            }
            done += static_cast<uint64_t>(sent);
        }
        return static_cast<int64_t>(n);
    }
    void wake() override { platform::shutdownSocket(socket_); }
    void close() override {
        platform::shutdownSocket(socket_);
        platform::closeSocket(socket_);
        socket_ = platform::NO_SOCKET;
    }

private:
    platform::SocketHandle socket_;
};

class TcpSource final : public ConnectionSource {
public:
    explicit TcpSource(int32_t port) : port_(port) {}

    DebugTransport* next(SourceResult& result) override {
        // ENDED is set first because each early exit but a failed bind or listen reports it, a
        // failed accept included.
        result = SourceResult::ENDED;
        platform::SocketHandle listener = platform::openSocket(platform::SocketKind::STREAM);
        if (listener == platform::NO_SOCKET) {
            return nullptr;
        }
        // Without SO_REUSEADDR the listen after a connection that this side closed
        // would fail while that connection lingers.
        platform::setSocketOption(listener, platform::SocketOption::REUSE_ADDRESS, 1);
        if (!platform::bindSocket(listener, platform::inet4Loopback(),
                                  static_cast<uint16_t>(port_)) ||
            !platform::listenSocket(listener, 64)) {
            platform::closeSocket(listener);
            result = SourceResult::LISTEN_FAILED;
            return nullptr;
        }
        {
            std::lock_guard<platform::SrwLock> hold(lock_);
            // A wake that ran before listener_ was set found no socket to shut down and left only
            // its flag. Checking the flag under the lock that publishes the listener closes that
            // gap: without it the accept below could block after the stop.
            if (woken_) {
                platform::closeSocket(listener);
                return nullptr;
            }
            listener_ = listener;
        }
        // The lock is not held here, since wake must take it to shut the listener down while
        // accept waits.
        platform::SocketHandle accepted = platform::acceptSocket(listener);
        {
            std::lock_guard<platform::SrwLock> hold(lock_);
            // Forgetting and closing the listener in one locked step keeps wake from shutting down
            // a descriptor that the system has already handed out again.
            listener_ = platform::NO_SOCKET;
            platform::closeSocket(listener);
        }
        if (accepted == platform::NO_SOCKET) {
            return nullptr;
        }
        auto* transport = new (std::nothrow) TcpTransport(accepted);
        if (transport == nullptr) {
            platform::closeSocket(accepted);
            return nullptr;
        }
        result = SourceResult::CONNECTED;
        return transport;
    }

    void wake() override {
        std::lock_guard<platform::SrwLock> hold(lock_);
        // The flag is not reset, so later calls of next end too.
        woken_ = true;
        if (listener_ != platform::NO_SOCKET) {
            platform::shutdownSocket(listener_);
        }
    }

    const char* name() const override { return "tcp"; }

private:
    int32_t port_;
    platform::SrwLock lock_;
    platform::SocketHandle listener_ = platform::NO_SOCKET;
    bool woken_ = false;
};

}  // namespace

ConnectionSource* makeTcpSource(int32_t port) {
    return new (std::nothrow) TcpSource(port);
}

}  // namespace debugger
