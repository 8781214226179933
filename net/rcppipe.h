#pragma once
// The remote-call engine: one per remote-call end. It sends messages through a
// transport's qoIAsyncDirectOutput and is fed by the transport through its own
// qoIAsyncDirectInput face; it numbers calls, matches replies and
// acknowledgements to the callers waiting for them, answers connect requests,
// reassembles bytes per connection and hands incoming calls to its owner's
// qoiRCPCallback.
//
// A passive engine (a server end) posts its calls without waiting and runs
// incoming calls on the transport's thread; a waiting engine (a client end)
// waits for replies and queues incoming calls for a dispatcher job on the
// global thread pool. Both reassemble messages split over several arrivals.
//
// The engine does not authenticate its peer: any connection that sends
// well-formed messages with this end's method ids is served.

#include <atomic>
#include <cstdint>

#include "foundation/asyncio.h"
#include "foundation/locks.h"
#include "foundation/qovector.h"
#include "net/rcpmessage.h"

namespace net {

// Modes of call.
constexpr int32_t RCP_WAIT = 1;          // wait for the reply without a time limit
constexpr int32_t RCP_SEND_ONLY = 2;     // send and return
constexpr int32_t RCP_WAIT_TIMEOUT = 3;  // wait at most the message's time-out

// Implemented by the engine's owner.
class qoiRCPCallback {
public:
    // Runs an incoming call; the owner sends the reply itself.
    virtual int32_t dispatchCall(uint32_t methodId, qoRCPMessage* message, int64_t context) = 0;
    // A connection was made; false refuses (closes) it.
    virtual bool onNewInstance(int64_t context, int32_t type, int64_t id) = 0;
    virtual void onDeleteInstance(int64_t context) = 0;
    // Offer outgoing or received bytes for transformation: -1 passes them
    // unchanged, anything else uses what was put into out instead.
    virtual int32_t transformOutgoing(const uint8_t* bytes, int32_t length,
                                      qostl::qoVector<uint8_t>& out) = 0;
    virtual int32_t transformIncoming(const uint8_t* bytes, int32_t length,
                                      qostl::qoVector<uint8_t>& out) = 0;
    // A connection attempt failed.
    virtual void onAccessFailed(int64_t context) = 0;
    // The length of the next frame in the bytes, or RCP_PARSE_MORE.
    virtual int32_t frameLength(const uint8_t* bytes, int32_t available) = 0;
    // A call in mode RCP_WAIT_TIMEOUT timed out.
    virtual void onTimeout(int64_t context) = 0;
    // The engine has been destroyed: it makes no further call to this
    // callback. Called once, on whichever thread dropped the last hold; an
    // owner that must outlive every callback may free itself here.
    virtual void onEngineDestroyed() {}

protected:
    ~qoiRCPCallback() = default;
};

// The owner's view of an engine.
class qoiRCPPipe {
public:
    // -1 until connected.
    virtual int32_t getEndId() = 0;
    virtual qostl::qoIAsyncDirectOutput* getOutput() = 0;
    // False when the id is present already. Registration decides which ids a
    // message may carry at all; setIncoming decides which of them are run.
    virtual bool registerMethod(uint32_t id, bool replyExpected) = 0;
    // Which incoming calls are run: exactly the ids directionBits | i with i
    // below serverCount (at most 256), i.e. this end's server functions. A
    // server end passes (RCP_TO_SERVER, its server-function count), a client
    // end (RCP_TO_CLIENT, its server-function count). Until it is called no
    // incoming call is run. An incoming call of any other id (this end's own
    // outgoing ids, RCP_METHOD_RESERVED, a connect request reaching a waiting
    // engine) closes its connection as an unregistered id does.
    virtual void setIncoming(uint32_t directionBits, uint32_t serverCount) = 0;
    // The face the transport feeds; valid until release. A transport that can
    // outlive the engine is given an RcpInputGate instead. The face's own
    // release does nothing: only the owner's release ends the engine.
    virtual qostl::qoIAsyncDirectInput* getInput() = 0;
    // The input handed to the output with every send and close; null means the
    // engine's own face. RcpInputGate sets itself on attach and clears itself
    // on detach.
    virtual void setInputFace(qostl::qoIAsyncDirectInput* face) = 0;
    // 0 or an error code.
    virtual int32_t connect(qostl::qoIAsyncDirectOutput* output, int64_t context,
                            int32_t timeoutMs) = 0;
    // Sends without waiting; error (may be null) receives 0, RCP_ERROR_INVALID
    // (unregistered id, header not written, oversized) or RCP_ERROR_FAILED.
    virtual bool post(uint32_t methodId, qoRCPMessage* message, int64_t context,
                      int32_t* error) = 0;
    // A reply or one of the result messages (OK, FAILED, INVALID); release it
    // either way. The result messages are shared by all engines and outlive
    // them. The message itself stays the caller's unless its
    // release-after-send flag is set.
    virtual qoRCPMessage* call(uint32_t methodId, qoRCPMessage* message, int64_t context,
                               int32_t mode) = 0;
    // A reply that cannot be sent (oversized, refused, or dataDeparture false)
    // closes its connection, so the waiting peer fails instead of waiting for
    // ever; false then. A message without the reply flag or its ids is not
    // sent and closes nothing.
    virtual bool sendReply(qoRCPMessage* reply, int64_t context) = 0;
    // The owner is done: waiting callers wake with FAILED, queued incoming
    // calls are dropped, the dispatcher stops (release waits for it to end,
    // except when called from a dispatched call on the dispatcher's own
    // thread), and the engine is destroyed once no hold is left. Reports that
    // come after release start no callback, but a callback already under way
    // on a transport thread may still run when release returns: the callback
    // stays valid until onEngineDestroyed.
    virtual void release() = 0;
    virtual void setOption(uint8_t option) = 0;
    virtual uint8_t getOption() = 0;
    // The last round trip in ms; minimum and maximum through the out
    // arguments, either of which may be null.
    virtual uint32_t getRoundTrip(uint32_t* minimum, uint32_t* maximum) = 0;
    // The peer's clock now, in ms: its time stamp on the fastest reply so far
    // plus half that round trip, carried forward on the local clock; the local
    // wall clock until a reply has been timed.
    virtual int64_t getPeerTime() = 0;
    virtual void setReassembly(bool on) = 0;
    virtual bool getReassembly() = 0;
    virtual qoiRCPCallback* getCallback() = 0;
    // Both counters, each reset to 0.
    virtual void takeCounters(uint64_t* arrivals, uint64_t* sentBytes) = 0;

