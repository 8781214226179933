/*
 * Runs the engine's socket operations: each is submitted with an IoContext, and completion methods
 * report the outcome to the input, then repost or release the context. A TCP connection enters by
 * accept or outgoing connect, is registered and offered through newInstance, and then passes one
 * context from receive to receive until it ends. Sends take contexts of their own. TCP closing
 * goes through closeConnection, where removal from the table picks the single caller that reports
 * deleteInstance. UDP has no connections and recycles one receive context on one socket. Locks
 * cover shared state and submissions, while reports run outside them, so the input may call back
 * into the engine.
 */
#include "net/asyncops.h"

#include <cstring>

#include "foundation/clock.h"

namespace net {

using namespace qostl;
using platform::IO_OK;
using platform::IO_PENDING;

namespace {

// Takes no reference: the caller must keep the connection alive, through an operation's context or
// the table's reference, for as long as the result is in use.
UnsiContext connectionContext(UnsiConnection* c) {
    UnsiContext context{1, c, c->socket, {}, c->addressLength};
    std::memcpy(context.address, c->address, sizeof context.address);
    return context;
}

// The value is the context's own address, so the context has to outlive the report. Callers
// therefore declare it before the ReportScope block.
int64_t valueOf(const UnsiContext& context) {
    return reinterpret_cast<int64_t>(&context);
}

// A momentary answer, since another thread may remove the connection right afterwards. It serves
// to skip late work; whether a caller may close is decided by the result of removeConnection.
bool inTable(UnsiConnection* c) {
    return std::atomic_ref<uint8_t>(c->inTable).load(std::memory_order_acquire) != 0;
}

// Relaxed order is enough because the time stands alone and publishes no other data.
void touch(UnsiConnection* c) {
    std::atomic_ref<int64_t>(c->lastActivity).store(monotonicMillis(), std::memory_order_relaxed);
}

// Immediate success counts like pending: in both cases the context now belongs to its completion,
// which may already be running on another worker, so the submitter must not touch it again. After
// any other code the submitter still owns the context and releases it.
bool submitted(int32_t code) {
    return code == IO_OK || code == IO_PENDING;
}

}  // namespace

// TCP listener and accepts --------------------------------------------------------------

bool qoUnsi::Ops::openListener(qoUnsi* e, uint16_t port) {
    uint64_t socket = e->openCounted(true);
    if (socket == 0) {
        return false;
    }
    uint8_t any[16];
    platform::makePortAddress("0.0.0.0", port, any);
    if (!platform::bindPortSocket(socket, any, true) || !platform::listenPortSocket(socket, 4096)) {
        e->closeCountedHandle(socket);
        return false;
    }
    // Marks a change in cleanup: until association succeeds the bare handle is closed with
    // closeCountedHandle, afterwards the record is closed with closeCounted. The other opening
    // paths follow the same rule.
    platform::PortSocket* record = e->port_->associate(socket, socket);
    if (record == nullptr) {
        e->closeCountedHandle(socket);
        return false;
    }
    {
        // Record and socket change together under this lock, and before the first accept is
        // posted, because postAccept reads them from here.
        qoSpinHold hold(e->endpointLock_);
        e->listener_ = record;
        e->listenerSocket_ = socket;
    }
    postAccept(e);
    return true;
}

bool qoUnsi::Ops::postAccept(qoUnsi* e) {
    platform::PortSocket* record;
    uint64_t socket;
    {
        // The reference is taken under the same lock that closeEndpoints uses to take the record
        // out, so the record cannot be released between reading and retaining it. Once the
        // listener is out, this method posts nothing more.
        qoSpinHold hold(e->endpointLock_);
        record = e->listener_;
        socket = e->listenerSocket_;
        if (record != nullptr) {
            e->port_->retain(record);
        }
    }
    if (record == nullptr) {
        return false;
    }
    // No buffer yet: a waiting accept needs none, and acceptConnection attaches one only after the
    // input has kept the connection.
    IoContext* io = e->takeIo(false);
    if (io == nullptr) {
        e->port_->release(record);
        return false;
    }
    io->type = UNSI_ACCEPT;
    // The reference taken above now belongs to the context, so the failure path below releases
    // only the context.
    io->portSocket = record;
    io->socket = socket;
    if (!submitted(e->port_->accept(record, &io->overlapped))) {
        e->releaseIo(io);
        return false;
    }
    return true;
}

// Keeps the accept chain going: a failed accept also posts a successor unless stop has begun. The
// next accept is posted after newInstance has returned, so a slow input delays further accepts.
void qoUnsi::Ops::acceptCompleted(qoUnsi* e, IoContext* io, bool failed) {
    if (failed || io->overlapped.accepted == 0) {
        e->releaseIo(io);
    } else {
        // This socket came from the accept rather than openCounted, so it is counted here, before
        // any path that closes it through the counting functions.
        std::atomic_ref<int64_t>(e->sockets_).fetch_add(1, std::memory_order_relaxed);
        std::memcpy(io->address, io->overlapped.address, 16);
        io->addressLength = io->overlapped.addressLength;
        acceptConnection(e, io);
    }
    if (!e->stopping_.load()) {
        postAccept(e);
    }
}

void qoUnsi::Ops::acceptConnection(qoUnsi* e, IoContext* io) {
    uint64_t socket = io->overlapped.accepted;
    // The context becomes the connection's receive context.
    e->port_->release(io->portSocket);
    // Cleared so that releasing the context later does not drop the listener's reference a second
    // time.
    io->portSocket = nullptr;
    io->socket = socket;
    // Receives keep the context's tag, so a failed receive on an accepted connection reports 0,
    // while one on an outgoing connection reports the tag given to connect.
    io->tag = 0;
    platform::PortSocket* record = e->port_->associate(socket, socket);
    if (record == nullptr) {
        e->closeCountedHandle(socket);
        e->releaseIo(io);
        return;
    }
    // Once registered, the socket is closed by the last release of the connection. Only a failed
    // registration closes the record directly.
    UnsiConnection* c = e->registerConnection(socket, record, io->address, io->addressLength);
    if (c == nullptr) {
        e->closeCounted(record);
        e->releaseIo(io);
        return;
    }
    if (!offerConnection(e, io, c, UNSI_ACCEPT, 0)) {
        return;
    }
    if (io->ownedLength == 0) {
        e->attachBuffer(io);
    }
    postReceive(e, io);
}

// Asks the input whether to keep a registered connection. On false both the connection's table
// reference and the context have been given up, and the caller must use neither. The removal is
// checked because a close from inside the report, or from stop, may already have taken the
// connection out and dropped the table's reference.
bool qoUnsi::Ops::offerConnection(qoUnsi* e, IoContext* io, UnsiConnection* c, int32_t type,
                                  int64_t tag) {
    io->connection = c;
    UnsiContext context = connectionContext(c);
    bool keep;
    {
        ReportScope scope(e, &context);
        keep = e->input_->newInstance(e, type, tag, valueOf(context));
    }
    if (!keep) {
        // Refused: no deleteInstance; the socket closes with the last reference.
        if (e->removeConnection(c)) {
            e->cancelIdleTimer(c);
            e->releaseConnection(c);
        }
        e->releaseIo(io);
        return false;
    }
    return true;
}

// Outgoing connections -------------------------------------------------------------------

int64_t qoUnsi::Ops::connect(qoUnsi* e, const char* host, int32_t port, int64_t tag) {
    if (e->stopping_.load() || !e->started_ || (e->mode_ & QOUNSI_TCP) == 0) {
        return 0;
    }
    uint8_t remote[16];
    // The unsigned cast turns a negative port into a large number, so -1 becomes 4294967295 and is
    // refused by the same test.
    if (host == nullptr || uint32_t(port) > 65535 ||
        !platform::makePortAddress(host, uint16_t(port), remote)) {
        return 0;
    }
    uint64_t socket = e->openCounted(true);
    if (socket == 0) {
        return 0;
    }
    platform::PortSocket* record = e->port_->associate(socket, socket);
    if (record == nullptr) {
        e->closeCountedHandle(socket);
        return 0;
    }
    // The buffer is taken now because this context goes on to be the connection's receive context.
    IoContext* io = e->takeIo(true);
    if (io == nullptr) {
        e->closeCounted(record);
        return 0;
    }
    std::memcpy(io->address, remote, 16);
    io->addressLength = 16;
    io->socket = socket;
    io->tag = tag;
    io->type = UNSI_CONNECT;
    bool entered;
    {
        // The entry must exist before the connect is submitted, since a completion that finds none
        // takes the connect for one already reported by stop and discards it.
        qoSpinHold hold(e->pendingLock_);
        entered = e->pending_.insertUnique(socket, PendingConnect{tag, record}, false) != nullptr;
    }
    if (!entered) {
        e->releaseIo(io);
        e->closeCounted(record);
        return 0;
    }
    if (!submitted(e->port_->connect(record, remote, &io->overlapped))) {
        bool mine;
        {
            qoSpinHold hold(e->pendingLock_);
            // Whoever erases the entry owns the record and closes it. If the entry is already
            // gone, failPendingConnects has taken it, and closing here would be a second close.
            mine = e->pending_.eraseKey(socket);
        }
        e->releaseIo(io);
        if (mine) {
            e->closeCounted(record);
        }
        return 0;
    }
    return int64_t(socket);
}

void qoUnsi::Ops::connectCompleted(qoUnsi* e, IoContext* io, uint32_t bytes, bool failed) {
    platform::PortSocket* record = nullptr;
    {
        qoSpinHold hold(e->pendingLock_);
        // Finding and erasing under one lock hold lets either this completion or stop report the
        // connect, not both.
        auto* node = e->pending_.findNode(io->socket);
        if (node != nullptr) {
            record = node->value.record;
            e->pending_.eraseNode(node);
        }
    }
    if (record == nullptr) {
        // Stop has reported this connect and closed its socket.
        e->releaseIo(io);
        return;
    }
    // A connect that completes while stop runs (the table takes no more
    // connections then) is reported as abandoned.
    UnsiConnection* c =
        failed ? nullptr : e->registerConnection(io->socket, record, io->address, 16);
    if (c == nullptr) {
        // There is no connection in this context, so a dataDeparture or deleteInstance on it
        // during the report has no effect.
        UnsiContext context{1, nullptr, io->socket, {}, 16};
        std::memcpy(context.address, io->address, 16);
        {
            ReportScope scope(e, &context);
            e->input_->notify(e, UNSI_CONNECT, io->tag, false, valueOf(context), int32_t(bytes));
        }
        e->closeCounted(record);
        e->releaseIo(io);
        return;
    }
    if (!offerConnection(e, io, c, UNSI_CONNECT, io->tag)) {
        return;
    }
    postReceive(e, io);
}

// Receiving -------------------------------------------------------------------------------

void qoUnsi::Ops::postReceive(qoUnsi* e, IoContext* io) {
    io->type = UNSI_RECEIVE;
    UnsiConnection* c = io->connection;
    int32_t code = e->port_->receive(c->portSocket, io->buffer, io->bufferLength, &io->overlapped);
    if (!submitted(code)) {
        closeConnection(e, c, true);
        e->releaseIo(io);
    }
}

// Handles the one receive a connection has in flight. The next is posted only after dataArrives
// returns, so data reports for a connection neither overlap nor change order, and the input must
// be done with the buffer by then because it is reused.
void qoUnsi::Ops::receiveCompleted(qoUnsi* e, IoContext* io, uint32_t bytes, bool failed) {
    UnsiConnection* c = io->connection;
    // Already closed: deleteInstance belongs to whoever removed the connection, so nothing more is
    // reported.
    if (!inTable(c)) {
        e->releaseIo(io);
        return;
    }
    bool data = bytes > 0;
    // Without a buffer the receive completes with 0 bytes even when data has come, so the socket
    // is asked. With 12 bytes waiting it counts as data and dataArrives gets length 0; with 0
    // waiting the peer has ended. With a buffer, 0 bytes means the end directly.
    if (bytes == 0 && io->bufferLength == 0 && !failed) {
        uint32_t waiting = 0;
        data = !platform::pendingBytes(c->socket, &waiting) || waiting > 0;
    }
    UnsiContext context = connectionContext(c);
    if (data && !failed) {
        touch(c);
        {
            ReportScope scope(e, &context);
            e->input_->dataArrives(e, valueOf(context), io->buffer, int32_t(bytes));
        }
        postReceive(e, io);
        return;
    }
    {
        ReportScope scope(e, &context);
        // The failed receive is reported first and deleteInstance follows from closeConnection. A
        // peer's orderly end takes this path too.
        e->input_->notify(e, UNSI_RECEIVE, io->tag, false, valueOf(context), int32_t(bytes));
    }
    closeConnection(e, c, true);
    e->releaseIo(io);
}

// Sending -----------------------------------------------------------------------------------

int32_t qoUnsi::Ops::sendTcp(qoUnsi* e, const UnsiContext& context, int64_t tag,
                             const uint8_t* bytes, int32_t length) {
    // As unsigned, a negative length exceeds the limit and is refused with the oversized ones:
    // 8192 passes, 8193 and -1 do not. A null pointer is accepted only with length 0.
    if (uint32_t(length) > UNSI_MAX_SEND || (bytes == nullptr && length != 0)) {
        return -1;
    }
    UnsiConnection* c = context.connection;
    IoContext* io = e->takeIo(false);
    if (io == nullptr) {
        return -1;
    }
    io->type = UNSI_SEND;
    io->socket = context.socket;
    std::memcpy(io->address, context.address, 16);
    io->addressLength = context.addressLength;
    io->tag = tag;
    // The context needs its own reference before submission, because the completion can run on
    // another worker before send returns.
    e->retainConnection(c);
    io->connection = c;
    int32_t code = platform::IO_RESET;
    {
        // Testing open and submitting are one step under sendLock. closeConnection clears open and
        // starts the disconnect under the same lock, so no send can be submitted after it.
        qoSpinHold hold(c->sendLock);
        if (c->open) {
            code = e->port_->send(c->portSocket, bytes, uint32_t(length), &io->overlapped);
        }
    }
    if (!submitted(code)) {
        e->releaseIo(io);
    }
    return code;
}

void qoUnsi::Ops::sendCompleted(qoUnsi* e, IoContext* io, uint32_t bytes, bool failed) {
    UnsiConnection* c = io->connection;
    // A send that completes after the connection has left the table is not reported, so the input
    // cannot count on one notify per accepted send.
    if (!inTable(c)) {
        e->releaseIo(io);
        return;
    }
    if (!failed) {
        touch(c);
    }
    UnsiContext context = connectionContext(c);
    {
        ReportScope scope(e, &context);
        e->input_->notify(e, UNSI_SEND, io->tag, !failed, valueOf(context), int32_t(bytes));
    }
    e->releaseIo(io);
}

// Closing -------------------------------------------------------------------------------------

void qoUnsi::Ops::closeConnection(qoUnsi* e, UnsiConnection* c, bool abortive) {
    if (!e->removeConnection(c)) {
        return;
    }
    // The table's reference is held here until the end.
    e->cancelIdleTimer(c);
    UnsiContext context = connectionContext(c);
    {
        ReportScope scope(e, &context);
        e->input_->deleteInstance(e, valueOf(context));
    }
    IoContext* io = abortive ? nullptr : e->takeIo(false);
    bool unused = false;
    {
        qoSpinHold hold(c->sendLock);
        c->open = 0;
        if (io != nullptr) {
            io->type = UNSI_DISCONNECT;
            io->socket = c->socket;
            unused = !submitted(e->port_->disconnect(c->portSocket, &io->overlapped));
        }
        if (io == nullptr || unused) {
            e->port_->shutdownSocket(c->portSocket);
        }
    }
    if (unused) {
        e->releaseIo(io);
    }
    e->releaseConnection(c);
}

// UDP -------------------------------------------------------------------------------------------

bool qoUnsi::Ops::openUdp(qoUnsi* e, uint16_t port) {
    // Taken before the socket is opened, so running out of contexts leaves no socket to undo.
    IoContext* io = e->takeIo(true);
    if (io == nullptr) {
        return false;
    }
    uint64_t socket = e->openCounted(false);
    if (socket == 0) {
        e->releaseIo(io);
        return false;
    }
    uint8_t any[16];
    platform::makePortAddress("0.0.0.0", port, any);
    platform::PortSocket* record = nullptr;
    if (platform::bindPortSocket(socket, any, false)) {
        record = e->port_->associate(socket, socket);
    }
    if (record == nullptr) {
        e->closeCountedHandle(socket);
        e->releaseIo(io);
        return false;
    }
    {
        qoSpinHold hold(e->endpointLock_);
        e->udp_ = record;
        e->udpSocket_ = socket;
    }
    // A second reference, for the receive context; the first stays with the endpoint and goes when
    // closeEndpoints closes it.
    e->port_->retain(record);
    io->portSocket = record;
    io->socket = socket;
    return postUdpReceive(e, io);
}

bool qoUnsi::Ops::postUdpReceive(qoUnsi* e, IoContext* io) {
    io->type = UNSI_UDP_RECEIVE;
    std::memset(io->address, 0, 16);
    io->addressLength = 16;
    int32_t code =
        e->port_->receiveFrom(io->portSocket, io->buffer, io->bufferLength, &io->overlapped);
    if (submitted(code)) {
        return true;
    }
    // With the only receive context gone nothing would arrive any more, so the UDP endpoint is
    // closed as well, unless stop is under way.
    e->releaseIo(io);
    if (!e->stopping_.load()) {
        closeEndpoints(e, false, true);
    }
    return false;
}

// A failed receive is reported with tag 0 and the socket goes on receiving. Datagrams are reported
// one at a time, since the single context is reposted after the report. The context names the
// engine's socket and the sender's address, so a dataDeparture on it answers the sender.
void qoUnsi::Ops::udpReceiveCompleted(qoUnsi* e, IoContext* io, uint32_t bytes, bool failed) {
    std::memcpy(io->address, io->overlapped.address, 16);
    io->addressLength = io->overlapped.addressLength;
    UnsiContext context{2, nullptr, io->socket, {}, io->addressLength};
    std::memcpy(context.address, io->address, 16);
    {
        ReportScope scope(e, &context);
        if (failed) {
            e->input_->notify(e, UNSI_UDP_RECEIVE, 0, false, valueOf(context), int32_t(bytes));
        } else {
            e->input_->dataArrives(e, valueOf(context), io->buffer, int32_t(bytes));
        }
    }
    if (e->stopping_.load()) {
        e->releaseIo(io);
        return;
    }
    postUdpReceive(e, io);
}

int32_t qoUnsi::Ops::sendUdp(qoUnsi* e, const UnsiContext& context, int64_t tag,
                             const uint8_t* bytes, int32_t length) {
    if (uint32_t(length) > UNSI_MAX_SEND || (bytes == nullptr && length != 0)) {
        return -1;
    }
    platform::PortSocket* record;
    {
        qoSpinHold hold(e->endpointLock_);
        // A context from a closed endpoint no longer matches. Even a socket value of 0 finds
        // nothing, because closeEndpoints clears the record together with the socket.
        record = e->udpSocket_ == context.socket ? e->udp_ : nullptr;
        if (record != nullptr) {
            e->port_->retain(record);
        }
    }
    if (record == nullptr) {
        return platform::IO_NOT_SOCKET;
    }
    IoContext* io = e->takeIo(false);
    if (io == nullptr) {
        e->port_->release(record);
        return -1;
    }
    io->type = UNSI_UDP_SEND;
    io->portSocket = record;
    io->socket = context.socket;
    std::memcpy(io->address, context.address, 16);
    io->addressLength = context.addressLength;
    io->tag = tag;
    int32_t code = e->port_->sendTo(record, bytes, uint32_t(length), io->address, &io->overlapped);
    if (!submitted(code)) {
        e->releaseIo(io);
    }
    return code;
}

void qoUnsi::Ops::udpSendCompleted(qoUnsi* e, IoContext* io, uint32_t bytes, bool failed) {
    UnsiContext context{2, nullptr, io->socket, {}, io->addressLength};
    std::memcpy(context.address, io->address, 16);
    {
        ReportScope scope(e, &context);
        e->input_->notify(e, UNSI_UDP_SEND, io->tag, !failed, valueOf(context), int32_t(bytes));
    }
    e->releaseIo(io);
}

// The output face ---------------------------------------------------------------------------------

bool qoUnsi::dataDeparture(qoIAsyncDirectInput*, int64_t context, int64_t tag, const uint8_t* bytes,
                           int32_t length) {
    // Holds a clone's connection until this method returns, so another thread releasing the clone
    // meanwhile cannot free it during the send.
    Resolved r;
    if (!resolve(context, &r) || port_ == nullptr) {
        return false;
    }
    if (r.context.kind == 1) {
        if (r.context.connection == nullptr || !inTable(r.context.connection)) {
            return false;
        }
        return submitted(Ops::sendTcp(this, r.context, tag, bytes, length));
    }
    if (r.context.kind == 2) {
        return submitted(Ops::sendUdp(this, r.context, tag, bytes, length));
    }
    return false;
}

void qoUnsi::deleteInstance(qoIAsyncDirectInput*, int64_t context) {
    Resolved r;
    if (!resolve(context, &r) || r.context.kind != 1 || r.context.connection == nullptr) {
        return;
    }
    // The report or clone that named it holds the connection meanwhile.
    Ops::closeConnection(this, r.context.connection, false);
}

int64_t qoUnsi::newInstance(qoIAsyncDirectInput*, const char* host, int32_t port, int64_t tag) {
    return Ops::connect(this, host, port, tag);
}

// Stop's steps ------------------------------------------------------------------------------------

void qoUnsi::Ops::closeEndpoints(qoUnsi* e, bool listener, bool udp) {
    platform::PortSocket* records[2] = {nullptr, nullptr};
    {
        qoSpinHold hold(e->endpointLock_);
        if (listener) {
            records[0] = e->listener_;
            e->listener_ = nullptr;
            e->listenerSocket_ = 0;
        }
        if (udp) {
            records[1] = e->udp_;
            e->udp_ = nullptr;
            e->udpSocket_ = 0;
        }
    }
    // Closing happens after the lock is dropped, on records no other thread can now take from the
    // engine.
    for (platform::PortSocket* record : records) {
        e->closeCounted(record);
    }
}

// Starts again from the first node each time, because the table may change while it is unlocked.
// The reference taken under the lock keeps the connection valid if another thread closes it first.
// It ends only because the table accepts no new connections during stop.
void qoUnsi::Ops::closeAllConnections(qoUnsi* e) {
    for (;;) {
        UnsiConnection* c = nullptr;
        e->tableLock_.lockShared();
        auto* first = e->table_.firstNode();
        if (first != nullptr) {
            c = first->value;
            e->retainConnection(c);
        }
        e->tableLock_.unlockShared();
        if (c == nullptr) {
            return;
        }
        // Called without the table lock, since it removes the connection from that table and
        // reports to the input.
        closeConnection(e, c, false);
        e->releaseConnection(c);
    }
}

// Reports each connect still pending as failed and closes its socket. Erasing the entry first
// makes the later completion find nothing and merely release its context. The reported address is
// all zeros, as the entry holds only tag and record.
void qoUnsi::Ops::failPendingConnects(qoUnsi* e) {
    for (;;) {
        uint64_t socket = 0;
        PendingConnect entry{};
        {
            qoSpinHold hold(e->pendingLock_);
            auto* first = e->pending_.firstNode();
            if (first == nullptr) {
                return;
            }
            socket = first->key;
            entry = first->value;
            e->pending_.eraseNode(first);
        }
        UnsiContext context{1, nullptr, socket, {}, 16};
        {
            ReportScope scope(e, &context);
            e->input_->notify(e, UNSI_CONNECT, entry.tag, false, valueOf(context), 0);
        }
        e->closeCounted(entry.record);
    }
}

}  // namespace net
