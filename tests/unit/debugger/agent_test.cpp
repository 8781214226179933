/*
 * Checks the debugger agent's frame format and its connection handling without a socket. The first
 * tests compare scanFrame and appendFrame with frames built by hand. The others start the agent on
 * a MemorySource: each link a test offers reaches the agent as a MemoryTransport, while a Peer
 * plays the debugger at the other end. Both sides share the link's two byte queues, each with a
 * lock and a condition variable. A Peer has to complete the handshake before it sends frames, and
 * a machine is shut down by releaseRoots, teardown and stopServices, in that order.
 */
#include "debugger/agent.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "debugger/frames.h"
#include "debugger/transport.h"
#include "exec/threads.h"
#include "vm/context.h"
#include "vm/virtualmachine.h"

namespace {

using Bytes = std::vector<uint8_t>;

// The head has 12 bytes, all numbers little-endian: the marker FF FE, the code in 2, the tag in 4
// and the payload length in 4. frameBytes(15, 7, "") gives FF FE 0F 00 07 00 00 00 00 00 00 00. It
// is written out separately from appendFrame so that the two can be checked against each other.
Bytes frameBytes(uint16_t code, uint32_t tag, const std::string& payload) {
    Bytes out = {0xFF, 0xFE, static_cast<uint8_t>(code), static_cast<uint8_t>(code >> 8)};
    for (int i = 0; i < 4; ++i) {
        out.push_back(static_cast<uint8_t>(tag >> (8 * i)));
    }
    auto n = static_cast<uint32_t>(payload.size());
    for (int i = 0; i < 4; ++i) {
        out.push_back(static_cast<uint8_t>(n >> (8 * i)));
    }
    out.insert(out.end(), payload.begin(), payload.end());
    return out;
}

// Works on its own copy; the input must not be empty, since pop_back needs an element.
Bytes withoutLast(Bytes bytes) {
    bytes.pop_back();
    return bytes;
}

Bytes headOnly(uint32_t length) {
    Bytes out = frameBytes(15, 0, "");
    // The length field starts at byte 8. No payload follows, so whatever the scan answers, it has
    // decided from the head alone. The copy uses the host's byte order and so expects a
    // little-endian machine.
    std::memcpy(out.data() + 8, &length, 4);
    return out;
}

TEST(DebugFrames, ScanTellsFramesFromPartsAndFromBytesThatCanNeverBeOne) {
    struct Case {
        const char* name;
        Bytes bytes;
        debugger::FrameScan scan;
        // The size of the whole frame, head included: 12 without payload, 14 with "{}". It is
        // compared only when the scan says FRAME.
        uint64_t frameBytes;
    } cases[] = {
        {"empty", {}, debugger::FrameScan::NEED_MORE, 0},
        {"marker's first byte", {0xFF}, debugger::FrameScan::NEED_MORE, 0},
        {"wrong first byte", {0x00}, debugger::FrameScan::BAD, 0},
        {"wrong second byte", {0xFF, 0x00}, debugger::FrameScan::BAD, 0},
        {"greeting text", {'T', 'M', 'V'}, debugger::FrameScan::BAD, 0},
        {"head cut", {0xFF, 0xFE, 15, 0, 0}, debugger::FrameScan::NEED_MORE, 0},
        {"length 0", frameBytes(15, 7, ""), debugger::FrameScan::FRAME, 12},
        {"whole payload", frameBytes(6, 0xFFFFFFFF, "{}"), debugger::FrameScan::FRAME, 14},
        {"payload cut", withoutLast(frameBytes(6, 0, "{\"a\":1}")), debugger::FrameScan::NEED_MORE,
         0},
        {"largest length", headOnly(debugger::FRAME_MAX_PAYLOAD), debugger::FrameScan::NEED_MORE,
         0},
        {"one past the cap", headOnly(debugger::FRAME_MAX_PAYLOAD + 1), debugger::FrameScan::BAD,
         0},
        {"length 2^31", headOnly(0x80000000u), debugger::FrameScan::BAD, 0},
        {"length 2^32-1", headOnly(0xFFFFFFFFu), debugger::FrameScan::BAD, 0},
    };
    // A length at the cap still waits for its payload, while one byte more is refused straight
    // from the head, before anything that large would be gathered. The lengths from 2^31 up would
    // turn negative in a signed 32-bit integer and slip under a signed comparison.
    for (const Case& c : cases) {
        debugger::DebugFrameView frame;
        uint64_t size = 0;
        EXPECT_EQ(debugger::scanFrame(c.bytes.data(), c.bytes.size(), frame, size), c.scan)
            << c.name;
        if (c.scan == debugger::FrameScan::FRAME) {
            EXPECT_EQ(size, c.frameBytes) << c.name;
        }
    }
    // The two bytes of the code differ, so a swapped order would show as 0x3412.
    Bytes frame = frameBytes(0x1234, 0xFFFFFFFEu, "{}");
    debugger::DebugFrameView view;
    uint64_t size = 0;
    ASSERT_EQ(debugger::scanFrame(frame.data(), frame.size(), view, size),
              debugger::FrameScan::FRAME);
    EXPECT_EQ(view.code, 0x1234);
    EXPECT_EQ(view.tag, 0xFFFFFFFEu);
    EXPECT_EQ(view.length, 2u);
}

TEST(DebugFrames, AppendWritesTheHeadLittleEndian) {
    qostl::qoVector<uint8_t> out;
    // 15 is the length of the JSON text without its terminating NUL.
    ASSERT_TRUE(debugger::appendFrame(out, 26, 0xFFFFFFFFu, "{\"message\":\"x\"}", 15));
    Bytes written(out.data, out.data + out.size);
    EXPECT_EQ(written, frameBytes(26, 0xFFFFFFFFu, "{\"message\":\"x\"}"));
    out.destroy();
}

// One direction of an in-memory stream.
struct ByteQueue {
    // Guards both bytes and closed; changed is notified after either has been altered.
    std::mutex lock;
    std::condition_variable changed;
    std::deque<uint8_t> bytes;
    // Closing does not discard what is queued: a reader still gets the remaining bytes before it
    // sees the end.
    bool closed = false;
};

// Both ends of an in-memory connection: the agent's transport reads what the
// test writes and the other way round.
struct MemoryLink {
    ByteQueue toAgent;
    ByteQueue toDebugger;
    std::vector<size_t> writeSizes;
};

class MemoryTransport final : public debugger::DebugTransport {
public:
    explicit MemoryTransport(std::shared_ptr<MemoryLink> link) : link_(std::move(link)) {}
    int64_t read(uint8_t* buffer, uint64_t n) override {
        ByteQueue& q = link_->toAgent;
        std::unique_lock<std::mutex> hold(q.lock);
        // Blocks until there is at least one byte, then hands over what is there, up to n. Frames
        // may therefore arrive in pieces or joined together, as on a real stream.
        q.changed.wait(hold, [&] { return !q.bytes.empty() || q.closed; });
        // After the wait an empty queue can only mean a closed one, and 0 tells the agent that the
        // stream has ended.
        if (q.bytes.empty()) {
            return 0;
        }
        uint64_t count = 0;
        while (count < n && !q.bytes.empty()) {
            buffer[count++] = q.bytes.front();
            q.bytes.pop_front();
        }
        return static_cast<int64_t>(count);
    }
    int64_t write(const uint8_t* bytes, uint64_t n) override {
        ByteQueue& q = link_->toDebugger;
        std::lock_guard<std::mutex> hold(q.lock);
        // A write fails only after closing; otherwise all n bytes are taken at once, since the
        // queue has no size limit.
        if (q.closed) {
            return -1;
        }
        q.bytes.insert(q.bytes.end(), bytes, bytes + n);
        q.changed.notify_all();
        return static_cast<int64_t>(n);
    }
    // Waking ends the connection just as closing does, because a read blocked in its wait returns
    // only when bytes come or the queue is closed.
    void wake() override { shut(); }
    void close() override { shut(); }

private:
    void shut() {
        // Both directions are closed, so the agent's reader and a waiting Peer both wake up. The
        // locks are taken one after the other and not held together, which leaves no lock order to
        // respect.
        for (ByteQueue* q : {&link_->toAgent, &link_->toDebugger}) {
            std::lock_guard<std::mutex> hold(q->lock);
            q->closed = true;
            q->changed.notify_all();
        }
    }
    std::shared_ptr<MemoryLink> link_;
};

// Hands out the links the test offers, one per connection.
class MemorySource final : public debugger::ConnectionSource {
public:
    // May be called before or after the agent starts to wait, since the link stays queued until
    // next() takes it. Link and transport share ownership, so the Peer can still read the queues
    // after the agent has deleted its transport.
    std::shared_ptr<MemoryLink> offer() {
        auto link = std::make_shared<MemoryLink>();
        std::lock_guard<std::mutex> hold(lock_);
        offered_.push_back(link);
        changed_.notify_all();
        return link;
    }
    debugger::DebugTransport* next(debugger::SourceResult& result) override {
        std::unique_lock<std::mutex> hold(lock_);
        changed_.wait(hold, [&] { return !offered_.empty() || woken_; });
        // A link that was offered is still served after a wake; ENDED comes only when none is
        // left.
        if (offered_.empty()) {
            result = debugger::SourceResult::ENDED;
            return nullptr;
        }
        result = debugger::SourceResult::CONNECTED;
        auto link = offered_.front();
        offered_.pop_front();
        // Ownership of the new transport passes to the caller.
        return new MemoryTransport(link);
    }
    void wake() override {
        std::lock_guard<std::mutex> hold(lock_);
        // Stays set, so a later call to next() does not block either.
        woken_ = true;
        changed_.notify_all();
    }
    const char* name() const override { return "memory"; }

private:
    std::mutex lock_;
    std::condition_variable changed_;
    std::deque<std::shared_ptr<MemoryLink>> offered_;
    bool woken_ = false;
};

// The debugger's side of a link.
class Peer {
public:
    explicit Peer(std::shared_ptr<MemoryLink> link) : link_(std::move(link)) {}

