// The remote-call engine. One RcpEngine serves one remote-call end: it numbers
// and sends calls, files a waiter for each call that waits, matches replies and
// acknowledgements to them, reassembles each connection's bytes, answers
// connect requests and runs (passive) or queues (waiting) incoming calls.
//
// Lifetime: a hold word counts the owner's hold and one per call into the
// engine (owner calls, transport reports, the dispatcher job); its top bit
// marks the engine released, after which no hold can be taken. The engine is
// destroyed when the last hold goes.
//
// Locks, in the order they may be taken: the waiter list's lock, then one
// waiter's own lock; the connection table's lock, then one connection's lock;
// the queue lock. No lock is held while the callback or the output is called.
#include "net/rcppipe.h"

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <new>
#include <random>

#include "foundation/clock.h"
#include "foundation/memory.h"
#include "foundation/qomap.h"
#include "foundation/sharedptr.h"
#include "foundation/threadpool.h"

namespace net {

namespace {

using qostl::qoIAsyncDirectInput;
using qostl::qoIAsyncDirectOutput;

// Operation types of the transport's notify that the engine acts on.
constexpr int32_t NOTIFY_CONNECT = 1;
constexpr int32_t NOTIFY_SEND = 4;

constexpr uint32_t RELEASED = 0x80000000u;
// Cap on the width of the incoming id range: setIncoming turns a server count of 300 into 256.
constexpr uint32_t MAX_INCOMING = 256;

// One waiting call, on its caller's stack. Filed in the engine's waiter list
// from before its send until after its wait; result and reply are set once,
// under the list's lock and the waiter's own.
struct RcpWaiter {
    // The links belong to the waiter list and are read and written under the list's lock, not
    // under this waiter's condition.
    RcpWaiter* prev = nullptr;
    RcpWaiter* next = nullptr;
    qostl::qoSrwCondition condition;
    // Instance and call id together are the key a reply is matched by. Both are set before the
    // waiter is filed and do not change while it is in the list, so a scan compares them under the
    // list's lock alone.
    int64_t instance = 0;
    uint64_t callId = 0;
    // Once set, the reply is owned through this waiter: the waiting call must return it or release
    // it.
    qoRCPMessage* reply = nullptr;
    int32_t result = -1;
    // Goes from false to true once. A waiter that is still false after its removal from the list
    // got no answer, and its result is then still -1.
    bool done = false;
};

// The bytes of one connection not yet consumed, at the frame and the message
// level. Counted: the table holds one reference while the connection lives
// and each arrival one while it uses the record, so a close on another thread
// never frees it under an arrival.
struct RcpConnection {
    std::atomic<int32_t> refs{1};
    // Guards the two remainders only while they are swapped out or refilled. It is not held while
    // bytes are parsed or calls are dispatched.
    qostl::qoSrwLock lock{};
    qostl::qoVector<uint8_t> frameRest;
    // Holds bytes that have already passed the callback's incoming transformation, while frameRest
    // holds bytes as they arrived. The two must not be mixed, or bytes would be transformed twice
    // or not at all.
    qostl::qoVector<uint8_t> messageRest;

    // Drops one reference, and the last one frees the record. The record was built by placement
    // new in a qoAlloc block, so it is ended by an explicit destructor call and qoFree, not by
    // delete. Nothing may touch the record after this call.
    void unref() {
        if (refs.fetch_sub(1, std::memory_order_acq_rel) == 1) {
            frameRest.destroy();
            messageRest.destroy();
            this->~RcpConnection();
            qostl::qoFree(this);
        }
    }
};

// An incoming call waiting for the dispatcher, with a lasting copy of the
// context it came with and the output that made the copy.
struct QueuedCall {
    QueuedCall* next = nullptr;
    qoRCPMessage* message = nullptr;
    int64_t context = 0;
    qoIAsyncDirectOutput* cloner = nullptr;
};

class RcpEngine;
// The engine whose dispatch loop runs on this thread, or null. The release method compares it with
// itself to tell whether it is being called from inside one of its own dispatched calls.
thread_local RcpEngine* dispatchingEngine = nullptr;

class RcpEngine final : public qoiRCPPipe {
public:
    RcpEngine(qoiRCPCallback* callback, bool waiting);
    ~RcpEngine();

    int32_t getEndId() override { return endId_.load(std::memory_order_acquire); }
    qoIAsyncDirectOutput* getOutput() override { return output_.load(std::memory_order_acquire); }
    bool registerMethod(uint32_t id, bool replyExpected) override {
        return registry_.add(id, replyExpected);
    }
    void setIncoming(uint32_t directionBits, uint32_t serverCount) override {
        // The count is stored before the bits, and isIncoming loads the bits first with acquire. A
        // reader that sees the new bits therefore sees the count that belongs to them, or a later
        // one.
        incomingCount_.store(serverCount < MAX_INCOMING ? serverCount : MAX_INCOMING,
                             std::memory_order_relaxed);
        incomingBits_.store(directionBits, std::memory_order_release);
    }
    qoIAsyncDirectInput* getInput() override { return &input_; }
    void setInputFace(qoIAsyncDirectInput* face) override {
        face_.store(face, std::memory_order_release);
    }
    int32_t connect(qoIAsyncDirectOutput* output, int64_t context, int32_t timeoutMs) override;
    bool post(uint32_t methodId, qoRCPMessage* message, int64_t context, int32_t* error) override;
    qoRCPMessage* call(uint32_t methodId, qoRCPMessage* message, int64_t context,
                       int32_t mode) override;
    bool sendReply(qoRCPMessage* reply, int64_t context) override;
    void release() override;
    void setOption(uint8_t option) override { option_.store(option, std::memory_order_relaxed); }
    uint8_t getOption() override { return option_.load(std::memory_order_relaxed); }
    uint32_t getRoundTrip(uint32_t* minimum, uint32_t* maximum) override;
    // Returns the peer's clock estimated from the fastest round trip so far and carried forward by
    // the local monotonic clock.
    int64_t getPeerTime() override;
    void setReassembly(bool on) override { reassembly_.store(on, std::memory_order_relaxed); }
    bool getReassembly() override { return reassembly_.load(std::memory_order_relaxed); }
    qoiRCPCallback* getCallback() override { return callback_; }
    void takeCounters(uint64_t* arrivals, uint64_t* sentBytes) override;
    bool retain() override;
    void unretain() override;

private:
    // The transport's face. Its release does nothing: the engine ends only by
    // its owner's release.
    struct InputFace final : qoIAsyncDirectInput {
        RcpEngine* engine;
        void notify(qoIAsyncDirectOutput* output, int32_t type, int64_t tag, bool success,
                    int64_t context, int32_t bytes) override {
            engine->onNotify(output, type, tag, success, context, bytes);
        }
        bool newInstance(qoIAsyncDirectOutput* output, int32_t type, int64_t tag,
                         int64_t context) override {
            // The face only forwards. The hold is taken inside the engine's own handler, so a
            // report that comes after the release is answered with false there.
            return engine->onNewInstance(output, type, tag, context);
        }
        bool dataArrives(qoIAsyncDirectOutput* output, int64_t context, uint8_t* bytes,
                         int32_t length) override {
            return engine->onData(output, context, bytes, length);
        }
        bool deleteInstance(qoIAsyncDirectOutput* output, int64_t context) override {
            return engine->onDelete(output, context);
        }
        bool inactiveTimeoutVerify(qoIAsyncDirectOutput*, int64_t) override { return true; }
        void release() override {}
    };

