/*
 * Wraps IPv4 sockets behind integer handles and adds a host lookup and a timed wait. A handle
 * passes through descriptorOf before a system call, and new descriptors leave through handleOf, so
 * a value that cannot be a descriptor ends as a failure result. Addresses stay in network byte
 * order, while ports given as plain numbers are converted on the way in. Sends, receives and
 * accepts repeat a call interrupted by a signal; connecting waits for the outcome instead. The
 * replaceable resolver is the only state kept here.
 */
#include "platform/socket.h"

#include <arpa/inet.h>
#include <errno.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <climits>
#include <cstring>

namespace platform {

namespace {

// nameOf and sendToSocket copy one struct over the other with memcpy, which is right only while
// size and field offsets agree; the build stops when they do not.
static_assert(sizeof(sockaddr_in) == sizeof(Inet4Address));
static_assert(offsetof(sockaddr_in, sin_port) == offsetof(Inet4Address, port));
static_assert(offsetof(sockaddr_in, sin_addr) == offsetof(Inet4Address, address));

std::atomic<HostResolver> testResolver{nullptr};

// The descriptor behind a handle, or -1 when the value cannot be one.
int descriptorOf(SocketHandle socket) {
    // A descriptor travels as its number plus one, so handle 4 is descriptor 3. The upper bound
    // refuses values that the narrowing cast to int would turn into some other descriptor.
    if (socket == NO_SOCKET || socket - 1 > uint64_t(INT_MAX)) {
        return -1;
    }
    return int(socket - 1);
}

SocketHandle handleOf(int descriptor) {
    return descriptor < 0 ? NO_SOCKET : SocketHandle(descriptor) + 1;
}

// The address must already be in network byte order; only the port is converted.
sockaddr_in socketAddress(uint32_t address, uint16_t port) {
    sockaddr_in in{};
    in.sin_family = AF_INET;
    in.sin_port = htons(port);
    in.sin_addr.s_addr = address;
    return in;
}

bool unreachableError(int error) {
    return error == ECONNREFUSED || error == EHOSTUNREACH;
}

int64_t monotonicNs() {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return int64_t(now.tv_sec) * 1000000000 + now.tv_nsec;
}

// PENDING_ERROR maps to an option that can be read but not set, so setSocketOption turns it away
// before it asks here.
bool optionLevel(SocketOption option, int& level, int& name) {
    switch (option) {
        case SocketOption::NO_DELAY:
            level = IPPROTO_TCP;
            name = TCP_NODELAY;
            return true;
        case SocketOption::KEEP_ALIVE:
            level = SOL_SOCKET;
            name = SO_KEEPALIVE;
            return true;
        case SocketOption::REUSE_ADDRESS:
            level = SOL_SOCKET;
            name = SO_REUSEADDR;
            return true;
        case SocketOption::PENDING_ERROR:
            level = SOL_SOCKET;
            name = SO_ERROR;
            return true;
    }
    return false;
}

bool nameOf(SocketHandle socket, Inet4Address& address, bool peer) {
    int fd = descriptorOf(socket);
    if (fd < 0) {
        return false;
    }
    sockaddr_in in{};
    socklen_t length = sizeof in;
    int rc = peer ? getpeername(fd, reinterpret_cast<sockaddr*>(&in), &length)
                  : getsockname(fd, reinterpret_cast<sockaddr*>(&in), &length);
    // The family is checked before the copy, so that another kind of address is never passed on as
    // an IPv4 one. On failure the caller's address stays as it was.
    if (rc != 0 || in.sin_family != AF_INET) {
        return false;
    }
    std::memcpy(&address, &in, sizeof address);
    return true;
}

bool systemResolver(const char* name, std::vector<uint32_t>& addresses) {
    addrinfo hints{};
    hints.ai_family = AF_INET;
    // Without a socket type, getaddrinfo would list the same address once for each type.
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    if (getaddrinfo(name, nullptr, &hints, &found) != 0) {
        return false;
    }
    for (addrinfo* entry = found; entry != nullptr; entry = entry->ai_next) {
        if (entry->ai_family == AF_INET && entry->ai_addr != nullptr &&
            entry->ai_addrlen >= sizeof(sockaddr_in)) {
            addresses.push_back(reinterpret_cast<sockaddr_in*>(entry->ai_addr)->sin_addr.s_addr);
        }
    }
    freeaddrinfo(found);
    return true;
}

}  // namespace

uint32_t inet4Loopback() {
    return htonl(INADDR_LOOPBACK);
}

uint16_t hostToNetwork16(uint16_t value) {
    return htons(value);
}

uint16_t networkToHost16(uint16_t value) {
    return ntohs(value);
}

Inet4Address makeInet4Address(uint32_t address, uint16_t port) {
    Inet4Address block{};
    block.family = INET4_FAMILY;
    block.port = htons(port);
    block.address = address;
    return block;
}

// A null text gives the same INADDR_NONE as one that cannot be parsed. inet_addr also takes short
// forms: 127.1 gives 127.0.0.1.
uint32_t parseInet4(const char* text) {
    return text == nullptr ? INADDR_NONE : inet_addr(text);
}

void formatInet4(uint32_t address, char (&out)[INET4_TEXT_SIZE]) {
    in_addr in{};
    in.s_addr = address;
    if (inet_ntop(AF_INET, &in, out, sizeof out) == nullptr) {
        out[0] = '\0';
    }
}

SocketHandle openSocket(SocketKind kind) {
    int type = kind == SocketKind::STREAM ? SOCK_STREAM : SOCK_DGRAM;
    return handleOf(socket(AF_INET, type | SOCK_CLOEXEC, 0));
}

// Ends both directions but keeps the descriptor, so closeSocket is still needed afterwards.
bool shutdownSocket(SocketHandle socket) {
    int fd = descriptorOf(socket);
    return fd >= 0 && shutdown(fd, SHUT_RDWR) == 0;
}

// The system may give the freed number to the next descriptor opened, so remaining copies of the
// handle must not be used after this.
bool closeSocket(SocketHandle socket) {
    int fd = descriptorOf(socket);
    // Linux frees the descriptor even when close reports EINTR, so it is not retried.
    return fd >= 0 && close(fd) == 0;
}

bool bindSocket(SocketHandle socket, uint32_t address, uint16_t port) {
    int fd = descriptorOf(socket);
    sockaddr_in in = socketAddress(address, port);
    return fd >= 0 && bind(fd, reinterpret_cast<sockaddr*>(&in), sizeof in) == 0;
}

bool listenSocket(SocketHandle socket, int32_t backlog) {
    int fd = descriptorOf(socket);
    return fd >= 0 && listen(fd, backlog) == 0;
}

SocketHandle acceptSocket(SocketHandle socket) {
    int fd = descriptorOf(socket);
    if (fd < 0) {
        return NO_SOCKET;
    }
    int accepted;
    do {
        accepted = accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
    } while (accepted < 0 && errno == EINTR);
    return handleOf(accepted);
}

bool connectSocket(SocketHandle socket, uint32_t address, uint16_t port) {
    int fd = descriptorOf(socket);
    if (fd < 0) {
        return false;
    }
    sockaddr_in in = socketAddress(address, port);
    if (connect(fd, reinterpret_cast<sockaddr*>(&in), sizeof in) == 0) {
        return true;
    }
    if (errno != EINTR) {
        return false;
    }
    // An interrupted connect goes on in the background; wait for its outcome.
    pollfd entry{fd, POLLOUT, 0};
    int rc;
    do {
        rc = poll(&entry, 1, -1);
    } while (rc < 0 && errno == EINTR);
    // A finished poll only says that the attempt is over; SO_ERROR says how it went. A refused
    // connection also ends the wait, with ECONNREFUSED here instead of 0.
    int error = 0;
    socklen_t length = sizeof error;
    return rc == 1 && getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) == 0 && error == 0;
}

