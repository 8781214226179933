#pragma once
// IPv4 sockets over the BSD socket calls: blocking stream and datagram sockets,
// the readiness wait, socket options, address conversion and host-name lookup.
//
// A handle is the descriptor plus one, so the value 0 means "no socket" and is
// never confused with descriptor 0. Every call that the system interrupts with a
// signal is made again; sends never raise SIGPIPE.
//
// The 16-byte IPv4 socket address that scripts hold:
//   +0  u16  family (2, or 0 in an empty address)
//   +2  u16  port, network byte order
//   +4  u32  address, network byte order (first octet in the lowest byte)
//   +8  u8[8] zero

#include <cstddef>
#include <cstdint>
#include <vector>

namespace platform {

using SocketHandle = uint64_t;

constexpr SocketHandle NO_SOCKET = 0;

struct Inet4Address {
    uint16_t family;
    uint16_t port;
    uint32_t address;
    uint8_t zero[8];
};
static_assert(sizeof(Inet4Address) == 16);
static_assert(offsetof(Inet4Address, port) == 2);
static_assert(offsetof(Inet4Address, address) == 4);
static_assert(offsetof(Inet4Address, zero) == 8);

constexpr uint16_t INET4_FAMILY = 2;
// The address of every local interface, and of the loopback interface, in
// network byte order.
constexpr uint32_t INET4_ANY = 0;
uint32_t inet4Loopback();

enum class SocketKind { STREAM, DATAGRAM };

// Readiness bits of waitSocket, in its flags and its result.
constexpr int32_t SOCKET_READABLE = 1;
constexpr int32_t SOCKET_WRITABLE = 2;
constexpr int32_t SOCKET_EXCEPTIONAL = 4;

// Byte order of ports.
uint16_t hostToNetwork16(uint16_t value);
uint16_t networkToHost16(uint16_t value);

// The address block of a network-order address and a host-order port.
Inet4Address makeInet4Address(uint32_t address, uint16_t port);

// The network-order address of dotted text; 255.255.255.255 (INADDR_NONE) for
// text that is not an address, and for null.
uint32_t parseInet4(const char* text);
// The dotted text of a network-order address into out, NUL-terminated.
constexpr size_t INET4_TEXT_SIZE = 16;
void formatInet4(uint32_t address, char (&out)[INET4_TEXT_SIZE]);

// A new IPv4 socket with close-on-exec set; NO_SOCKET when it cannot be made.
SocketHandle openSocket(SocketKind kind);
// Shuts both directions down, which wakes calls blocked on the socket in other
// threads; the descriptor stays open.
bool shutdownSocket(SocketHandle socket);
// Closes the descriptor; false for NO_SOCKET.
bool closeSocket(SocketHandle socket);

bool bindSocket(SocketHandle socket, uint32_t address, uint16_t port);
bool listenSocket(SocketHandle socket, int32_t backlog);
// The accepted connection, NO_SOCKET on failure (also when the listener was shut down).
SocketHandle acceptSocket(SocketHandle socket);
bool connectSocket(SocketHandle socket, uint32_t address, uint16_t port);

// Bytes sent or received; 0 from receive at the peer's orderly close; -1 on failure.
int64_t sendSocket(SocketHandle socket, const void* bytes, uint32_t count);
int64_t receiveSocket(SocketHandle socket, void* bytes, uint32_t count);
// One datagram to the address. On failure -1, and unreachable tells whether the
// system reported an earlier datagram's destination as unreachable.
int64_t sendToSocket(SocketHandle socket, const void* bytes, uint32_t count, const Inet4Address& to,
                     bool* unreachable);
// One datagram; -1 also when it was longer than count (the buffer is filled).
int64_t receiveDatagram(SocketHandle socket, void* bytes, uint32_t count);
// Like sendSocket, with unreachable as in sendToSocket.
int64_t sendDatagram(SocketHandle socket, const void* bytes, uint32_t count, bool* unreachable);

bool peerAddress(SocketHandle socket, Inet4Address& address);
bool localAddress(SocketHandle socket, Inet4Address& address);

// Bytes that a receive would deliver now; -1 on failure.
int64_t readableBytes(SocketHandle socket);

// Waits until the socket is ready for one of the SOCKET_ bits in flags. Timeout
// -1 waits without limit, other negative values fail at once, any other value
// is milliseconds; a wait interrupted by a signal goes on with the time left.
// The ready bits, 0 at the time-out, -1 on failure (also for NO_SOCKET and
// for flags without any of the three bits). A hang-up or an error counts as
// readable and writable.
int32_t waitSocket(SocketHandle socket, int64_t timeoutMs, int32_t flags);

enum class SocketOption {
    NO_DELAY,       // TCP_NODELAY
    KEEP_ALIVE,     // SO_KEEPALIVE
    REUSE_ADDRESS,  // SO_REUSEADDR
    PENDING_ERROR,  // SO_ERROR, read only
};
bool setSocketOption(SocketHandle socket, SocketOption option, int32_t value);
bool getSocketOption(SocketHandle socket, SocketOption option, int32_t& value);
// SO_SNDTIMEO or SO_RCVTIMEO in milliseconds; 0 means no limit.
bool setSocketTimeout(SocketHandle socket, bool send, int32_t ms);

// The IPv4 addresses of a host name (network order, each once, in the
// resolver's order); false when the name does not resolve.
bool lookupHost(const char* name, std::vector<uint32_t>& addresses);
// Replaces the system resolver (null restores it), so that tests never ask a
// name server.
using HostResolver = bool (*)(const char* name, std::vector<uint32_t>& addresses);
void setHostResolverForTest(HostResolver resolver);

}  // namespace platform
