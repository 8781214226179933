#pragma once
// qoUnsi: the asynchronous TCP and UDP engine over the completion port. One
// engine serves a TCP port (accepting, and opening outgoing connections on
// request) or a UDP port; it reports every event to one qoIAsyncDirectInput on
// its worker threads and offers its own qoIAsyncDirectOutput face for sending,
// closing and connecting.
//
// Records:
//   IoContext      one per operation in flight; its Overlapped comes first, so
//                  a completion's record is the context.
//   UnsiConnection one per TCP connection, counted: the table, each context in
//                  flight, each clone and the idle timer hold a reference. The
//                  last release closes the socket.
//   UnsiContext    what a report names; built on the reporting thread's stack
//                  and valid during that report, or cloned to last.
// Context values given back to the engine are checked against its live ones: a
// report's own while it runs on the calling thread, and clones until released
// or until stop. Any other value is no context.
#include <atomic>
#include <cstddef>
#include <cstdint>

#include "foundation/asyncio.h"
#include "foundation/locks.h"
#include "foundation/objectpool.h"
#include "foundation/qomap.h"
#include "foundation/timer.h"
#include "platform/completionport.h"
#include "platform/thread.h"

namespace net {

constexpr int32_t QOUNSI_TCP = 1;
constexpr int32_t QOUNSI_UDP = 2;

// Operation types, as reported to the input.
constexpr int32_t UNSI_CONNECT = 1;
constexpr int32_t UNSI_DISCONNECT = 2;
constexpr int32_t UNSI_ACCEPT = 3;
constexpr int32_t UNSI_SEND = 4;
constexpr int32_t UNSI_UDP_SEND = 5;
constexpr int32_t UNSI_RECEIVE = 8;
constexpr int32_t UNSI_UDP_RECEIVE = 9;

constexpr int32_t UNSI_DEFAULT_IDLE_MS = 900000;
constexpr uint32_t UNSI_DEFAULT_BUFFER = 1024;
constexpr uint32_t UNSI_MAX_BUFFER = 8192;
constexpr uint32_t UNSI_MAX_SEND = 8192;
constexpr uint32_t UNSI_MAX_WORKERS = 128;

class qoUnsi;
struct UnsiConnection;

struct UnsiContext {
    int32_t kind;  // 1 TCP, 2 UDP
    UnsiConnection* connection;
    uint64_t socket;
    uint8_t address[16];
    uint32_t addressLength;

    // Same kind; for TCP the same socket, for UDP also the same address.
    static bool equals(const UnsiContext& a, const UnsiContext& b);
    // TCP: the socket; UDP: the peer's address (as stored) << 32 | its port
    // (as stored); -1 for any other kind.
    static int64_t instanceId(const UnsiContext& context);
};

struct IoContext {
    platform::Overlapped overlapped;
    uint8_t address[16];
    int64_t tag;
    uint32_t addressLength;
    uint64_t socket;
    uint32_t bufferLength;
    uint8_t* buffer;
    // Not 0 when the buffer came from the receive-buffer pool.
    uint32_t ownedLength;
    UnsiConnection* connection;
    int32_t type;
    // The listener's or UDP socket's record, held by the context.
    platform::PortSocket* portSocket;
};
static_assert(offsetof(IoContext, overlapped) == 0);

struct UnsiConnection {
    int32_t refs;
    uint8_t inTable;
    qostl::qoSpinLock sendLock;
    uint8_t open;
    int64_t lastActivity;
    qostl::TimerHandle idleTimer;
    qostl::qoSpinLock timerLock;
    uint64_t socket;
    platform::PortSocket* portSocket;
    qoUnsi* engine;
    uint32_t addressLength;
    uint8_t address[16];
};

class qoUnsi final : public qostl::qoIAsyncDirectOutput {
public:
    static qoUnsi* create();
    // Frees a stopped (or never started) engine.
    static void destroy(qoUnsi* engine);

    // False once started; 0 means two per processor, at most 128 (unsigned).
    bool setWorkers(int32_t count);
    // False once started or above 8192 (unsigned); rounded up to a multiple of 4.
    bool setBufferSize(int32_t size);
    // 0 turns idle time-outs off; connections registered afterwards follow it.
    void setIdleTimeout(int32_t millis);
    bool start(qostl::qoIAsyncDirectInput* input, int32_t mode, int32_t port);
    // Ends every connection and operation, then the workers. Always ends: a
    // graceful close gets a few seconds to drain, then what still waits is
    // aborted.
    void stop();

    // The output face.
    bool dataDeparture(qostl::qoIAsyncDirectInput* input, int64_t context, int64_t tag,
                       const uint8_t* bytes, int32_t length) override;
    void deleteInstance(qostl::qoIAsyncDirectInput* input, int64_t context) override;
    int64_t newInstance(qostl::qoIAsyncDirectInput* input, const char* host, int32_t port,
                        int64_t tag) override;
    int64_t getInstanceId(int64_t context) override;
    int64_t cloneContext(int64_t context) override;
    void releaseContext(int64_t context) override;