    void send(const Bytes& bytes) {
        // Adds the bytes in one hold of the lock, so a read sees either none of them or can take
        // them all. It does not look at closed: bytes sent to an ended connection just stay in the
        // queue.
        ByteQueue& q = link_->toAgent;
        std::lock_guard<std::mutex> hold(q.lock);
        q.bytes.insert(q.bytes.end(), bytes.begin(), bytes.end());
        q.changed.notify_all();
    }
    void send(const std::string& text) { send(Bytes(text.begin(), text.end())); }
    // Exactly n bytes, or fewer when the agent closed or 10 s went by.
    Bytes receive(size_t n) {
        ByteQueue& q = link_->toDebugger;
        std::unique_lock<std::mutex> hold(q.lock);
        q.changed.wait_for(hold, std::chrono::seconds(10),
                           [&] { return q.bytes.size() >= n || q.closed; });
        // Covers the close and the timeout, where fewer than n bytes may be queued; the caller has
        // to check the size.
        size_t count = std::min(n, q.bytes.size());
        Bytes out(q.bytes.begin(), q.bytes.begin() + static_cast<std::ptrdiff_t>(count));
        q.bytes.erase(q.bytes.begin(), q.bytes.begin() + static_cast<std::ptrdiff_t>(count));
        return out;
    }
    // The next frame's code and payload; code -1 when none came.
    std::pair<int32_t, std::string> frame() {
        Bytes head = receive(12);
        if (head.size() < 12) {
            return {-1, ""};
        }
        uint32_t n;
        // The payload length stands at byte 8 of the head. The code is put together from bytes 2
        // and 3, so 0F 00 gives 15; the tag is not returned.
        std::memcpy(&n, head.data() + 8, 4);
        Bytes payload = receive(n);
        return {head[2] | (head[3] << 8), std::string(payload.begin(), payload.end())};
    }
    // True as soon as the link is closed, false when 10 s pass without that. Bytes still in the
    // queue do not matter and can be read afterwards.
    bool closedByAgent() {
        ByteQueue& q = link_->toDebugger;
        std::unique_lock<std::mutex> hold(q.lock);
        return q.changed.wait_for(hold, std::chrono::seconds(10), [&] { return q.closed; });
    }
    // Greets and reads the answer and the first thread report.
    void handshake() {
        send(std::string(debugger::HANDSHAKE_GREETING));
        // 22 is the length of the answer text and has to change with it: a smaller number fails
        // the comparison, a larger one would take bytes from the report that follows.
        Bytes answer = receive(22);
        ASSERT_EQ(std::string(answer.begin(), answer.end()), debugger::HANDSHAKE_ANSWER);
        // The report is read here so that the first frame() call of a test gets the answer to its
        // own request.
        auto report = frame();
        ASSERT_EQ(report.first, 1);
        EXPECT_NE(report.second.find("\"action\":0"), std::string::npos) << report.second;
    }

private:
    std::shared_ptr<MemoryLink> link_;
};

class AgentConnection : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(machine.init());
        ASSERT_TRUE(debugger::installDebuggerAgent(machine));
        agent = static_cast<debugger::DebuggeeAgent*>(machine.debuggerAgent());
        agent->setMachine(&machine);
        // The test does not delete the source; it is handed to the agent together with the task,
        // and the pointer here serves only to offer links.
        source = new MemorySource();
        ASSERT_TRUE(agent->startConnectionTask(source, false));
    }
    void TearDown() override {
        machine.releaseRoots();
        machine.teardown();
        // This ends the agent's tasks, which may still be waiting in next() or in a read when the
        // test body returns.
        machine.stopServices();
    }

    vm::VirtualMachine machine;
    debugger::DebuggeeAgent* agent = nullptr;
    MemorySource* source = nullptr;
};