int64_t sendSocket(SocketHandle socket, const void* bytes, uint32_t count) {
    return sendDatagram(socket, bytes, count, nullptr);
}

// On a connected datagram socket, a refusal usually belongs to an earlier datagram, whose
// rejection came back after its own send had succeeded.
int64_t sendDatagram(SocketHandle socket, const void* bytes, uint32_t count, bool* unreachable) {
    if (unreachable != nullptr) {
        *unreachable = false;
    }
    int fd = descriptorOf(socket);
    if (fd < 0) {
        return -1;
    }
    ssize_t sent;
    do {
        // MSG_NOSIGNAL makes a send on a broken stream fail with EPIPE instead of raising SIGPIPE,
        // which by default ends the process. A stream may take fewer than count bytes; the rest is
        // left to the caller.
        sent = send(fd, bytes, count, MSG_NOSIGNAL);
    } while (sent < 0 && errno == EINTR);
    if (sent < 0 && unreachable != nullptr) {
        *unreachable = unreachableError(errno);
    }
    return sent;
}

// On a stream, 0 for a non-zero count means that the peer has finished sending; on a datagram
// socket it can be an empty datagram.
int64_t receiveSocket(SocketHandle socket, void* bytes, uint32_t count) {
    int fd = descriptorOf(socket);
    if (fd < 0) {
        return -1;
    }
    ssize_t received;
    do {
        received = recv(fd, bytes, count, 0);
    } while (received < 0 && errno == EINTR);
    return received;
}