    // The dispatcher job; it holds the engine from its start until its release.
    struct DispatcherJob final : qostl::qoIThreadContext {
        RcpEngine* engine;
        qostl::CompletionHandle completion;
        void run() override { engine->dispatchLoop(); }
        void release() override { finish(); }
        void cancel() override { finish(); }
        // Called from release or cancel to end the job. The job is a member of the engine, so the
        // unretain may destroy both. The completion handle is therefore moved to a local first,
        // and after the unretain only that local is used. Signalling last means a thread woken by
        // it finds the job's hold already given back.
        void finish() {
            qostl::CompletionHandle done(completion);
            completion.reset();
            engine->unretain();
            if (done) {
                done->signal();
            }
        }
    };

    // A hold for one call into the engine.
    class Hold {
    public:
        // Taking the hold can fail, so a user of this class must test held() before doing work in
        // the engine. The destructor gives back only a hold that was really taken.
        explicit Hold(RcpEngine* engine) : engine_(engine), held_(engine->retain()) {}
        ~Hold() {
            if (held_) {
                engine_->unretain();
            }
        }
        Hold(const Hold&) = delete;
        Hold& operator=(const Hold&) = delete;
        bool held() const { return held_; }

    private:
        RcpEngine* engine_;
        bool held_;
    };

    bool released() const { return (holds_.load(std::memory_order_acquire) & RELEASED) != 0; }
    // The input that outputs are told to report to: the outer face when one is set, such as an
    // RcpInputGate, otherwise the engine's own input.
    qoIAsyncDirectInput* face() {
        qoIAsyncDirectInput* f = face_.load(std::memory_order_acquire);
        return f != nullptr ? f : &input_;
    }
    // Prefers the output given to connect and falls back to the reporting one, which is what an
    // engine that has not connected has to work with.
    qoIAsyncDirectOutput* outputFor(qoIAsyncDirectOutput* reporter) {
        qoIAsyncDirectOutput* own = output_.load(std::memory_order_acquire);
        return own != nullptr ? own : reporter;
    }
    // The instance a context names, asked of the engine's own output when it
    // has one: calls file their waiters under its ids, and a reporter may be a
    // wrapper that forwards each question through a script call.
    int64_t instanceOf(qoIAsyncDirectOutput* reporter, int64_t context) {
        return outputFor(reporter)->getInstanceId(context);
    }

    uint64_t nextCallId();
    // Gives the message its ids and finishes its header; false when it may not
    // be sent (frozen, unregistered, oversized).
    bool prepare(qoRCPMessage* message, uint32_t methodId);
    bool sendFrame(qoIAsyncDirectOutput* output, int64_t context, int64_t tag, const uint8_t* bytes,
                   uint64_t length);
    bool sendMessage(qoIAsyncDirectOutput* output, int64_t context, qoRCPMessage* message) {
        // The call id travels as the transport's tag. When a send fails later, onNotify casts the
        // tag back to the same 64 bits and finds the waiter by it.
        return sendFrame(output, context, int64_t(message->callId()), message->data(),
                         message->size());
    }
    void closeConnection(qoIAsyncDirectOutput* output, int64_t context) {
        // Asks the output to close the connection. A null output is accepted, so callers that
        // failed for lack of an output can call this without a check of their own.
        if (output != nullptr) {
            output->deleteInstance(face(), context);
        }
    }

    bool fileWaiter(RcpWaiter* waiter);
    void removeWaiter(RcpWaiter* waiter);
    // Completes the first open waiter of the instance with the call id (any
    // call id when all is set); the reply passes to it. Whether one was found.
    bool completeWaiters(int64_t instance, uint64_t callId, bool all, qoRCPMessage* reply,
                         int32_t result);
    void failAllWaiters();
    void noteRoundTrip(int64_t sendTime, const qoRCPMessage* reply);

    void onNotify(qoIAsyncDirectOutput* output, int32_t type, int64_t tag, bool success,
                  int64_t context, int32_t bytes);
    bool onNewInstance(qoIAsyncDirectOutput* output, int32_t type, int64_t tag, int64_t context);
    bool onData(qoIAsyncDirectOutput* output, int64_t context, const uint8_t* bytes,
                int32_t length);
    bool onDelete(qoIAsyncDirectOutput* output, int64_t context);

    RcpConnection* findConnection(int64_t instance);
    bool frameLevel(qoIAsyncDirectOutput* output, int64_t context, int64_t instance,
                    RcpConnection* connection, const uint8_t* bytes, uint64_t length);
    bool messageLevel(qoIAsyncDirectOutput* output, int64_t context, int64_t instance,
                      RcpConnection* connection, const uint8_t* bytes, uint64_t length);
    bool handleMessage(qoIAsyncDirectOutput* output, int64_t context, int64_t instance,
                       qoRCPMessage* message);
    bool isIncoming(uint32_t id) const;
    void acceptConnect(qoIAsyncDirectOutput* output, int64_t context, qoRCPMessage* request);
    void sendAcknowledgement(qoIAsyncDirectOutput* output, int64_t context, uint64_t callId,
                             uint32_t methodId);
    bool queueCall(qoIAsyncDirectOutput* output, int64_t context, qoRCPMessage* message);
    void startDispatcher();
    void dispatchLoop();
    void dropQueue();

    // The frozen result messages, shared by every engine so that a result
    // stays valid after the call that returned it dropped the last hold.
    qoRCPMessage& ok_;
    qoRCPMessage& failed_;
    qoRCPMessage& invalid_;

    std::atomic<uint32_t> holds_{1};
    qoiRCPCallback* callback_;
    // Chooses the engine's role for its whole life. When false, call sends without waiting for an
    // answer, connect requests are answered and incoming calls run on the reporting thread. When
    // true, calls can block for their replies, connect asks the peer for an end id and incoming
    // calls go through the queue.
    const bool waiting_;
    std::atomic<bool> reassembly_;
    std::atomic<qoIAsyncDirectOutput*> output_{nullptr};
    std::atomic<qoIAsyncDirectInput*> face_{nullptr};
    InputFace input_;
    RcpMethodRegistry registry_;
    std::atomic<uint32_t> incomingBits_{0};
    std::atomic<uint32_t> incomingCount_{0};
    std::atomic<uint8_t> option_{0};

    // Is -1 until connect has set it. It also forms the upper half of each call id made here.
    std::atomic<int32_t> endId_{-1};
    qostl::qoSpinLock counterLock_{};
    uint32_t callCounter_ = 0;
    uint32_t endCounter_ = 0;

    std::atomic<uint64_t> arrivals_{0};
    std::atomic<uint64_t> sentBytes_{0};