// The full answer to code 15 while no script thread is registered. The tests use that request as a
// probe: frames are answered in order, so its answer shows that what was sent before has been
// dealt with.
const std::string THREAD_COUNT = "{\"error\":0,\"count\":0}";

TEST_F(AgentConnection, FramesSplitJoinedEmptyOrBadAreEachHandledOnce) {
    Peer peer(source->offer());
    peer.handshake();
    EXPECT_TRUE(agent->isConnected());

    // Split over three writes: dispatched once the last byte came.
    Bytes split = frameBytes(15, 0, "{}");
    peer.send(Bytes(split.begin(), split.begin() + 3));
    peer.send(Bytes(split.begin() + 3, split.begin() + 13));
    peer.send(Bytes(split.begin() + 13, split.end()));
    EXPECT_EQ(peer.frame(), std::make_pair(15, THREAD_COUNT));

    // Unknown codes, bad JSON and a frame without payload in one write: the
    // first two are passed over, the last answered.
    Bytes joined = frameBytes(999, 0, "{}");
    Bytes bad = frameBytes(15, 0, "{not json");
    Bytes empty = frameBytes(15, 0, "");
    joined.insert(joined.end(), bad.begin(), bad.end());
    joined.insert(joined.end(), empty.begin(), empty.end());
    joined.insert(joined.end(), split.begin(), split.end());
    peer.send(joined);
    EXPECT_EQ(peer.frame(), std::make_pair(15, THREAD_COUNT));
    // An extra answer to one of the two frames passed over would turn up in the next frame() call,
    // which expects code 2.
    EXPECT_EQ(peer.frame(), std::make_pair(15, THREAD_COUNT));

    // A breakpoint request without "file" gets no answer at all; resume of a
    // thread that does not run answers -1 with its tag.
    peer.send(frameBytes(6, 0, "{\"line\":3}"));
    peer.send(frameBytes(2, 4242, ""));
    // The breakpoint request went out first, so getting the answer to code 2 here proves that it
    // was met with silence.
    EXPECT_EQ(peer.frame(), std::make_pair(2, std::string("{\"error\":-1}")));
    peer.send(frameBytes(4, 4242, ""));
    EXPECT_EQ(peer.frame(), std::make_pair(4, std::string("{\"error\":-1}")));
}