int64_t sendToSocket(SocketHandle socket, const void* bytes, uint32_t count, const Inet4Address& to,
                     bool* unreachable) {
    if (unreachable != nullptr) {
        *unreachable = false;
    }
    int fd = descriptorOf(socket);
    if (fd < 0) {
        return -1;
    }
    // Family, port and address are used as they stand in the caller's struct, so the port must
    // already be in network order, as makeInet4Address leaves it.
    sockaddr_in in{};
    std::memcpy(&in, &to, sizeof in);
    ssize_t sent;
    do {
        sent = sendto(fd, bytes, count, MSG_NOSIGNAL, reinterpret_cast<sockaddr*>(&in), sizeof in);
    } while (sent < 0 && errno == EINTR);
    if (sent < 0 && unreachable != nullptr) {
        *unreachable = unreachableError(errno);
    }
    return sent;
}

// Uses recvmsg because its flags tell when a datagram was cut to fit, which a plain recv hides. A
// 150-byte datagram read with count 100 gives -1. It has still been taken off the queue, so a
// second call with a larger buffer gets the next datagram, not this one.
int64_t receiveDatagram(SocketHandle socket, void* bytes, uint32_t count) {
    int fd = descriptorOf(socket);
    if (fd < 0) {
        return -1;
    }
    iovec part{bytes, count};
    msghdr message{};
    message.msg_iov = &part;
    message.msg_iovlen = 1;
    ssize_t received;
    do {
        received = recvmsg(fd, &message, 0);
    } while (received < 0 && errno == EINTR);
    if (received >= 0 && (message.msg_flags & MSG_TRUNC) != 0) {
        return -1;
    }
    return received;
}

bool peerAddress(SocketHandle socket, Inet4Address& address) {
    return nameOf(socket, address, true);
}

bool localAddress(SocketHandle socket, Inet4Address& address) {
    return nameOf(socket, address, false);
}

// On a Linux UDP socket this is the size of the next datagram, not the sum of all that are
// waiting.
int64_t readableBytes(SocketHandle socket) {
    int fd = descriptorOf(socket);
    int count = 0;
    if (fd < 0 || ioctl(fd, FIONREAD, &count) != 0) {
        return -1;
    }
    return count;
}

// A timeout of -1 waits without limit, 0 looks once, and a positive count sets a deadline. The
// result holds the flags that are both asked for and ready, 0 when the time ran out, or -1 for a
// refused argument or a failure.
int32_t waitSocket(SocketHandle socket, int64_t timeoutMs, int32_t flags) {
    int fd = descriptorOf(socket);
    int32_t asked = flags & (SOCKET_READABLE | SOCKET_WRITABLE | SOCKET_EXCEPTIONAL);
    // Like select with three empty sets, a wait for nothing is refused.
    if (fd < 0 || timeoutMs < -1 || asked == 0) {
        return -1;
    }
    pollfd entry{fd, 0, 0};
    if ((flags & SOCKET_READABLE) != 0) {
        entry.events |= POLLIN;
    }
    if ((flags & SOCKET_WRITABLE) != 0) {
        entry.events |= POLLOUT;
    }
    if ((flags & SOCKET_EXCEPTIONAL) != 0) {
        entry.events |= POLLPRI;
    }
    // The deadline in nanoseconds, and what is left rounded up to whole
    // milliseconds, so that a wait resumed after a signal never ends early.
    // (A time of about 70,000 years or more is capped there.)
    constexpr int64_t LONGEST_MS = (INT64_MAX / 4) / 1000000;
    // The deadline is fixed once, so that repeated interruptions cannot stretch the wait.
    // LONGEST_MS keeps the product within a quarter of INT64_MAX, which leaves room to add the
    // clock reading without overflow.
    int64_t deadline =
        timeoutMs < 0 ? 0 : monotonicNs() + std::min(timeoutMs, LONGEST_MS) * 1000000;
    int rc;
    for (;;) {
        int wait = -1;
        if (timeoutMs >= 0) {
            // Adding 999999 before the division rounds up: 1 ns left waits 1 ms, and 1500000 ns
            // waits 2 ms. A deadline already passed gives 0 or less and so a poll that returns at
            // once.
            int64_t left = (deadline - monotonicNs() + 999999) / 1000000;
            wait = left <= 0 ? 0 : (left > INT_MAX ? INT_MAX : int(left));
        }
        entry.revents = 0;
        rc = poll(&entry, 1, wait);
        if (rc < 0 && errno == EINTR) {
            continue;
        }
        // A wait cut short by the INT_MAX cap goes on with what is left.
        if (rc == 0 && timeoutMs >= 0 && deadline - monotonicNs() > 0) {
            continue;
        }
        break;
    }
    if (rc <= 0) {
        return rc < 0 ? -1 : 0;
    }
    // POLLNVAL means that the descriptor is not open; poll reports it as an event, not as an error
    // of its own.
    if ((entry.revents & POLLNVAL) != 0) {
        return -1;
    }
    // An error or a hangup counts as readable and writable, because the next receive or send then
    // returns at once and brings out the cause, much as select would report it.
    bool broken = (entry.revents & (POLLERR | POLLHUP)) != 0;
    int32_t ready = 0;
    if ((flags & SOCKET_READABLE) != 0 && (broken || (entry.revents & POLLIN) != 0)) {
        ready |= SOCKET_READABLE;
    }
    if ((flags & SOCKET_WRITABLE) != 0 && (broken || (entry.revents & POLLOUT) != 0)) {
        ready |= SOCKET_WRITABLE;
    }
    if ((flags & SOCKET_EXCEPTIONAL) != 0 && (entry.revents & POLLPRI) != 0) {
        ready |= SOCKET_EXCEPTIONAL;
    }
    return ready;
}

