/*
 * Drives TCP and UDP traffic over one completion port: worker threads take finished operations
 * from it and dispatch each by its type. Operation blocks and receive buffers come from pools
 * guarded by allocator_, while connections live by reference count, shared between the table, idle
 * timers, operations and clones. Contexts reach callers as plain integers, which are looked up
 * among running reports and live clones before being read. Starting builds pools, port, timers and
 * workers before it opens endpoints; stopping closes the endpoints and connections and waits for
 * outstanding operations before workers, port and pools go.
 */
#include "net/asyncengine.h"

#include <cstring>
#include <new>
#include <thread>

#include "exec/threads.h"
#include "foundation/clock.h"
#include "foundation/memory.h"
#include "net/asyncops.h"

namespace net {

using namespace qostl;

// Innermost report first, linked through outer. Being per thread, it makes a report's context
// valid only on the thread that runs the report, and only until the report returns; code that
// needs it longer has to clone it.
thread_local ReportFrame* currentReports = nullptr;

namespace {

// How long graceful closes may drain to live peers at stop before what still
// waits is aborted.
constexpr int64_t STOP_DRAIN_MILLIS = 3000;

// The record a connection's idle timer holds.
struct IdleRecord {
    // Carries the timer's own reference, taken in armIdleTimer and dropped by the timer's final
    // event, so a check can't find the connection freed.
    UnsiConnection* connection;
    qoUnsi* engine;
};

}  // namespace

// Kind 1 is compared by socket alone, so the context of a report and its clone are equal. Kind 2
// shares one socket among peers and so needs the address too; the length check keeps memcmp inside
// the array. Contexts of another kind equal nothing, not even themselves.
bool UnsiContext::equals(const UnsiContext& a, const UnsiContext& b) {
    if (a.kind != b.kind) {
        return false;
    }
    if (a.kind == 1) {
        return a.socket == b.socket;
    }
    if (a.kind == 2) {
        return a.socket == b.socket && a.addressLength == b.addressLength &&
               a.addressLength <= sizeof a.address &&
               std::memcmp(a.address, b.address, a.addressLength) == 0;
    }
    return false;
}

// For kind 2 the id packs address bytes 4 to 7 above the two port bytes, both copied in stored
// order without swapping. On a little-endian machine, port bytes 1F 90 and address bytes 7F 00 00
// 01 give 0x0100007F0000901F. The result is thus an identifier, not a readable port number.
int64_t UnsiContext::instanceId(const UnsiContext& context) {
    if (context.kind == 1) {
        return int64_t(context.socket);
    }
    if (context.kind == 2) {
        uint32_t address;
        uint16_t port;
        std::memcpy(&port, context.address + 2, 2);
        std::memcpy(&address, context.address + 4, 4);
        return int64_t(uint64_t(address) << 32 | port);
    }
    return -1;
}

// Only a context resolved from a clone sets held; one from a report borrows the reference of the
// report and must not drop it here.
qoUnsi::Resolved::~Resolved() {
    if (held) {
        engine->releaseConnection(context.connection);
    }
}

// Turns a caller's integer into a copied context without reading through it first: the value has
// to match a report frame of this engine or a key in clones_. Zero and unknown values give false
// and leave out untouched.
bool qoUnsi::resolve(int64_t value, Resolved* out) {
    if (value == 0) {
        return false;
    }
    for (ReportFrame* f = currentReports; f != nullptr; f = f->outer) {
        if (f->engine == this && reinterpret_cast<int64_t>(f->context) == value) {
            out->context = *f->context;
            return true;
        }
    }
    // The connection is retained under the same lock that releaseContext needs to erase the key,
    // so another thread can't drop the clone's reference between the lookup and the retain.
    qoSpinHold hold(cloneLock_);
    if (!clones_.contains(uint64_t(value))) {
        return false;
    }
    out->context = *reinterpret_cast<const UnsiContext*>(value);
    if (out->context.connection != nullptr) {
        retainConnection(out->context.connection);
        out->engine = this;
        out->held = true;
    }
    return true;
}

qoUnsi::qoUnsi() {
    table_.construct();
    clones_.construct();
    pending_.construct();
}

qoUnsi::~qoUnsi() {
    if (clonePool_ != nullptr) {
        clonePool_->destroy();
    }
}

// Returns null if either the engine or its clone pool can't be allocated. The clone pool lasts as
// long as the engine, unlike the other pools, which exist from start to stop.
qoUnsi* qoUnsi::create() {
    void* block = qoAlloc(sizeof(qoUnsi));
    if (block == nullptr) {
        return nullptr;
    }
    qoUnsi* engine = new (block) qoUnsi();
    engine->clonePool_ = ObjectPool::create(0, sizeof(UnsiContext), 32, 8);
    if (engine->clonePool_ == nullptr) {
        // Works on a half-built engine because stop returns at once when nothing was started and
        // the destructor accepts a null clone pool.
        destroy(engine);
        return nullptr;
    }
    return engine;
}

void qoUnsi::destroy(qoUnsi* engine) {
    if (engine == nullptr) {
        return;
    }
    engine->stop();
    engine->~qoUnsi();
    qoFree(engine);
}

// The cast makes a negative count a huge one, so it ends up as UNSI_MAX_WORKERS. Zero is kept and
// lets startWorkers choose from the processor count.
bool qoUnsi::setWorkers(int32_t count) {
    if (started_) {
        return false;
    }
    workerCount_ = uint32_t(count) < UNSI_MAX_WORKERS ? uint32_t(count) : UNSI_MAX_WORKERS;
    return true;
}

// Accepted only before start. A negative size becomes a huge unsigned value and is refused; zero
// is allowed and means no buffer pool.
bool qoUnsi::setBufferSize(int32_t size) {
    if (started_ || input_ != nullptr || uint32_t(size) > UNSI_MAX_BUFFER ||
        bufferPool_ != nullptr) {
        return false;
    }
    // Rounds up to a multiple of four: 1001 becomes 1004, and 1000 stays 1000.
    bufferSize_ = (uint32_t(size) + 3) & ~3u;
    bufferSizeSet_ = 1;
    return true;
}

// May be called while the engine runs, since timers read both values atomically. Connections
// registered while it was off have no timer, and turning it on later doesn't give them one.
void qoUnsi::setIdleTimeout(int32_t millis) {
    std::atomic_ref<int32_t>(idleTimeout_).store(millis, std::memory_order_relaxed);
    std::atomic_ref<uint8_t>(idleEnabled_).store(millis != 0, std::memory_order_relaxed);
}

uint64_t qoUnsi::openCounted(bool stream) {
    uint64_t socket = platform::openPortSocket(stream);
    if (socket != 0) {
        std::atomic_ref<int64_t>(sockets_).fetch_add(1, std::memory_order_relaxed);
    }
    return socket;
}

// Pairs with openCounted: each socket counted there has to be closed through this or
// closeCountedHandle, or the census never returns to zero.
void qoUnsi::closeCounted(platform::PortSocket* record) {
    if (record == nullptr) {
        return;
    }
    port_->closeSocket(record);
    std::atomic_ref<int64_t>(sockets_).fetch_sub(1, std::memory_order_relaxed);
}

void qoUnsi::closeCountedHandle(uint64_t socket) {
    // The count falls only if the platform reports that this call closed the socket, so a handle
    // that was already closed isn't subtracted twice.
    if (socket != 0 && platform::closePortSocket(socket)) {
        std::atomic_ref<int64_t>(sockets_).fetch_sub(1, std::memory_order_relaxed);
    }
}

// Allocator ------------------------------------------------------------------

IoContext* qoUnsi::takeIo(bool withBuffer) {
    // Every block handed out raises outstanding_, which stop waits on, so each one must come back
    // through releaseIo. A missing buffer is not a failure here: the block is returned with buffer
    // null, and the caller has to check.
    allocator_.acquire();
    IoContext* io = ioPool_ != nullptr ? static_cast<IoContext*>(ioPool_->allocate()) : nullptr;
    uint8_t* buffer = nullptr;
    if (io != nullptr && withBuffer && bufferSize_ != 0 && bufferPool_ != nullptr) {
        buffer = static_cast<uint8_t*>(bufferPool_->allocate());
        if (buffer != nullptr) {
            ++buffersInUse_;
        }
    }
    if (io != nullptr) {
        ++outstanding_;
    }
    allocator_.release();
    if (io == nullptr) {
        return nullptr;
    }
    // Pool blocks can hold old contents, so the block is cleared before the buffer fields are set.
    // This needs no lock, as nobody else knows the block yet.
    std::memset(static_cast<void*>(io), 0, sizeof *io);
    if (buffer != nullptr) {
        io->buffer = buffer;
        io->bufferLength = bufferSize_;
        io->ownedLength = bufferSize_;
    }
    return io;
}

void qoUnsi::attachBuffer(IoContext* io) {
    // Gives no result: if no buffer can be had, io->buffer stays as it was. The block must not own
    // a buffer already, since its pointer would be overwritten and never go back to the pool.
    allocator_.acquire();
    uint8_t* buffer = nullptr;
    if (bufferSize_ != 0 && bufferPool_ != nullptr) {
        buffer = static_cast<uint8_t*>(bufferPool_->allocate());
    }
    if (buffer != nullptr) {
        ++buffersInUse_;
        io->buffer = buffer;
        io->bufferLength = bufferSize_;
        io->ownedLength = bufferSize_;
    }
    allocator_.release();
}

void qoUnsi::releaseIo(IoContext* io) {
    // References are dropped before outstanding_ goes down. Once waitForOperations sees zero, stop
    // goes on to destroy the port, which these releases may still use.
    if (io->connection != nullptr) {
        releaseConnection(io->connection);
    }
    if (io->portSocket != nullptr) {
        port_->release(io->portSocket);
    }
    allocator_.acquire();
    // ownedLength, not the buffer pointer, tells whether the buffer belongs to the pool; a block
    // that points at other memory must leave it zero.
    if (io->ownedLength != 0) {
        bufferPool_->free(io->buffer);
        --buffersInUse_;
    }
    ioPool_->free(io);
    --outstanding_;
    if (waitingForIdle_) {
        allocator_.wakeAll();
    }
    allocator_.release();
}

// Connection table -------------------------------------------------------------

void qoUnsi::retainConnection(UnsiConnection* connection) {
    atomicIncrement(connection->refs);
}

// The last release closes the socket and frees the record, on whichever thread that happens. A
// null portSocket is passed over, which registerConnection relies on when it fails.
void qoUnsi::releaseConnection(UnsiConnection* connection) {
    if (!atomicDecrementIsZero(connection->refs)) {
        return;
    }
    closeCounted(connection->portSocket);
    connection->~UnsiConnection();
    qoFree(connection);
    std::atomic_ref<int64_t>(connections_).fetch_sub(1, std::memory_order_relaxed);
}

UnsiConnection* qoUnsi::registerConnection(uint64_t socket, platform::PortSocket* record,
                                           const uint8_t* address, uint32_t length) {
    // On success the connection owns the socket's record and the caller gets a reference to
    // release. On null, whether from lack of memory, a socket already in the table or a stop under
    // way, the record still belongs to the caller.
    void* block = qoAlloc(sizeof(UnsiConnection));
    if (block == nullptr) {
        return nullptr;
    }
    UnsiConnection* c = new (block) UnsiConnection();
    c->refs = 2;  // the table's and the caller's
    c->inTable = 1;
    c->open = 1;
    c->socket = socket;
    c->portSocket = record;
    c->engine = this;
    c->addressLength = length <= 16 ? length : 16;
    std::memcpy(c->address, address, c->addressLength);
    std::atomic_ref<int64_t>(connections_).fetch_add(1, std::memory_order_relaxed);
    // Once stop has begun no connection joins the table: stop empties it once.
    tableLock_.lockExclusive();
    bool inserted = !stopping_.load() && table_.insertUnique(socket, c, false) != nullptr;
    tableLock_.unlockExclusive();
    if (!inserted) {
        // The socket's record is the caller's again.
        c->portSocket = nullptr;
        // The table never took its reference, so one is left, and releasing it frees the object
        // and takes back the connections_ count raised above.
        c->refs = 1;
        releaseConnection(c);
        return nullptr;
    }
    if (std::atomic_ref<uint8_t>(idleEnabled_).load(std::memory_order_relaxed) &&
        std::atomic_ref<int32_t>(idleTimeout_).load(std::memory_order_relaxed) != 0) {
        armIdleTimer(c);
    }
    return c;
}

// Only one of several competing callers gets true, as inTable is tested and cleared under the
// exclusive lock. That caller must release the table's reference; the others must not.
bool qoUnsi::removeConnection(UnsiConnection* connection) {
    tableLock_.lockExclusive();
    bool present = std::atomic_ref<uint8_t>(connection->inTable).load() != 0;
    if (present) {
        std::atomic_ref<uint8_t>(connection->inTable).store(0);
        table_.eraseKey(connection->socket);
    }
    tableLock_.unlockExclusive();
    // The table's reference is the caller's now.
    return present;
}

// Idle time-outs ------------------------------------------------------------------

void qoUnsi::armIdleTimer(UnsiConnection* connection) {
    // Activity is stamped before the timer is scheduled, so the first check measures from now. If
    // the timer can't be made, the connection simply goes on without an idle time-out.
    std::atomic_ref<int64_t>(connection->lastActivity).store(monotonicMillis());
    IdleRecord* record = static_cast<IdleRecord*>(qoAlloc(sizeof(IdleRecord)));
    if (record == nullptr) {
        return;
    }
    // Taken before scheduling because the timer may fire at once on another thread. If scheduling
    // fails, the reference and the record are given back below.
    retainConnection(connection);
    record->connection = connection;
    record->engine = this;
    int32_t timeout = std::atomic_ref<int32_t>(idleTimeout_).load(std::memory_order_relaxed);
    qoSpinHold hold(connection->timerLock);
    connection->idleTimer = timers_.makeHandle();
    if (connection->idleTimer.service == nullptr ||
        !connection->idleTimer.schedule(idleTimerEvent, record, timeout, -1)) {
        releaseConnection(connection);
        qoFree(record);
    }
}

void qoUnsi::cancelIdleTimer(UnsiConnection* connection) {
    // The final call may run on this thread and releases the timer's reference;
    // the caller holds one of its own, so the record outlives the lock.
    qoSpinHold hold(connection->timerLock);
    if (connection->idleTimer.isScheduled()) {
        connection->idleTimer.cancel();
        connection->idleTimer.id = 0;
    }
}

void qoUnsi::idleTimerEvent(uint32_t, int32_t event, void* user, TimerRecord*) {
    IdleRecord* record = static_cast<IdleRecord*>(user);
    // Event 1 is the expiry and leaves the record in place for later checks; any other event is
    // treated as the last one and frees it.
    if (event == 1) {
        record->engine->idleCheck(record->connection);
        return;
    }
    record->engine->releaseConnection(record->connection);
    qoFree(record);
}

void qoUnsi::idleCheck(UnsiConnection* c) {
    int32_t timeout = std::atomic_ref<int32_t>(idleTimeout_).load(std::memory_order_relaxed);
    if (!std::atomic_ref<uint8_t>(idleEnabled_).load(std::memory_order_relaxed) || timeout <= 0) {
        return;
    }
    {
        qoSpinHold hold(c->timerLock);
        // A timer that is no longer scheduled was cancelled while this event was on its way, so
        // the connection is left alone.
        if (!c->idleTimer.isScheduled()) {
            return;
        }
        // Traffic doesn't move the timer; it is only set again here for what remains. With a
        // time-out of 30000 and 12000 ms of idleness, the next check comes after 18000 ms.
        int64_t idle = monotonicMillis() - std::atomic_ref<int64_t>(c->lastActivity).load();
        if (idle < timeout) {
            c->idleTimer.service->resetTimer(c->idleTimer.id, int32_t(timeout - idle));
            return;
        }
    }
    // The context lives on this stack frame and is resolvable only while ReportScope is in place.
    // timerLock is not held during the call, since the input's code may run long or call back into
    // the engine.
    UnsiContext context{1, nullptr, c->socket, {}, c->addressLength};
    std::memcpy(context.address, c->address, sizeof context.address);
    bool close;
    {
        ReportScope scope(this, &context);
        close = input_->inactiveTimeoutVerify(this, reinterpret_cast<int64_t>(&context));
    }
    if (close) {
        Ops::closeConnection(this, c, false);
        return;
    }
    // The input chose to keep the connection, so a full new idle period begins. The timer is
    // tested again because it may have been cancelled during the report.
    qoSpinHold hold(c->timerLock);
    std::atomic_ref<int64_t>(c->lastActivity).store(monotonicMillis());
    if (c->idleTimer.isScheduled()) {
        c->idleTimer.service->resetTimer(c->idleTimer.id, timeout);
    }
}

// Workers ----------------------------------------------------------------------------

void qoUnsi::workerMain(void* arg) {
    qoUnsi* engine = static_cast<qoUnsi*>(arg);
    {
        // A report that calls into a script attaches this thread to the machine;
        // the Context it gets is kept for the worker's later reports and given
        // back before the worker counts as ended.
        exec::KeptThreadContext keep;
        for (;;) {
            uint32_t bytes = 0;
            uint64_t key = 0;
            platform::Overlapped* ov = nullptr;
            int32_t error = 0;
            bool ok = engine->port_->get(&bytes, &key, &ov, &error);
            if (ov == nullptr) {
                // The empty completion of stop, or the port is gone.
                if (ok || error == platform::IO_INVALID_HANDLE) {
                    break;
                }
                continue;
            }
            // IO_MORE_DATA still delivers the bytes that fitted, so it is not passed on as a
            // failure.
            bool failed = !ok && error != platform::IO_MORE_DATA;
            // What this completion's work queues (the next receive, a send done
            // at once) is taken up by this worker next, without waking another.
            platform::DeferredWake defer(engine->port_);
            // The cast needs the Overlapped to sit at the very start of IoContext.
            engine->dispatch(reinterpret_cast<IoContext*>(ov), bytes, failed);
        }
    }
    engine->workerState_.acquire();
    --engine->running_;
    engine->workerState_.wakeAll();
    engine->workerState_.release();
}

void qoUnsi::dispatch(IoContext* io, uint32_t bytes, bool failed) {
    switch (io->type) {
        case UNSI_CONNECT:
            Ops::connectCompleted(this, io, bytes, failed);
            break;
        case UNSI_DISCONNECT:
            releaseIo(io);
            break;
        case UNSI_ACCEPT:
            Ops::acceptCompleted(this, io, failed);
            break;
        case UNSI_SEND:
            Ops::sendCompleted(this, io, bytes, failed);
            break;
        case UNSI_UDP_SEND:
            Ops::udpSendCompleted(this, io, bytes, failed);
            break;
        case UNSI_RECEIVE:
            Ops::receiveCompleted(this, io, bytes, failed);
            break;
        case UNSI_UDP_RECEIVE:
            Ops::udpReceiveCompleted(this, io, bytes, failed);
            break;
        default:
            break;
    }
}

// On failure the threads already started keep running; start then calls stop, which ends them
// through endWorkers.
bool qoUnsi::startWorkers() {
    uint32_t count = workerCount_;
    if (count == 0) {
        uint32_t processors = std::thread::hardware_concurrency();
        // With 8 processors this gives 16 workers, capped at UNSI_MAX_WORKERS. If the processor
        // count is unknown it is taken as one, giving 2. The result is stored, so a later start
        // uses the same number.
        count = 2 * (processors != 0 ? processors : 1);
        if (count > UNSI_MAX_WORKERS) {
            count = UNSI_MAX_WORKERS;
        }
        workerCount_ = count;
    }
    threads_ = static_cast<platform::Thread*>(qoAlloc(sizeof(platform::Thread) * count));
    if (threads_ == nullptr) {
        return false;
    }
    for (uint32_t i = 0; i < count; ++i) {
        uint32_t id;
        workerState_.acquire();
        // Counted before the thread exists, so a worker that ends at once can't take running_
        // below zero.
        ++running_;
        workerState_.release();
        if (!platform::startThread(workerMain, this, &threads_[i], &id)) {
            workerState_.acquire();
            --running_;
            workerState_.release();
            return false;
        }
        ++threadCount_;
    }
    return true;
}

void qoUnsi::endWorkers() {
    if (threads_ == nullptr) {
        return;
    }
    // Each worker leaves its loop after one empty completion, so one is posted per thread. Waiting
    // for running_ and joining means this must not be called from a worker, which would wait for
    // itself.
    for (uint32_t i = 0; i < threadCount_; ++i) {
        port_->post(0, 0, nullptr);
    }
    workerState_.acquire();
    while (running_ != 0) {
        workerState_.wait();
    }
    workerState_.release();
    for (uint32_t i = 0; i < threadCount_; ++i) {
        platform::joinThread(threads_[i]);
    }
    qoFree(threads_);
    threads_ = nullptr;
    threadCount_ = 0;
}

uint32_t qoUnsi::runningWorkers() {
    workerState_.acquire();
    uint32_t n = running_;
    workerState_.release();
    return n;
}

// Start and stop ---------------------------------------------------------------------------

bool qoUnsi::start(qoIAsyncDirectInput* input, int32_t mode, int32_t port) {
    // Port 0 starts the engine without a listener or UDP endpoint, whatever the mode. The input
    // must outlive the run, as only its pointer is kept.
    if (started_ || input == nullptr) {
        return false;
    }
    stopped_ = 0;
    stopping_.store(false);
    mode_ = mode;
    input_ = input;
    if (!bufferSizeSet_) {
        bufferSize_ = UNSI_DEFAULT_BUFFER;
    }
    // Set before anything is built, because stop does nothing on an engine that isn't started and
    // the failure path below depends on it.
    started_ = 1;
    uint64_t ioBlocks = (64ull << 20) / sizeof(IoContext) + 1;
    ioPool_ = ObjectPool::create(0, sizeof(IoContext), ioBlocks, 8);
    if (bufferSize_ != 0) {
        // Sized for about 64 MiB of buffers: with 8192-byte buffers that is 8192 + 1 = 8193. The
        // added one keeps the count above zero for any size.
        bufferPool_ = ObjectPool::create(0, bufferSize_, (64ull << 20) / bufferSize_ + 1, 8);
    }
    bool ok = ioPool_ != nullptr && (bufferSize_ == 0 || bufferPool_ != nullptr);
    if (ok) {
        port_ = platform::CompletionPort::create();
        ok = port_ != nullptr;
    }
    ok = ok && timers_.create() && startWorkers();
    if (ok && port != 0) {
        if (mode & QOUNSI_TCP) {
            ok = Ops::openListener(this, uint16_t(port));
        }
        if (ok && (mode & QOUNSI_UDP)) {
            ok = Ops::openUdp(this, uint16_t(port));
        }
    }
    if (!ok) {
        // Leave nothing running: the engine can be started again.
        stop();
        return false;
    }
    return true;
}

void qoUnsi::waitForOperations() {
    allocator_.acquire();
    waitingForIdle_ = 1;
    int64_t deadline = monotonicMillis() + STOP_DRAIN_MILLIS;
    bool aborted = false;
    while (outstanding_ != 0) {
        int64_t left = deadline - monotonicMillis();
        if (left <= 0) {
            // Peers that stopped reading hold sends and graceful closes: end
            // them, and again for anything that came to wait since.
            allocator_.release();
            // Called without allocator_, since the operations it ends need that lock in releaseIo.
            // The count is read again afterwards, and later rounds wait only 200 ms before
            // aborting once more.
            port_->abortPending();
            aborted = true;
            allocator_.acquire();
            deadline = monotonicMillis() + (aborted ? 200 : STOP_DRAIN_MILLIS);
            continue;
        }
        allocator_.waitFor(left < 50 ? left : 50);
    }
    waitingForIdle_ = 0;
    allocator_.release();
}

void qoUnsi::teardown() {
    // Workers use the port and the pools, so they end first. Buffer size goes back to its default,
    // so a size set for one run has to be set again for the next.
    if (port_ != nullptr) {
        endWorkers();
        port_->destroy();
        port_ = nullptr;
    }
    timers_.destroy();
    allocator_.acquire();
    if (ioPool_ != nullptr) {
        ioPool_->destroy();
        ioPool_ = nullptr;
    }
    if (bufferPool_ != nullptr) {
        bufferPool_->destroy();
        bufferPool_ = nullptr;
    }
    outstanding_ = 0;
    buffersInUse_ = 0;
    allocator_.release();
    bufferSizeSet_ = 0;
    bufferSize_ = UNSI_DEFAULT_BUFFER;
    input_ = nullptr;
    started_ = 0;
}

void qoUnsi::stop() {
    // A second call, or one before start, does nothing. It must not come from a report on a worker
    // thread, because teardown waits for every worker to end.
    if (!started_ || stopped_) {
        return;
    }
    stopped_ = 1;
    // Raised before connections are closed, so registerConnection can't add one after
    // closeAllConnections has emptied the table.
    stopping_.store(true);
    if (port_ != nullptr) {
        Ops::closeEndpoints(this, true, false);
        std::atomic_ref<uint8_t>(idleEnabled_).store(0);
        Ops::closeAllConnections(this);
        Ops::closeEndpoints(this, false, true);
        Ops::failPendingConnects(this);
        // Clones are no context from now on; what they held is let go.
        for (;;) {
            UnsiContext* clone = nullptr;
            {
                qoSpinHold hold(cloneLock_);
                auto* first = clones_.firstNode();
                if (first != nullptr) {
                    clone = reinterpret_cast<UnsiContext*>(first->key);
                    // One clone is taken per round so that its connection is released outside
                    // cloneLock_. The block itself is not freed here; the pool reset below covers
                    // them all.
                    clones_.eraseNode(first);
                }
            }
            if (clone == nullptr) {
                break;
            }
            if (clone->connection != nullptr) {
                releaseConnection(clone->connection);
            }
        }
        // The idle timers' last calls let their connections go while the port
        // and the workers still run; a check under way ends first.
        timers_.destroy();
        if (ioPool_ != nullptr) {
            waitForOperations();
        }
    }
    {
        qoSpinHold hold(cloneLock_);
        clonePool_->reset();
    }
    teardown();
}

// Census -------------------------------------------------------------------------------------

qoUnsi::Census qoUnsi::census() {
    Census c{};
    // Each group of counters is read at its own moment, so the figures agree with one another only
    // when the engine is quiet.
    allocator_.acquire();
    c.ioContexts = outstanding_;
    c.receiveBuffers = buffersInUse_;
    allocator_.release();
    c.connections = uint64_t(std::atomic_ref<int64_t>(connections_).load());
    c.sockets = uint64_t(std::atomic_ref<int64_t>(sockets_).load());
    c.portRecords = port_ != nullptr ? port_->liveRecords() : 0;
    qoSpinHold hold(cloneLock_);
    c.clones = clones_.count();
    return c;
}

// Context operations ----------------------------------------------------------------------------

int64_t qoUnsi::getInstanceId(int64_t context) {
    Resolved r;
    if (!resolve(context, &r)) {
        return -1;
    }
    return UnsiContext::instanceId(r.context);
}

int64_t qoUnsi::cloneContext(int64_t context) {
    Resolved r;
    // Also refused once stop has begun, since stop empties the clone set.
    if (!resolve(context, &r) || stopping_.load()) {
        return 0;
    }
    // Held until the connection is retained: the new key is already visible in clones_, and a
    // release from another thread must not come before that reference exists.
    qoSpinHold hold(cloneLock_);
    UnsiContext* copy = static_cast<UnsiContext*>(clonePool_->allocate());
    if (copy == nullptr) {
        return 0;
    }
    *copy = r.context;
    if (clones_.insertUnique(reinterpret_cast<uint64_t>(copy), qoMapNoValue{}, false) == nullptr) {
        clonePool_->free(copy);
        return 0;
    }
    if (copy->connection != nullptr) {
        retainConnection(copy->connection);
    }
    return reinterpret_cast<int64_t>(copy);
}

void qoUnsi::releaseContext(int64_t context) {
    UnsiContext* clone = nullptr;
    {
        qoSpinHold hold(cloneLock_);
        // Erasing the key decides who owns the clone, so releasing the same value twice, or
        // passing a report's context, has no effect. The connection is let go last, outside the
        // lock, as that may close its socket.
        if (context != 0 && clones_.eraseKey(uint64_t(context))) {
            clone = reinterpret_cast<UnsiContext*>(context);
        }
    }
    if (clone == nullptr) {
        return;
    }
    UnsiConnection* connection = clone->connection;
    {
        qoSpinHold hold(cloneLock_);
        clonePool_->free(clone);
    }
    if (connection != nullptr) {
        releaseConnection(connection);
    }
}

bool qoUnsi::contextEquals(int64_t a, int64_t b) {
    Resolved ra;
    Resolved rb;
    // A value that can't be resolved makes the answer false, even when both arguments are the
    // same.
    if (!resolve(a, &ra) || !resolve(b, &rb)) {
        return false;
    }
    return UnsiContext::equals(ra.context, rb.context);
}

bool qoUnsi::contextRemoteAddress(int64_t context, uint8_t (&address)[16], uint32_t* length) {
    Resolved r;
    if (!resolve(context, &r)) {
        return false;
    }
    // Copies all 16 bytes whatever the real length; only the first length bytes are meaningful.
    std::memcpy(address, r.context.address, 16);
    *length = r.context.addressLength;
    return true;
}

}  // namespace net