TEST_F(AgentConnection, BadFrontBytesEndTheConnectionAndTheNextIsServed) {
    struct Case {
        const char* name;
        Bytes bytes;
    } cases[] = {
        {"garbage", Bytes{'h', 'e', 'l', 'l', 'o'}},
        {"length over the cap", headOnly(debugger::FRAME_MAX_PAYLOAD + 1)},
        {"length 2^31", headOnly(0x80000000u)},
    };
    // The bad bytes come after a complete handshake, so it is the frame scan that ends the
    // connection and not the greeting check. Each round needs a new link, which also shows that
    // the agent goes back to its source.
    for (const Case& c : cases) {
        Peer peer(source->offer());
        peer.handshake();
        peer.send(c.bytes);
        EXPECT_TRUE(peer.closedByAgent()) << c.name;
    }
    Peer last(source->offer());
    last.handshake();
    last.send(frameBytes(15, 0, ""));
    EXPECT_EQ(last.frame(), std::make_pair(15, THREAD_COUNT));
}

TEST_F(AgentConnection, GreetingThatIsNotAloneIsRefused) {
    struct Case {
        const char* name;
        // Sent in one piece, so the agent cannot read the greeting before the bytes behind it have
        // arrived. The cut greeting must be refused as it stands, without waiting for the rest.
        std::string first;
    } cases[] = {
        {"greeting and a frame", std::string(debugger::HANDSHAKE_GREETING) + "\xFF\xFE"},
        {"greeting cut", std::string(debugger::HANDSHAKE_GREETING).substr(0, 10)},
        {"another text", "GET / HTTP/1.0\r\n\r\n"},
    };
    for (const Case& c : cases) {
        Peer peer(source->offer());
        peer.send(c.first);
        EXPECT_TRUE(peer.closedByAgent()) << c.name;
        // The link is already closed and a later write would fail, so an empty queue now means
        // that no answer was ever sent.
        EXPECT_TRUE(peer.receive(1).empty()) << c.name << ": nothing answered";
    }
    Peer peer(source->offer());
    peer.handshake();
}