    // Checked context operations: false for an unknown context.
    bool contextEquals(int64_t a, int64_t b);
    bool contextRemoteAddress(int64_t context, uint8_t (&address)[16], uint32_t* length);

    // What is in use, for tests and leak checks.
    struct Census {
        uint64_t ioContexts;
        uint64_t receiveBuffers;
        uint64_t connections;
        uint64_t sockets;
        uint64_t portRecords;
        uint64_t clones;
    };
    Census census();
    uint32_t workers() const { return workerCount_; }
    uint32_t runningWorkers();
    uint32_t bufferSize() const { return bufferSize_; }
    int32_t idleTimeout() const { return idleTimeout_; }

    // Internal operations (asyncops.cpp).
    struct Ops;

private:
    friend struct Ops;
    qoUnsi();
    ~qoUnsi();

    // A checked context copied out; a clone's connection is held until the
    // resolved value is dropped.
    struct Resolved {
        UnsiContext context;
        qoUnsi* engine = nullptr;
        bool held = false;
        Resolved() = default;
        Resolved(const Resolved&) = delete;
        Resolved& operator=(const Resolved&) = delete;
        ~Resolved();
    };
    bool resolve(int64_t value, Resolved* out);

    bool startWorkers();
    void endWorkers();
    // Releases what start made: workers, port, timer service, pools.
    void teardown();
    void waitForOperations();
    static void workerMain(void* arg);
    void dispatch(IoContext* io, uint32_t bytes, bool failed);

    IoContext* takeIo(bool withBuffer);
    void releaseIo(IoContext* io);
    // Gives a context a receive buffer from the pool; none when it cannot be had.
    void attachBuffer(IoContext* io);

    UnsiConnection* registerConnection(uint64_t socket, platform::PortSocket* record,
                                       const uint8_t* address, uint32_t length);
    bool removeConnection(UnsiConnection* connection);
    void retainConnection(UnsiConnection* connection);
    void releaseConnection(UnsiConnection* connection);
    void armIdleTimer(UnsiConnection* connection);
    void cancelIdleTimer(UnsiConnection* connection);
    static void idleTimerEvent(uint32_t id, int32_t event, void* user, qostl::TimerRecord* record);
    void idleCheck(UnsiConnection* connection);

    void closeCounted(platform::PortSocket* record);
    void closeCountedHandle(uint64_t socket);
    uint64_t openCounted(bool stream);

    int32_t mode_ = 0;
    platform::CompletionPort* port_ = nullptr;
    uint8_t idleEnabled_ = 1;
    int32_t idleTimeout_ = UNSI_DEFAULT_IDLE_MS;
    uint32_t workerCount_ = 0;
    uint8_t started_ = 0;
    uint8_t stopped_ = 0;
    qostl::qoIAsyncDirectInput* input_ = nullptr;

    // Workers: own threads, since a pool runs fewer jobs than the engine may ask.
    platform::Thread* threads_ = nullptr;
    uint32_t threadCount_ = 0;
    uint32_t running_ = 0;
    qostl::qoSrwCondition workerState_;

    // I/O context allocator.
    uint32_t bufferSize_ = UNSI_DEFAULT_BUFFER;
    uint8_t bufferSizeSet_ = 0;
    uint64_t outstanding_ = 0;
    uint64_t buffersInUse_ = 0;
    uint8_t waitingForIdle_ = 0;
    qostl::ObjectPool* ioPool_ = nullptr;
    qostl::ObjectPool* bufferPool_ = nullptr;
    qostl::qoSrwCondition allocator_;

    // Sockets the engine opened and has not closed.
    int64_t sockets_ = 0;
    int64_t connections_ = 0;

    // Clones: their pool and the set of live ones, under one lock.
    qostl::ObjectPool* clonePool_ = nullptr;
    qostl::qoMap<uint64_t, qostl::qoMapNoValue> clones_;
    qostl::qoSpinLock cloneLock_;

    qostl::qoMap<uint64_t, UnsiConnection*> table_;
    platform::SrwLock tableLock_;

    qostl::TimerServiceRef timers_;

    struct PendingConnect {
        int64_t tag;
        platform::PortSocket* record;
    };
    qostl::qoMap<uint64_t, PendingConnect> pending_;
    qostl::qoSpinLock pendingLock_;

    // The listening and UDP sockets' records, taken out by stop.
    platform::PortSocket* listener_ = nullptr;
    uint64_t listenerSocket_ = 0;
    platform::PortSocket* udp_ = nullptr;
    uint64_t udpSocket_ = 0;
    qostl::qoSpinLock endpointLock_;
    std::atomic<bool> stopping_{false};
};

}  // namespace net