    // Waiting calls: a doubly linked list under its lock; stopped refuses new ones.
    qostl::qoSrwLock waitersLock_{};
    RcpWaiter* waiters_ = nullptr;
    // Set under the list's lock by failAllWaiters and not cleared again, so no call can file a
    // waiter after the final wake-up and then sleep with nobody left to wake it.
    bool waitersStopped_ = false;

    qostl::qoSrwLock connectionsLock_{};
    // Maps an instance id to its record and owns one reference to each record in it.
    qostl::qoMap<int64_t, RcpConnection*> connections_;

    // Incoming calls of a waiting engine, oldest first.
    qostl::qoSrwCondition queue_;
    QueuedCall* queueHead_ = nullptr;
    QueuedCall* queueTail_ = nullptr;
    // Guarded by the queue lock, the same lock the entries are added under. Once it is set,
    // queueCall adds nothing more.
    bool stop_ = false;

    qostl::AsyncCall dispatcher_;
    DispatcherJob job_;
    std::atomic<bool> dispatcherStarted_{false};

    qostl::qoSpinLock statsLock_{};
    uint32_t rttLast_ = 0;
    // Starts at 1000 ms, so a round trip of 1000 ms or more does not lower the minimum and takes
    // no reading of the peer's clock. Until a faster one is seen, getRoundTrip reports 1000 as the
    // minimum.
    uint32_t rttMin_ = 1000;
    uint32_t rttMax_ = 0;
    int64_t peerClock_ = 0;
    int64_t measuredAt_ = 0;
    bool measured_ = false;
};

struct ResultMessages {
    qoRCPMessage ok;
    qoRCPMessage failed;
    qoRCPMessage invalid;