    // A counted hold that keeps the engine from being destroyed while a call
    // into it runs; false once it has been released.
    virtual bool retain() = 0;
    virtual void unretain() = 0;

protected:
    ~qoiRCPPipe() = default;
};

// A new engine; null when memory runs out. Creates the global thread pool when
// there is none yet.
qoiRCPPipe* createRcpPipe(qoiRCPCallback* callback, bool waiting);

// An input face that lives as long as its owner and forwards to an engine's
// input while one is attached, each report under a hold on the engine. Once
// detached, reports get false or nothing.
class RcpInputGate final : public qostl::qoIAsyncDirectInput {
public:
    RcpInputGate() = default;
    ~RcpInputGate() = default;

    void attach(qoiRCPPipe* engine);
    // Detaches and returns the engine (null when none was attached) without
    // waiting for reports under way; the owner then releases it.
    qoiRCPPipe* detach();

    void notify(qostl::qoIAsyncDirectOutput* output, int32_t type, int64_t tag, bool success,
                int64_t context, int32_t bytes) override;
    bool newInstance(qostl::qoIAsyncDirectOutput* output, int32_t type, int64_t tag,
                     int64_t context) override;
    bool dataArrives(qostl::qoIAsyncDirectOutput* output, int64_t context, uint8_t* bytes,
                     int32_t length) override;
    bool deleteInstance(qostl::qoIAsyncDirectOutput* output, int64_t context) override;
    bool inactiveTimeoutVerify(qostl::qoIAsyncDirectOutput* output, int64_t context) override;
    void release() override {}

private:
    // The attached engine with a hold taken, or null.
    qoiRCPPipe* hold();

    qostl::qoSpinLock lock_;
    qoiRCPPipe* engine_ = nullptr;
};

}  // namespace net
