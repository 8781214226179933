#pragma once
// A completion queue over epoll: sockets are associated with a port, operations
// are submitted on an Overlapped record and finish later as completions that
// worker threads take from the port in the order they were made.
//
// Each associated socket has a counted record that the epoll data pointer
// reaches (never its descriptor number), with one FIFO of reads (accept,
// receive, receive-from) and one of writes (connect, send, send-to, disconnect).
// A submission tries its call at once when its FIFO is empty, otherwise it waits
// behind the others; one poller thread per port runs the FIFOs again at each
// edge. An operation that succeeds at once still posts its completion. A send
// completes once, with its whole count, after all its bytes are out: bytes the
// kernel does not take at once are copied, so the caller's memory is never read
// after the submission has returned. Closing a socket completes its pending
// operations with IO_ABORTED. A record is freed only after its last operation
// has completed and the poller holds no event for it.
//
// Socket handles are the descriptor plus one; 0 means "no socket".
//
// The 16-byte IPv4 address block:
//   +0 u16 family (2)   +2 u16 port, network order   +4 u32 address, network order
//   +8 u8[8] zero
#include <cstddef>
#include <cstdint>

namespace platform {

using PortHandle = uint64_t;

// Results of submissions and error codes of completions.
constexpr int32_t IO_OK = 0;
constexpr int32_t IO_PENDING = 997;
constexpr int32_t IO_ABORTED = 995;
constexpr int32_t IO_INVALID_HANDLE = 6;
constexpr int32_t IO_MORE_DATA = 234;
constexpr int32_t IO_RESET = 10054;
constexpr int32_t IO_NOT_SOCKET = 10038;
constexpr int32_t IO_REFUSED = 10061;

// The code that stands for an errno value.
int32_t ioErrorCode(int errorNumber);

struct PortSocket;
class CompletionPort;

// The record of one operation in flight. The owner clears it before submitting
// and leaves every field alone until the completion has been taken; after it,
// error, bytes, accepted and address hold the outcome.
struct Overlapped {
    Overlapped* next;
    PortSocket* socket;
    uint32_t op;
    int32_t error;
    // Bytes transferred (so far, while a send is under way).
    uint32_t bytes;
    uint32_t length;
    // Receive target, or the send's source (the caller's, then the port's copy).
    const uint8_t* buffer;
    // The port's copy of a send's bytes from copyStart on, while it waits.
    uint8_t* copy;
    uint32_t copyStart;
    uint64_t key;
    // Accept: the new connection's handle.
    PortHandle accepted;
    // Accept and receive-from: the peer; connect and send-to: the destination.
    uint8_t address[16];
    uint32_t addressLength;
};

class CompletionPort {
public:
    // A port with its epoll descriptor and poller thread; null when either
    // cannot be had.
    static CompletionPort* create();
    // Closes the port (when open) and frees it. Every socket must be closed and
    // every completion taken before.
    void destroy();

    // Associates a non-blocking socket; completions of its operations carry the
    // key. Returns its record holding one reference for the caller, or null.
    PortSocket* associate(PortHandle socket, uint64_t key);
    void retain(PortSocket* socket);
    void release(PortSocket* socket);
    // Completes the pending operations with IO_ABORTED, closes the descriptor
    // and drops the caller's reference. Later submissions give IO_NOT_SOCKET.
    void closeSocket(PortSocket* socket);
    // Shuts both directions down now: pending receives complete with 0 bytes,
    // pending sends fail.
    void shutdownSocket(PortSocket* socket);
    // Shuts every socket that has an operation pending down and completes those
    // operations with IO_ABORTED; returns how many sockets it shut.
    uint32_t abortPending();

    // Submissions: IO_OK when done at once, IO_PENDING when it waits; either
    // way exactly one completion follows. Any other code: nothing was done and
    // no completion follows.
    int32_t accept(PortSocket* listener, Overlapped* ov);
    int32_t connect(PortSocket* socket, const uint8_t (&address)[16], Overlapped* ov);
    // A receive of length 0 completes with 0 bytes once the socket is readable.
    int32_t receive(PortSocket* socket, uint8_t* buffer, uint32_t length, Overlapped* ov);
    int32_t send(PortSocket* socket, const uint8_t* bytes, uint32_t length, Overlapped* ov);
    // A datagram longer than the buffer arrives cut to the buffer, as a success.
    int32_t receiveFrom(PortSocket* socket, uint8_t* buffer, uint32_t length, Overlapped* ov);
    int32_t sendTo(PortSocket* socket, const uint8_t* bytes, uint32_t length,
                   const uint8_t (&address)[16], Overlapped* ov);
    // Waits behind the pending sends, then shuts both directions down: the FIN
    // follows the data and a pending receive completes with 0 bytes.
    int32_t disconnect(PortSocket* socket, Overlapped* ov);

    // Queues a completion of the caller's own; a null record is an empty one.
    bool post(uint32_t bytes, uint64_t key, Overlapped* ov);
    // Blocks for the next completion. True for a successful one. False with
    // *ov set for a failed operation (*error its code), and with *ov null and
    // *error IO_INVALID_HANDLE once the port is closed.
    bool get(uint32_t* bytes, uint64_t* key, Overlapped** ov, int32_t* error);
    // Wakes every waiter with IO_INVALID_HANDLE and ends the poller.
    void close();

    // Records not yet freed (tests look for leaks with it).
    uint64_t liveRecords();

private:
    CompletionPort() = default;
    ~CompletionPort() = default;
    struct State;
    State* state_ = nullptr;
    friend struct PortSocket;
    friend struct PortPoller;
    friend class DeferredWake;
};

// Within its scope, completions that this thread queues on the port wake no
// sleeping worker: the thread, a worker, takes them up itself at its next gets.
// Should it stay away (a long report), the poller wakes a sleeping worker once
// no completion has been taken for a few milliseconds. So a worker's own
// follow-up work does not cost a wake-up and a thread switch.
class DeferredWake {
public:
    explicit DeferredWake(CompletionPort* port);
    ~DeferredWake();
    DeferredWake(const DeferredWake&) = delete;
    DeferredWake& operator=(const DeferredWake&) = delete;

private:
    const void* outer_;
};

// Sockets for the port: non-blocking and close-on-exec. 0 when it cannot be made.
PortHandle openPortSocket(bool stream);
bool closePortSocket(PortHandle socket);
// Binds to the address block's address and port; SO_REUSEADDR is set first when
// reuse is asked.
bool bindPortSocket(PortHandle socket, const uint8_t (&address)[16], bool reuse);
bool listenPortSocket(PortHandle socket, int32_t backlog);
// The locally bound address; false on failure.
bool localPortAddress(PortHandle socket, uint8_t (&address)[16]);
// Bytes waiting to be read; false on failure.
bool pendingBytes(PortHandle socket, uint32_t* count);
// The address block of dotted text and a host-order port; false for text that
// is no address.
bool makePortAddress(const char* host, uint16_t port, uint8_t (&address)[16]);

}  // namespace platform
