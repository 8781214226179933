#pragma once
// The handle of a blocking socket shared by the calls running on it and the
// close that may come from another thread.
//
// Every call takes a Use for its whole length. A release shuts the socket down
// at once, which wakes a receive, accept or wait blocked on it, and takes the
// handle away from later calls; the descriptor itself is closed by whichever
// comes last, the release or the end of the last Use, so its number is never
// handed to a new socket while a call still works on it.

#include <cstdint>
#include <mutex>
#include <vector>

#include "platform/socket.h"

namespace net {

class SocketHold {
public:
    SocketHold() = default;
    explicit SocketHold(platform::SocketHandle handle) : handle_(handle) {}
    SocketHold(const SocketHold&) = delete;
    SocketHold& operator=(const SocketHold&) = delete;

    platform::SocketHandle handle() const;
    bool isOpen() const { return handle() != platform::NO_SOCKET; }

    // Takes the handle when none is held; false (the handle untouched) otherwise.
    bool adopt(platform::SocketHandle handle);

    // Gives the handle up: shut down first when asked, closed now or when the
    // last running call ends. False when none was held.
    bool release(bool shutdownFirst);

    // The handle for one call; NO_SOCKET when the socket is closed.
    class Use {
    public:
        explicit Use(SocketHold& hold);
        ~Use();
        Use(const Use&) = delete;
        Use& operator=(const Use&) = delete;

        platform::SocketHandle handle() const { return handle_; }
        explicit operator bool() const { return handle_ != platform::NO_SOCKET; }

    private:
        SocketHold& hold_;
        platform::SocketHandle handle_;
    };

private:
    mutable std::mutex lock_;
    platform::SocketHandle handle_ = platform::NO_SOCKET;
    uint32_t users_ = 0;
    // Released handles that a running call still works on.
    std::vector<platform::SocketHandle> closing_;
};

}  // namespace net
