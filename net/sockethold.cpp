/*
 * Lends one socket handle to running calls and settles which thread closes it. lock_ guards the
 * shared fields, and closeSocket runs after it is dropped.
 */
#include "net/sockethold.h"

namespace net {

platform::SocketHandle SocketHold::handle() const {
    std::lock_guard<std::mutex> guard(lock_);
    return handle_;
}

bool SocketHold::adopt(platform::SocketHandle handle) {
    std::lock_guard<std::mutex> guard(lock_);
    if (handle_ != platform::NO_SOCKET) {
        return false;
    }
    handle_ = handle;
    return true;
}

bool SocketHold::release(bool shutdownFirst) {
    platform::SocketHandle handle;
    {
        std::lock_guard<std::mutex> guard(lock_);
        handle = handle_;
        if (handle == platform::NO_SOCKET) {
            return false;
        }
        handle_ = platform::NO_SOCKET;
        if (shutdownFirst) {
            // Must precede the push: once the lock is free, the last Use may close a handle found
            // in closing_.
            platform::shutdownSocket(handle);
        }
        if (users_ != 0) {
            closing_.push_back(handle);
            return true;
        }
    }
    platform::closeSocket(handle);
    return true;
}

SocketHold::Use::Use(SocketHold& hold) : hold_(hold) {
    std::lock_guard<std::mutex> guard(hold_.lock_);
    handle_ = hold_.handle_;
    // Counted even for NO_SOCKET, because the destructor lowers the count without a test.
    ++hold_.users_;
}

SocketHold::Use::~Use() {
    std::vector<platform::SocketHandle> done;
    {
        std::lock_guard<std::mutex> guard(hold_.lock_);
        // users_ spans all handles, so a call on a newly adopted one also delays closing the old.
        if (--hold_.users_ == 0) {
            done.swap(hold_.closing_);
        }
    }
    for (platform::SocketHandle handle : done) {
        platform::closeSocket(handle);
    }
}

}  // namespace net