TEST_F(AgentConnection, EventsWithoutADebuggerAreDroppedAndANewOneReadsItsAnswerFirst) {
    agent->sendDebugMessage("nobody hears this");
    {
        Peer first(source->offer());
        first.handshake();
        agent->sendDebugMessage("first");
        auto message = first.frame();
        EXPECT_EQ(message, std::make_pair(26, std::string("{\"message\":\"first\"}")));
        // No frame can start with 0x00, so this one byte is enough to make the agent hang up.
        first.send(Bytes{0x00});
        EXPECT_TRUE(first.closedByAgent());
    }
    agent->sendDebugMessage("between");
    Peer second(source->offer());
    // The handshake expects the answer as the very first bytes, so an event kept from the time
    // without a debugger would break it. The exact frame read after it shows that none came late
    // either.
    second.handshake();
    second.send(frameBytes(15, 0, ""));
    EXPECT_EQ(second.frame(), std::make_pair(15, THREAD_COUNT));
}

// A pause that reaches a thread after its last instruction check and before
// it blocks on a script lock is reported once the thread is blocked, with its
// stack, as a pause of an already blocked thread is; without that report the
// debugger hears nothing until the wait ends.
TEST_F(AgentConnection, PauseJustBeforeAWaitIsReportedWhenTheThreadBlocks) {
    vm::Context* ctx = machine.newContext();
    ASSERT_NE(ctx, nullptr);
    // The debugger names a thread by this number in the tag of a frame; registering the context
    // lets the agent find it.
    ctx->threadId = 4711;
    ASSERT_TRUE(exec::registerRunningThread(ctx));
    Peer peer(source->offer());
    peer.handshake();

    // Running, not blocked: the pause only asks the thread to stop.
    peer.send(frameBytes(1, 4711, ""));
    peer.send(frameBytes(15, 0, ""));
    // The pause was sent first, so a report would have come before this answer. Only the code is
    // compared because a thread is registered here and the count need not be 0.
    EXPECT_EQ(peer.frame().first, 15) << "no report before the thread blocks";

    // The thread gives up its execution lock for the wait, as a blocked one does.
    std::atomic_ref<uint8_t>(ctx->executionHeld).store(0, std::memory_order_relaxed);
    // The held flag was cleared while the lock was still owned, and it is set again below only
    // after the lock is back. It thus never claims a lock that the thread does not have.
    ctx->executionLock.release();
    // This call, not the pause request, is what brings the report.
    ctx->setBlocked(true);
    auto report = peer.frame();
    EXPECT_EQ(report.first, 1);
    EXPECT_NE(report.second.find("\"action\":0"), std::string::npos) << report.second;
    EXPECT_NE(report.second.find("\"id\":4711"), std::string::npos) << report.second;
    EXPECT_NE(report.second.find("\"stack\""), std::string::npos) << report.second;

    // Blocking again once let go reports nothing.
    peer.send(frameBytes(2, 4711, ""));
    // Error 0, unlike the -1 for a thread that does not run: the agent found the paused thread and
    // let it go. With no pause pending, the next block has nothing to report.
    EXPECT_EQ(peer.frame(), std::make_pair(2, std::string("{\"error\":0}")));
    ctx->setBlocked(false);
    ctx->setBlocked(true);
    peer.send(frameBytes(15, 0, ""));
    EXPECT_EQ(peer.frame().first, 15) << "no second report";

    ctx->setBlocked(false);
    ctx->executionLock.acquire();
    std::atomic_ref<uint8_t>(ctx->executionHeld).store(1, std::memory_order_relaxed);
    // The context has to leave the list of running threads before its reference is given up, or
    // the agent could still find it there.
    exec::unregisterRunningThread(ctx);
    vm::releaseRef(ctx);
}