    ResultMessages() {
        ok.makeFrozen(0);
        failed.makeFrozen(RCP_ERROR_FAILED);
        invalid.makeFrozen(RCP_ERROR_INVALID);
    }
};

// Made once and never destroyed: a result may be read during process exit.
ResultMessages& resultMessages() {
    // The static local is initialised once even when several threads create their first engines at
    // the same time.
    static ResultMessages* results = new ResultMessages();
    return *results;
}

RcpEngine::RcpEngine(qoiRCPCallback* callback, bool waiting)
    : ok_(resultMessages().ok),
      failed_(resultMessages().failed),
      invalid_(resultMessages().invalid),
      callback_(callback),
      waiting_(waiting),
      reassembly_(true) {
    input_.engine = this;
    job_.engine = this;
}

// Runs on whichever thread drops the last hold. The callback is told last, so it must stay valid
// until onEngineDestroyed is called.
RcpEngine::~RcpEngine() {
    dropQueue();
    for (auto it = connections_.begin(); it != connections_.end(); ++it) {
        it.value()->unref();
    }
    connections_.destroy();
    callback_->onEngineDestroyed();
}

// Takes a hold unless the engine is released. The test and the increment have to be one atomic
// step: with a plain add, a thread could raise the count after the release had set its bit. A
// failed exchange reloads the word into seen, so the bit is tested again on each round.
bool RcpEngine::retain() {
    uint32_t seen = holds_.load(std::memory_order_relaxed);
    for (;;) {
        if ((seen & RELEASED) != 0) {
            return false;
        }
        if (holds_.compare_exchange_weak(seen, seen + 1, std::memory_order_acquire,
                                         std::memory_order_relaxed)) {
            return true;
        }
    }
}

void RcpEngine::unretain() {
    uint32_t before = holds_.fetch_sub(1, std::memory_order_acq_rel);
    // The count is compared without the released bit. With the owner and one call holding, the
    // count is 2; the release sets the bit and drops to 1, and the call's unretain then sees a
    // count of 1 before its own decrement and destroys the engine.
    if ((before & ~RELEASED) == 1) {
        this->~RcpEngine();
        // Matches the qoAlloc and placement new in createRcpPipe. The engine must not be touched
        // after an unretain that was the caller's own hold.
        qostl::qoFree(this);
    }
}

// Ends the owner's use of the engine: it refuses new holds, wakes all blocked calls, stops the
// dispatcher and drops the owner's hold. Only the first release passes the test, so a second one
// cannot drop a hold that is not its own. The memory may outlive this method while other threads
// still hold the engine.
void RcpEngine::release() {
    if ((holds_.fetch_or(RELEASED, std::memory_order_acq_rel) & RELEASED) != 0) {
        return;
    }
    // The waiters are failed before the dispatcher is waited for. A dispatched call may itself be
    // blocked in a remote call on this engine, and without this wake-up the wait below could last
    // for as long as that call does.
    failAllWaiters();
    queue_.acquire();
    stop_ = true;
    queue_.wakeAll();
    queue_.release();
    // Entries the dispatcher has not taken are discarded here. The stop flag is already set, so
    // the queue stays empty afterwards.
    dropQueue();
    // The dispatcher ends after its current call; a release made from inside
    // that call must not wait for itself.
    if (dispatcherStarted_.load(std::memory_order_acquire) && dispatchingEngine != this) {
        qostl::CompletionEvent* done = dispatcher_.completion();
        if (done != nullptr) {
            done->wait();
        }
    }
    // Given up only after the wait, so the engine is alive for as long as this method uses its
    // members.
    unretain();
}

// Builds an id with the end id in the upper 32 bits and a 31-bit counter in the lower. Before
// connect the end id is -1, so the first id is 0xFFFFFFFF00000001; with end id 5 the second is
// 0x0000000500000002. The lower half passes through 0 when the counter wraps, and with end id 0
// that would give an id of 0, so the loop draws again.
uint64_t RcpEngine::nextCallId() {
    uint64_t id;
    do {
        counterLock_.acquire();
        ++callCounter_;
        uint32_t low = callCounter_ & 0x7FFFFFFFu;
        counterLock_.release();
        uint32_t high = uint32_t(endId_.load(std::memory_order_acquire));
        id = uint64_t(high) << 32 | low;
    } while (id == 0);
    return id;
}

bool RcpEngine::prepare(qoRCPMessage* message, uint32_t methodId) {
    if (message->frozen()) {
        return false;
    }
    // A number is drawn even when the message already has a call id, as a reply does. That only
    // leaves a gap in the sequence.
    uint64_t callId = nextCallId();
    // Ids already in the message are kept. Replies and acknowledgements depend on this, because
    // they have to carry the id of the call they answer and not a new one.
    if (message->noMethodId()) {
        message->setMethodId(methodId);
    }
    if (message->noCallId()) {
        message->setCallId(callId);
    }
    if (message->oversized() || !message->isRegistered(registry_)) {
        return false;
    }
    // Must come last, after the ids are set and the message has passed its checks, since the bytes
    // are sent from the message as it stands after this.
    message->finishHeader();
    return true;
}

bool RcpEngine::sendFrame(qoIAsyncDirectOutput* output, int64_t context, int64_t tag,
                          const uint8_t* bytes, uint64_t length) {
    // The output takes a 32-bit signed length, so anything longer is refused before the cast. The
    // count is tested again below because the transformation can change the size.
    if (output == nullptr || length > uint64_t(INT32_MAX)) {
        return false;
    }
    qostl::qoVector<uint8_t> transformed;
    const uint8_t* send = bytes;
    uint64_t count = length;
    // A result of -1 means the callback left the bytes alone, and the original ones are sent. Any
    // other result means the transformed vector replaces them, even if it is empty.
    if (callback_->transformOutgoing(bytes, int32_t(length), transformed) != -1) {
        send = transformed.data;
        count = transformed.size;
    }
    bool sent = count <= uint64_t(INT32_MAX) &&
                output->dataDeparture(face(), context, tag, send, int32_t(count));
    if (sent) {
        // Counts the bytes handed to the output, so after a transformation it is the transformed
        // size that is added.
        sentBytes_.fetch_add(count, std::memory_order_relaxed);
    }
    // The vector is destroyed only after dataDeparture has returned, because the send pointer may
    // point into it.
    transformed.destroy();
    return sent;
}

// Waiters ---------------------------------------------------------------------------------------

bool RcpEngine::fileWaiter(RcpWaiter* waiter) {
    // Puts the waiter at the head of the list, or refuses it when the engine has been stopped. The
    // caller must remove a filed waiter before its stack frame ends, because the list keeps only a
    // pointer to it.
    waitersLock_.acquire();
    if (waitersStopped_) {
        waitersLock_.release();
        return false;
    }
    waiter->next = waiters_;
    if (waiters_ != nullptr) {
        waiters_->prev = waiter;
    }
    waiters_ = waiter;
    waitersLock_.release();
    return true;
}

// Expects a waiter that was filed. Taking the list's lock also waits for any thread that is
// completing this waiter, since completion happens entirely under that lock.
void RcpEngine::removeWaiter(RcpWaiter* waiter) {
    waitersLock_.acquire();
    if (waiter->prev != nullptr) {
        waiter->prev->next = waiter->next;
    } else {
        waiters_ = waiter->next;
    }
    if (waiter->next != nullptr) {
        waiter->next->prev = waiter->prev;
    }
    waitersLock_.release();
}

bool RcpEngine::completeWaiters(int64_t instance, uint64_t callId, bool all, qoRCPMessage* reply,
                                int32_t result) {
    bool found = false;
    waitersLock_.acquire();
    // Holding the list's lock during the scan keeps each waiter's stack frame alive, as its caller
    // cannot get past removeWaiter until the lock is free.
    for (RcpWaiter* w = waiters_; w != nullptr; w = w->next) {
        if (w->instance != instance || (!all && w->callId != callId)) {
            continue;
        }
        w->condition.acquire();
        // A waiter that is already done is passed over. If a second reply with the same call id
        // arrives, no open waiter is found, the result is false and the caller still owns that
        // reply.
        bool open = !w->done;
        if (open) {
            w->done = true;
            w->result = result;
            w->reply = reply;
            w->condition.wakeAll();
        }
        w->condition.release();
        if (open) {
            found = true;
            // A reply has a single owner, so a match by call id stops at the first open waiter.
            // The all form goes on through the list and is used with a null reply when a
            // connection ends.
            if (!all) {
                break;
            }
        }
    }
    waitersLock_.release();
    return found;
}

void RcpEngine::failAllWaiters() {
    waitersLock_.acquire();
    // Set under the same lock as the walk below, so each call either is in the list and gets woken
    // or is refused by fileWaiter.
    waitersStopped_ = true;
    for (RcpWaiter* w = waiters_; w != nullptr; w = w->next) {
        w->condition.acquire();
        if (!w->done) {
            w->done = true;
            w->result = -1;
            w->condition.wakeAll();
        }
        w->condition.release();
    }
    waitersLock_.release();
}

// Records one finished call. The peer's clock is read only from a new fastest round trip, since a
// shorter trip leaves less doubt about when the reply was stamped. The reply is taken to have
// travelled half the time: a round trip of 40 ms with a reply stamped 100000 puts the peer's clock
// at 100020 now.
void RcpEngine::noteRoundTrip(int64_t sendTime, const qoRCPMessage* reply) {
    int64_t now = qostl::monotonicMillis();
    uint32_t rtt = uint32_t(now - sendTime);
    statsLock_.acquire();
    rttLast_ = rtt;
    if (rtt < rttMin_) {
        rttMin_ = rtt;
        if (reply != nullptr) {
            peerClock_ = int64_t(reply->time()) + rtt / 2;
            measuredAt_ = now;
            measured_ = true;
        }
    }
    if (rtt > rttMax_) {
        rttMax_ = rtt;
    }
    statsLock_.release();
}

uint32_t RcpEngine::getRoundTrip(uint32_t* minimum, uint32_t* maximum) {
    qostl::qoSpinHold hold(statsLock_);
    if (minimum != nullptr) {
        *minimum = rttMin_;
    }
    if (maximum != nullptr) {
        *maximum = rttMax_;
    }
    return rttLast_;
}

int64_t RcpEngine::getPeerTime() {
    int64_t now = qostl::monotonicMillis();
    qostl::qoSpinHold hold(statsLock_);
    // Before the first measurement the peer's clock is taken to be ours.
    if (!measured_) {
        return qostl::wallClockMillis();
    }
    // The reading is aged with the monotonic clock, so a change of the local wall clock does not
    // shift it. A reading of 100020 taken 500 ms ago gives 100520.
    return peerClock_ + (now - measuredAt_);
}

// Reads and clears in one step per counter, so each call gets what was added since the last one
// and no addition is lost between reading and clearing. Both counters are cleared even when a
// pointer is null.
void RcpEngine::takeCounters(uint64_t* arrivals, uint64_t* sentBytes) {
    uint64_t a = arrivals_.exchange(0, std::memory_order_relaxed);
    uint64_t s = sentBytes_.exchange(0, std::memory_order_relaxed);
    if (arrivals != nullptr) {
        *arrivals = a;
    }
    if (sentBytes != nullptr) {
        *sentBytes = s;
    }
}

// Owner calls -----------------------------------------------------------------------------------

int32_t RcpEngine::connect(qoIAsyncDirectOutput* output, int64_t context, int32_t timeoutMs) {
    Hold hold(this);
    if (!hold.held()) {
        return RCP_ERROR_FAILED;
    }
    // An engine that already has its end id reports success and keeps its first output; the output
    // passed now is not used.
    if (endId_.load(std::memory_order_acquire) != -1) {
        return 0;
    }
    // The output has to be stored before the connect request goes out, because call takes it from
    // this member.
    output_.store(output, std::memory_order_release);
    if (!waiting_) {
        std::minstd_rand generator{static_cast<uint32_t>(qostl::wallClockMillis())};
        // The draw cannot be negative, so it cannot give -1, the value that stands for an engine
        // that is not connected.
        std::uniform_int_distribution<int32_t> draw(0, RAND_MAX);
        endId_.store(draw(generator), std::memory_order_release);
        return 0;
    }
    qoRCPMessage* request = qoRCPMessage::newMessage();
    if (request == nullptr) {
        return RCP_ERROR_FAILED;
    }
    request->setTimeout(timeoutMs);
    // Leaves the release of the request to call, which does it on each of its paths, so the
    // request must not be used after the call.
    request->setReleaseAfterSend(true);
    // A timeout here also reaches the callback's onTimeout, and connect then returns the error of
    // the shared failed message.
    qoRCPMessage* result = call(RCP_METHOD_CONNECT, request, context, RCP_WAIT_TIMEOUT);
    int32_t error = result->error();
    if (error != 0) {
        result->release();
        return error;
    }
    const RcpItem* item = result->count() > 0 ? result->getItem(0) : nullptr;
    if (item == nullptr || item->kind != RCP_KIND_INT) {
        result->release();
        return 0;
    }
    endId_.store(int32_t(uint32_t(item->value)), std::memory_order_release);
    result->release();
    // Started only after the end id is stored, so the first dispatched call already sees it.
    startDispatcher();
    return 0;
}

// Sends without filing a waiter. True means the output accepted the bytes, not that the peer got
// them. The code written to error is RCP_ERROR_INVALID when the message could not be prepared and
// RCP_ERROR_FAILED when the engine is released or has no output, or the send failed.
bool RcpEngine::post(uint32_t methodId, qoRCPMessage* message, int64_t context, int32_t* error) {
    int32_t code = RCP_ERROR_FAILED;
    bool sent = false;
    Hold hold(this);
    if (message != nullptr) {
        if (hold.held()) {
            qoIAsyncDirectOutput* output = output_.load(std::memory_order_acquire);
            if (!prepare(message, methodId)) {
                code = RCP_ERROR_INVALID;
            } else if (output != nullptr) {
                sent = sendMessage(output, context, message);
            }
        }
        // Done on failure as well as on success, so a caller that set this flag gives the message
        // up in either case.
        if (message->getReleaseAfterSend()) {
            message->release();
        }
    }
    if (error != nullptr) {
        *error = sent ? 0 : code;
    }
    return sent;
}

// Sends a message and, depending on the mode, blocks until an answer. It returns one of the shared
// frozen messages or the reply itself, and not null. A message with release-after-send set is
// released on each path except where it is null.
qoRCPMessage* RcpEngine::call(uint32_t methodId, qoRCPMessage* message, int64_t context,
                              int32_t mode) {
    if (message == nullptr) {
        return &invalid_;
    }
    Hold hold(this);
    if (!hold.held()) {
        if (message->getReleaseAfterSend()) {
            message->release();
        }
        return &failed_;
    }
    if (!waiting_) {
        return post(methodId, message, context, nullptr) ? &ok_ : &failed_;
    }
    qoIAsyncDirectOutput* output = output_.load(std::memory_order_acquire);
    qoRCPMessage* result = &failed_;
    bool timedOut = false;
    if (output == nullptr) {
        result = &failed_;
    } else if (!prepare(message, methodId)) {
        result = &invalid_;
    } else {
        RcpWaiter waiter;
        // The two wait modes wait in any case, and RCP_SEND_ONLY does not. Any other mode waits
        // only if the message expects a reply.
        bool waits = mode == RCP_WAIT || mode == RCP_WAIT_TIMEOUT ||
                     (mode != RCP_SEND_ONLY && message->replyExpected());
        int64_t sendTime = qostl::monotonicMillis();
        int32_t timeout = message->getTimeout();
        bool filed = false;
        if (waits) {
            waiter.instance = output->getInstanceId(context);
            waiter.callId = message->callId();
            // Filed before the send because the reply can arrive on another thread before
            // sendMessage returns. A waiter filed later would miss it, and the reply would be
            // dropped as one nobody waits for.
            filed = fileWaiter(&waiter);
        }
        // A waiting call whose waiter was refused is not sent at all, as its reply could not be
        // delivered.
        bool sent = (!waits || filed) && sendMessage(output, context, message);
        if (sent && filed) {
            waiter.condition.acquire();
            // The flag is tested under the condition's lock, so a completion that came before the
            // wait is not missed, and a wake-up without a completion goes back to waiting.
            while (!waiter.done) {
                if (mode == RCP_WAIT_TIMEOUT) {
                    // The remaining time is worked out again on each round from the time of
                    // sending. With a timeout of 500 ms and a wake-up after 200 ms, the next wait
                    // lasts at most 300 ms and not another 500.
                    int64_t left = sendTime + timeout - qostl::monotonicMillis();
                    if (left <= 0) {
                        break;
                    }
                    waiter.condition.waitFor(left);
                } else {
                    // Has no time limit. It ends by a reply, an acknowledgement, a failed send
                    // report, the end of the connection or the engine's release.
                    waiter.condition.wait();
                }
            }
            waiter.condition.release();
        }
        if (filed) {
            // After the removal no waker touches the waiter, so its fields
            // can be read without its lock. A reply that came after the time
            // ran out but before the removal still counts.
            removeWaiter(&waiter);
        }
        if (!waits) {
            // Without a wait, OK says only that the output took the message.
            result = sent ? &ok_ : &failed_;
        } else if (!sent || !waiter.done || waiter.result != 0) {
            // A reply can have been stored even though the send reported failure. It belongs to
            // the waiter and would be lost if it were not released here.
            if (waiter.reply != nullptr) {
                waiter.reply->release();
            }
            // Only a message that was sent and got no completion counts as timed out. A call
            // failed by a closed connection has done set and does not reach onTimeout.
            timedOut = sent && !waiter.done && mode == RCP_WAIT_TIMEOUT;
            result = &failed_;
        } else {
            // Only answered calls are measured; timeouts and failures would distort the minimum
            // and maximum.
            noteRoundTrip(sendTime, waiter.reply);
            // An acknowledgement, or a reply to a call that expects none, ends
            // the call with OK; only a reply answers a call that expects one.
            if (message->replyExpected() && waiter.reply != nullptr && waiter.reply->isReply()) {
                result = waiter.reply;
            } else {
                if (waiter.reply != nullptr) {
                    waiter.reply->release();
                }
                result = &ok_;
            }
        }
    }
    // Must stay below the wait, because the code above still asks the message whether it expects a
    // reply.
    if (message->getReleaseAfterSend()) {
        message->release();
    }
    // Reported after the waiter is out of the list and no lock is held, so the callback may call
    // into the engine again. A released engine stays silent.
    if (timedOut && !released()) {
        callback_->onTimeout(context);
    }
    return result;
}

// Sends an answer made for an earlier call. The message must be a reply that already has its call
// and method ids, and prepare leaves those ids in place. One that lacks them is not sent and does
// not close the connection.
bool RcpEngine::sendReply(qoRCPMessage* reply, int64_t context) {
    if (reply == nullptr) {
        return false;
    }
    Hold hold(this);
    // Read before the send so that the decision to release is fixed before the message is handed
    // on.
    bool releaseAfter = reply->getReleaseAfterSend();
    bool sent = false;
    if (hold.held() && reply->isReply() && !reply->noCallId() && !reply->noMethodId()) {
        qoIAsyncDirectOutput* output = output_.load(std::memory_order_acquire);
        sent = prepare(reply, reply->methodId()) && sendMessage(output, context, reply);
        if (!sent) {
            // The peer waits for this reply: closing makes its call fail.
            closeConnection(output, context);
        }
    }
    if (releaseAfter) {
        reply->release();
    }
    return sent;
}

// Transport reports -----------------------------------------------------------------------------

void RcpEngine::onNotify(qoIAsyncDirectOutput* output, int32_t type, int64_t tag, bool success,
                         int64_t context, int32_t) {
    Hold hold(this);
    // Successful reports need no action, as a sent call is completed by its answer and not by the
    // transport.
    if (!hold.held() || success) {
        return;
    }
    if (type == NOTIFY_CONNECT) {
        callback_->onAccessFailed(context);
    } else if (type == NOTIFY_SEND) {
        qoIAsyncDirectOutput* out = output != nullptr ? output : getOutput();
        if (out != nullptr) {
            // Wakes the caller at once with a failure instead of leaving it to its timeout. If the
            // call was not waiting or is already answered, nothing matches and the report has no
            // effect.
            completeWaiters(instanceOf(out, context), uint64_t(tag), false, nullptr, -1);
        }
    }
}

// Asks the callback whether the connection is wanted and, with reassembly on, sets up its record.
// A refused connection is closed, yet the report is answered with true; false means only that the
// engine is released.
bool RcpEngine::onNewInstance(qoIAsyncDirectOutput* output, int32_t type, int64_t tag,
                              int64_t context) {
    Hold hold(this);
    if (!hold.held()) {
        return false;
    }
    qoIAsyncDirectOutput* out = output != nullptr ? output : getOutput();
    if (!callback_->onNewInstance(context, type, tag)) {
        closeConnection(out, context);
        return true;
    }
    if (!reassembly_.load(std::memory_order_relaxed) || out == nullptr) {
        return true;
    }
    void* block = qostl::qoAlloc(sizeof(RcpConnection));
    if (block == nullptr) {
        // Without a record the connection still works, but only for arrivals that hold whole
        // frames and messages. An incomplete one is refused by keepRest and closes the connection.
        return true;
    }
    auto* fresh = new (block) RcpConnection();
    // The instance id is asked for before the table's lock is taken, because it is a call to the
    // output.
    int64_t instance = instanceOf(out, context);
    RcpConnection* old = nullptr;
    connectionsLock_.acquire();
    auto it = connections_.find(instance);
    if (it != connections_.end()) {
        // An instance id that is already in the table gets the fresh record, so bytes left over
        // from an earlier connection with that id are not joined to the new one's.
        old = it.value();
        it.value() = fresh;
    } else if (connections_.insert(instance, fresh) == connections_.end()) {
        // The insert failed, so the fresh record has no place in the table and its only reference
        // is dropped below.
        old = fresh;
    }
    connectionsLock_.release();
    if (old != nullptr) {
        old->unref();
    }
    return true;
}

bool RcpEngine::onDelete(qoIAsyncDirectOutput* output, int64_t context) {
    Hold hold(this);
    if (!hold.held()) {
        return false;
    }
    qoIAsyncDirectOutput* out = output != nullptr ? output : getOutput();
    if (out != nullptr) {
        int64_t instance = instanceOf(out, context);
        // Fails each call still waiting on this connection, since its reply can no longer come.
        // The call id of 0 is not looked at because all is set.
        completeWaiters(instance, 0, true, nullptr, -1);
        RcpConnection* gone = nullptr;
        connectionsLock_.acquire();
        auto it = connections_.find(instance);
        if (it != connections_.end()) {
            gone = it.value();
            connections_.eraseNode(&*it);
        }
        connectionsLock_.release();
        if (gone != nullptr) {
            // The table's reference is dropped outside the table's lock. An arrival that is still
            // parsing has its own reference and frees the record when it finishes.
            gone->unref();
        }
    }
    if (!released()) {
        callback_->onDeleteInstance(context);
    }
    return true;
}

RcpConnection* RcpEngine::findConnection(int64_t instance) {
    RcpConnection* found = nullptr;
    connectionsLock_.acquire();
    auto it = connections_.find(instance);
    if (it != connections_.end()) {
        found = it.value();
        // The reference is added under the table's lock. Without that, onDelete could remove and
        // free the record between the lookup and the increment.
        found->refs.fetch_add(1, std::memory_order_relaxed);
    }
    connectionsLock_.release();
    return found;
}

bool RcpEngine::onData(qoIAsyncDirectOutput* output, int64_t context, const uint8_t* bytes,
                       int32_t length) {
    Hold hold(this);
    if (!hold.held()) {
        return false;
    }
    // Counts reports of data, not messages: one arrival with three messages adds 1, and a refused
    // arrival is counted too.
    arrivals_.fetch_add(1, std::memory_order_relaxed);
    qoIAsyncDirectOutput* out = output != nullptr ? output : getOutput();
    if (out == nullptr) {
        return false;
    }
    if (length < 0 || (bytes == nullptr && length > 0)) {
        closeConnection(out, context);
        return false;
    }
    int64_t instance = instanceOf(out, context);
    RcpConnection* connection =
        reassembly_.load(std::memory_order_relaxed) ? findConnection(instance) : nullptr;
    // The bytes go from here through the frame level and the message level to handleMessage, all
    // on this thread. A false from any of them comes back here and closes the connection.
    bool handled = frameLevel(out, context, instance, connection, bytes, uint64_t(length));
    if (connection != nullptr) {
        connection->unref();
    }
    if (!handled) {
        closeConnection(out, context);
    }
    return handled;
}

namespace {

// Takes the stored bytes out of a remainder and appends the new ones to them.
// Data and count then describe what to parse: the stored bytes and the new
// ones, or the new ones alone when nothing was stored. False when memory ran
// out.
bool joinRest(RcpConnection* connection, qostl::qoVector<uint8_t> RcpConnection::*rest,
              qostl::qoVector<uint8_t>& taken, const uint8_t*& data, uint64_t& count) {
    if (connection == nullptr) {
        return true;
    }
    connection->lock.acquire();
    // Swapping leaves the stored remainder empty and lets the lock go before any parsing. Whatever
    // is still incomplete after parsing has to be put back by keepRest.
    taken.swap(connection->*rest);
    connection->lock.release();
    // With nothing stored, data and count stay as they were and the new bytes are parsed in place
    // without a copy.
    if (taken.size == 0) {
        return true;
    }
    if (count > 0 && taken.append(data, count) == 0) {
        return false;
    }
    data = taken.data;
    count = taken.size;
    return true;
}

// Keeps the bytes of an incomplete frame or message for the next arrival; more
// than one message can hold is refused.
bool keepRest(RcpConnection* connection, qostl::qoVector<uint8_t> RcpConnection::*rest,
              const uint8_t* bytes, uint64_t count) {
    // A null record means reassembly is off or no record was made, so an incomplete arrival cannot
    // be kept. The false returned here makes onData close the connection.
    if (connection == nullptr || count > RCP_MAX_BYTES) {
        return false;
    }
    connection->lock.acquire();
    qostl::qoVector<uint8_t>& kept = connection->*rest;
    // The old content is dropped first, because the bytes passed in already include what joinRest
    // took out earlier.
    kept.clear(false);
    bool stored = kept.append(bytes, count) != 0;
    connection->lock.release();
    return stored;
}

}  // namespace

// Splits the arrival into frames by asking the callback for each length, and passes each frame on
// to messageLevel. If 10 bytes arrive and the callback finds frames of 4, two frames are handled
// and the last 2 bytes are kept; they stand at the front when the next bytes arrive.
bool RcpEngine::frameLevel(qoIAsyncDirectOutput* output, int64_t context, int64_t instance,
                           RcpConnection* connection, const uint8_t* bytes, uint64_t length) {
    qostl::qoVector<uint8_t> joined;
    const uint8_t* data = bytes;
    uint64_t count = length;
    bool handled = joinRest(connection, &RcpConnection::frameRest, joined, data, count);
    uint64_t position = 0;
    while (handled && position < count) {
        uint64_t available = count - position;
        int32_t frame = callback_->frameLength(
            data + position, int32_t(available < uint64_t(INT32_MAX) ? available : INT32_MAX));
        if (frame == RCP_PARSE_MORE) {
            handled = keepRest(connection, &RcpConnection::frameRest, data + position, available);
            break;
        }
        // A length of zero would leave the position where it is and loop for ever, and one past
        // the available bytes would read beyond the buffer. Both are refused.
        if (frame <= 0 || uint64_t(frame) > available) {
            handled = false;
            break;
        }
        qostl::qoVector<uint8_t> transformed;
        if (callback_->transformIncoming(data + position, frame, transformed) != -1) {
            handled = messageLevel(output, context, instance, connection, transformed.data,
                                   transformed.size);
        } else {
            handled = messageLevel(output, context, instance, connection, data + position, frame);
        }
        // Destroyed only after messageLevel has returned, as that works on the vector's bytes.
        // Anything it needs later has been copied by keepRest.
        transformed.destroy();
        position += uint64_t(frame);
    }
    joined.destroy();
    return handled;
}

// Splits the content of a frame into messages. Frames and messages need not line up: one frame can
// hold several messages, and a message begun in one frame is finished from messageRest when the
// next frame comes.
bool RcpEngine::messageLevel(qoIAsyncDirectOutput* output, int64_t context, int64_t instance,
                             RcpConnection* connection, const uint8_t* bytes, uint64_t length) {
    qostl::qoVector<uint8_t> joined;
    const uint8_t* data = bytes;
    uint64_t count = length;
    bool handled = joinRest(connection, &RcpConnection::messageRest, joined, data, count);
    uint64_t position = 0;
    while (handled && position < count) {
        qoRCPMessage* message = qoRCPMessage::newMessage();
        if (message == nullptr) {
            handled = false;
            break;
        }
        int32_t used = message->parse(data + position, count - position, registry_);
        if (used == RCP_PARSE_MORE) {
            message->release();
            handled = keepRest(connection, &RcpConnection::messageRest, data + position,
                               count - position);
            break;
        }
        if (used <= 0 || uint64_t(used) > count - position) {
            message->release();
            handled = false;
            break;
        }
        // The message is given away here and may already be released on return, so the position is
        // moved on by the length saved in used.
        handled = handleMessage(output, context, instance, message);
        position += uint64_t(used);
    }
    joined.destroy();
    return handled;
}

bool RcpEngine::isIncoming(uint32_t id) const {
    uint32_t bits = incomingBits_.load(std::memory_order_acquire);
    uint32_t count = incomingCount_.load(std::memory_order_relaxed);
    // The bits serve as the first id of a range. With bits 0x1000 and a count of 3, the ids 0x1000
    // to 0x1002 are incoming. Testing id >= bits first keeps the subtraction from wrapping, and
    // subtracting avoids a sum that could overflow. Bits of 0 mean that no id is incoming.
    return bits != 0 && id >= bits && id - bits < count;
}

// Handles one parsed message and disposes of it. False when its connection
// must be closed.
bool RcpEngine::handleMessage(qoIAsyncDirectOutput* output, int64_t context, int64_t instance,
                              qoRCPMessage* message) {
    uint32_t id = message->methodId();
    if (message->isReply() || id == RCP_METHOD_ACK) {
        // A reply or acknowledgement that no call waits for is dropped.
        if (!completeWaiters(instance, message->callId(), false, message, 0)) {
            message->release();
        }
        return true;
    }
    if (released()) {
        message->release();
        return true;
    }
    if (id == RCP_METHOD_CONNECT && !waiting_) {
        acceptConnect(output, context, message);
        message->release();
        return true;
    }
    if (!isIncoming(id)) {
        message->release();
        // A call outside the incoming range costs the peer its connection, because onData closes
        // it on this false.
        return false;
    }
    if (waiting_) {
        return queueCall(output, context, message);
    }
    // Both values are read before the dispatch because the message is released before the
    // acknowledgement is sent.
    uint64_t callId = message->callId();
    bool expectsReply = message->replyExpected();
    // Runs on the transport's reporting thread, so the rest of this arrival is handled only after
    // the callback returns.
    callback_->dispatchCall(id, message, context);
    message->release();
    if (!expectsReply) {
        // Lets a peer that waits on a call without a reply finish it with OK. A call that expects
        // a reply gets none from here; its answer goes out through sendReply.
        sendAcknowledgement(output, context, callId, id);
    }
    return true;
}

void RcpEngine::acceptConnect(qoIAsyncDirectOutput* output, int64_t context,
                              qoRCPMessage* request) {
    counterLock_.acquire();
    // Incremented before use, so the first peer gets number 1. The peer takes it as its end id,
    // which keeps the call ids of different peers apart.
    uint32_t number = ++endCounter_;
    counterLock_.release();
    qoRCPMessage* reply = request->createReply();
    if (reply == nullptr) {
        return;
    }
    // The number is the reply's first item, which is where connect on the other end looks for it.
    // If it cannot be prepared, nothing is sent and the peer's connect runs into its timeout.
    if (reply->putInt(int32_t(number)) && prepare(reply, RCP_METHOD_CONNECT)) {
        sendMessage(outputFor(output), context, reply);
    }
    reply->release();
}

void RcpEngine::sendAcknowledgement(qoIAsyncDirectOutput* output, int64_t context, uint64_t callId,
                                    uint32_t methodId) {
    qoRCPMessage* ack = qoRCPMessage::newMessage();
    if (ack == nullptr) {
        return;
    }
    // Carries the id of the call being acknowledged, so that the peer's waiter is found by it.
    // Since it is set already, prepare does not replace it.
    ack->setCallId(callId);
    ack->setMethodId(RCP_METHOD_ACK);
    if (ack->putInt(int32_t(methodId)) && prepare(ack, RCP_METHOD_ACK)) {
        sendMessage(outputFor(output), context, ack);
    }
    ack->release();
}

bool RcpEngine::queueCall(qoIAsyncDirectOutput* output, int64_t context, qoRCPMessage* message) {
    // The report's context ends with the report; the dispatcher runs later. The
    // reporting output may itself last only for the report (a script transport
    // hands over a wrapper made for the call), so the clone is made and given
    // back through the engine's own output.
    output = outputFor(output);
    // A context of 0 means that the clone failed. The call is then refused and its connection
    // closed.
    int64_t lasting = output->cloneContext(context);
    void* block = lasting != 0 ? qostl::qoAlloc(sizeof(QueuedCall)) : nullptr;
    if (block == nullptr) {
        if (lasting != 0) {
            output->releaseContext(lasting);
        }
        message->release();
        return false;
    }
    auto* entry = new (block) QueuedCall();
    message->setArrivalContext(lasting);
    entry->message = message;
    entry->context = lasting;
    entry->cloner = output;
    queue_.acquire();
    // Tested under the queue lock, so the entry either goes in before the release empties the
    // queue or is given back below. In the second case true is returned, since the connection
    // itself did nothing wrong.
    bool stopped = stop_;
    if (!stopped) {
        if (queueTail_ != nullptr) {
            queueTail_->next = entry;
        } else {
            queueHead_ = entry;
        }
        queueTail_ = entry;
        queue_.wakeOne();
    }
    queue_.release();
    if (stopped) {
        output->releaseContext(lasting);
        message->release();
        qostl::qoFree(entry);
    }
    return true;
}

// Takes the whole list in one step under the lock and disposes of the entries afterwards, because
// releaseContext is a call to the output and no lock may be held during it.
void RcpEngine::dropQueue() {
    queue_.acquire();
    QueuedCall* entry = queueHead_;
    queueHead_ = nullptr;
    queueTail_ = nullptr;
    queue_.release();
    while (entry != nullptr) {
        QueuedCall* next = entry->next;
        entry->cloner->releaseContext(entry->context);
        entry->message->release();
        qostl::qoFree(entry);
        entry = next;
    }
}

void RcpEngine::startDispatcher() {
    // The hold taken here belongs to the job and is given back in its finish. It keeps the engine
    // alive while the loop runs.
    if (dispatcherStarted_.load(std::memory_order_acquire) || dispatcher_.completion() == nullptr ||
        !retain()) {
        return;
    }
    bool expected = false;
    // When two connects get this far together, only one starts the job. The other gives back the
    // hold it took.
    if (!dispatcherStarted_.compare_exchange_strong(expected, true)) {
        unretain();
        return;
    }
    // The handle must be in the job before run, as the job signals through it when it finishes,
    // possibly before run returns.
    dispatcher_.shareHandle(job_.completion);
    dispatcher_.bind(&job_);
    dispatcher_.run();
}

// Runs queued calls one at a time, in the order they arrived, until the engine is stopped. The
// queue lock is free during each call, so new calls can be queued meanwhile.
void RcpEngine::dispatchLoop() {
    dispatchingEngine = this;
    for (;;) {
        queue_.acquire();
        while (!stop_ && queueHead_ == nullptr) {
            queue_.wait();
        }
        // The stop flag is tested before the queue is, so calls still waiting at the release are
        // not run; dropQueue disposes of them.
        if (stop_) {
            queue_.release();
            break;
        }
        QueuedCall* entry = queueHead_;
        queueHead_ = entry->next;
        if (queueHead_ == nullptr) {
            // The tail must be cleared with the last entry, or the next queueCall would append to
            // an entry that has been freed.
            queueTail_ = nullptr;
        }
        queue_.release();
        qoRCPMessage* message = entry->message;
        callback_->dispatchCall(message->methodId(), message, entry->context);
        // The context lives until the dispatched call returns, and goes back to the output that
        // cloned it.
        entry->cloner->releaseContext(entry->context);
        message->release();
        qostl::qoFree(entry);
    }
    dispatchingEngine = nullptr;
}

}  // namespace

// Returns the engine with its first hold already counted, which the caller owns and ends by
// release. A null callback is refused here because the engine calls it without testing it.
qoiRCPPipe* createRcpPipe(qoiRCPCallback* callback, bool waiting) {
    if (callback == nullptr || !qostl::qoGlobalPool::ensure()) {
        return nullptr;
    }
    void* block = qostl::qoAlloc(sizeof(RcpEngine));
    if (block == nullptr) {
        return nullptr;
    }
    return new (block) RcpEngine(callback, waiting);
}

// RcpInputGate ----------------------------------------------------------------------------------

void RcpInputGate::attach(qoiRCPPipe* engine) {
    if (engine != nullptr) {
        engine->setInputFace(this);
    }
    lock_.acquire();
    engine_ = engine;
    lock_.release();
}

// Closes the gate and returns the engine so that the caller can release it. Clearing the pointer
// under the lock means that a report either has its own hold already or finds no engine.
qoiRCPPipe* RcpInputGate::detach() {
    lock_.acquire();
    qoiRCPPipe* engine = engine_;
    engine_ = nullptr;
    lock_.release();
    if (engine != nullptr) {
        engine->setInputFace(nullptr);
    }
    return engine;
}

qoiRCPPipe* RcpInputGate::hold() {
    // The retain happens under the gate's lock, so detach cannot return, and its caller cannot go
    // on to release the engine, between reading the pointer and taking the hold.
    qostl::qoSpinHold guard(lock_);
    if (engine_ == nullptr || !engine_->retain()) {
        return nullptr;
    }
    return engine_;
}

namespace {

// Unretains the gate's engine when the report is done.
struct GateHold {
    // May be null, which means that the gate is empty or its engine released; nothing is given
    // back then.
    qoiRCPPipe* engine;
    ~GateHold() {
        if (engine != nullptr) {
            engine->unretain();
        }
    }
};

}  // namespace

void RcpInputGate::notify(qostl::qoIAsyncDirectOutput* output, int32_t type, int64_t tag,
                          bool success, int64_t context, int32_t bytes) {
    GateHold held{hold()};
    if (held.engine != nullptr) {
        // The report goes to the engine's own input. The engine's face is this gate, so forwarding
        // to that would loop back here.
        held.engine->getInput()->notify(output, type, tag, success, context, bytes);
    }
}

bool RcpInputGate::newInstance(qostl::qoIAsyncDirectOutput* output, int32_t type, int64_t tag,
                               int64_t context) {
    GateHold held{hold()};
    return held.engine != nullptr &&
           held.engine->getInput()->newInstance(output, type, tag, context);
}

bool RcpInputGate::dataArrives(qostl::qoIAsyncDirectOutput* output, int64_t context, uint8_t* bytes,
                               int32_t length) {
    GateHold held{hold()};
    // Without an engine the arrival is answered with false, the same answer a released engine
    // gives.
    return held.engine != nullptr &&
           held.engine->getInput()->dataArrives(output, context, bytes, length);
}

bool RcpInputGate::deleteInstance(qostl::qoIAsyncDirectOutput* output, int64_t context) {
    GateHold held{hold()};
    return held.engine != nullptr && held.engine->getInput()->deleteInstance(output, context);
}

bool RcpInputGate::inactiveTimeoutVerify(qostl::qoIAsyncDirectOutput* output, int64_t context) {
    GateHold held{hold()};
    return held.engine != nullptr &&
           held.engine->getInput()->inactiveTimeoutVerify(output, context);
}

}  // namespace net