bool setSocketOption(SocketHandle socket, SocketOption option, int32_t value) {
    int fd = descriptorOf(socket);
    int level = 0;
    int name = 0;
    if (fd < 0 || option == SocketOption::PENDING_ERROR || !optionLevel(option, level, name)) {
        return false;
    }
    int v = value;
    return setsockopt(fd, level, name, &v, sizeof v) == 0;
}

// Reading PENDING_ERROR also clears it in the kernel, so a second read gives 0 unless a new error
// has come up. When the call fails, value is left alone.
bool getSocketOption(SocketHandle socket, SocketOption option, int32_t& value) {
    int fd = descriptorOf(socket);
    int level = 0;
    int name = 0;
    if (fd < 0 || !optionLevel(option, level, name)) {
        return false;
    }
    int v = 0;
    socklen_t length = sizeof v;
    if (getsockopt(fd, level, name, &v, &length) != 0) {
        return false;
    }
    value = v;
    return true;
}

bool setSocketTimeout(SocketHandle socket, bool send, int32_t ms) {
    int fd = descriptorOf(socket);
    if (fd < 0) {
        return false;
    }
    // A negative count reads as the unsigned milliseconds it stands for.
    uint32_t total = static_cast<uint32_t>(ms);
    timeval limit{};
    limit.tv_sec = time_t(total / 1000);
    limit.tv_usec = suseconds_t((total % 1000) * 1000);
    return setsockopt(fd, SOL_SOCKET, send ? SO_SNDTIMEO : SO_RCVTIMEO, &limit, sizeof limit) == 0;
}

// Addresses keep the resolver's order and lose their repeats: A, B, A gives A, B. The list is
// emptied first, so no earlier result survives a failure, and a lookup that succeeds without any
// address still returns false.
bool lookupHost(const char* name, std::vector<uint32_t>& addresses) {
    addresses.clear();
    if (name == nullptr) {
        return false;
    }
    // Loaded once, so that the null test and the call see the same pointer even if
    // setHostResolverForTest runs in between.
    HostResolver resolver = testResolver.load(std::memory_order_acquire);
    std::vector<uint32_t> found;
    if (!(resolver != nullptr ? resolver(name, found) : systemResolver(name, found))) {
        return false;
    }
    for (uint32_t address : found) {
        bool seen = false;
        for (uint32_t kept : addresses) {
            seen = seen || kept == address;
        }
        if (!seen) {
            addresses.push_back(address);
        }
    }
    return !addresses.empty();
}

// Null brings the system lookup back. A lookup already under way goes on with the resolver it
// loaded, so that function must stay callable until it returns.
void setHostResolverForTest(HostResolver resolver) {
    testResolver.store(resolver, std::memory_order_release);
}

}  // namespace platform