TEST(DebuggerAgentStop, StopEndsTasksThatWaitForAConnection) {
    vm::VirtualMachine machine;
    ASSERT_TRUE(machine.init());
    ASSERT_TRUE(debugger::installDebuggerAgent(machine));
    auto* agent = static_cast<debugger::DebuggeeAgent*>(machine.debuggerAgent());
    auto* source = new MemorySource();
    ASSERT_TRUE(agent->startConnectionTask(source, false));
    Peer peer(source->offer());
    // A completed handshake makes sure that the agent is serving a connection when the stop comes,
    // and not merely waiting for one.
    peer.handshake();
    machine.releaseRoots();
    machine.teardown();
    // The stop wakes the reader blocked in its read and returns once every task
    // has ended; the connection is closed.
    machine.stopServices();
    EXPECT_TRUE(peer.closedByAgent());
    // The agent can still be asked after the services have stopped, so the stop ends its tasks
    // without destroying it while the machine exists.
    EXPECT_FALSE(agent->isConnected());
    EXPECT_TRUE(agent->orphaned());
}

TEST(DebuggerAgentStop, BreakpointsBeforeTheMapsAreBuiltAnswerMinusOne) {
    vm::VirtualMachine machine;
    ASSERT_TRUE(machine.init());
    ASSERT_TRUE(debugger::installDebuggerAgent(machine));
    auto* agent = static_cast<debugger::DebuggeeAgent*>(machine.debuggerAgent());
    // No connection task is started here. Until the maps exist, a breakpoint has nowhere to be set
    // and the request must answer -1 instead of touching them.
    EXPECT_FALSE(agent->mapsReady());
    EXPECT_EQ(agent->setBreakpointWord("a.src", 1, true), -1);
    machine.releaseRoots();
    machine.teardown();
    machine.stopServices();
}

}  // namespace
