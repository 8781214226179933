// The agent's connections: start-up modes, the connection and attach tasks, the
// handshake, the reader and frame parser, the output queue and its writer, the
// start gate and the stop.

#include "debugger/agent.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

#include "classlib/json_document.h"
#include "debugger/frames.h"
#include "debugger/sources.h"
#include "exec/debuginfo.h"
#include "exec/threads.h"
#include "foundation/clock.h"
#include "foundation/memory.h"
#include "foundation/printf.h"
#include "foundation/threadpool.h"
#include "vm/context.h"
#include "vm/globals.h"
#include "vm/services.h"
#include "vm/virtualmachine.h"

namespace debugger {

namespace {

// Runs a script debugger's side of the running program: it accepts debuggers, exchanges frames
// with them and can hold the program's start until one arrives. A connection task takes transports
// from a source one at a time, checks the greeting and then feeds received bytes to the frame
// parser, which dispatches commands. Replies go the other way through one shared queue that a
// writer task empties onto the current transport. Four locks divide the state: tasks and sources,
// start gate, transport with its drain count, and queue. The queue lock is taken last, also inside
// the start or drain lock, so no other lock may be acquired while holding it. A stop sets one
// flag, wakes every kind of waiter and returns once the task count is zero.
constexpr int32_t MODE_NONE = 0;
constexpr int32_t MODE_TCP = 2;
constexpr int32_t DEFAULT_NUMBER = 33276;
constexpr uint64_t READ_CHUNK = 1024;

enum TaskKind : int32_t { TASK_CONNECTIONS, TASK_WRITER, TASK_ATTACH };

// One task of the agent on the global pool.
class AgentTask final : public qostl::qoIThreadContext {
public:
    static AgentTask* create(DebuggeeAgent* agent, int32_t kind, ConnectionSource* source) {
        void* block = qostl::qoAlloc(sizeof(AgentTask));
        return block == nullptr ? nullptr : ::new (block) AgentTask(agent, kind, source);
    }
    // Each of the three agent methods ends in taskEnded(), which pairs with the count startTask
    // raised. A new kind of task must do the same, or stopTasks waits without end.
    void run() override {
        switch (kind_) {
            case TASK_CONNECTIONS:
                agent_->serveConnections(source_);
                break;
            case TASK_WRITER:
                agent_->debugWriterLoop();
                break;
            default:
                agent_->attachListener();
                break;
        }
    }
    // Both ways the pool lets go of a task free the object itself, so it may not be touched
    // afterwards.
    void release() override { destroy(); }
    void cancel() override { destroy(); }
    void destroy() {
        // The object was built with placement new in a qoAlloc block, so the destructor is called
        // by hand and the block goes back to qoFree; a plain delete would use the wrong allocator.
        this->~AgentTask();
        qostl::qoFree(this);
    }

private:
    AgentTask(DebuggeeAgent* agent, int32_t kind, ConnectionSource* source)
        : agent_(agent), kind_(kind), source_(source) {}
    ~AgentTask() = default;

    DebuggeeAgent* agent_;
    int32_t kind_;
    ConnectionSource* source_;
};

}  // namespace

DebuggeeAgent* DebuggeeAgent::create() {
    void* block = qostl::qoAlloc(sizeof(DebuggeeAgent));
    return block == nullptr ? nullptr : ::new (block) DebuggeeAgent();
}

void DebuggeeAgent::destroy() {
    // The machine stops the agent before it destroys it; a stop here covers a
    // machine that was never stopped.
    requestStop();
    // The tasks append to and swap this queue, so it may be freed only after the stop.
    queue_.destroy();
    watches_.destroy();
    lineMap_.destroy();
    attachName_.destroy();
    this->~DebuggeeAgent();
    qostl::qoFree(this);
}

void DebuggeeAgent::setProgram(vm::Context* mainContext, exec::DebugInfo* info) {
    mainContext_ = mainContext;
    debugInfo_ = info;
    // A null context leaves a null code base with length 0, so the two fields always describe the
    // same range.
    codeBase_ = mainContext == nullptr ? nullptr : mainContext->codeBase;
    codeLength_ = mainContext == nullptr ? 0 : mainContext->codeLength;
}

// --- Tasks ---------------------------------------------------------------------

bool DebuggeeAgent::startTask(int32_t kind, ConnectionSource* source) {
    taskLock_.acquire();
    // Checked under taskLock_, which stopTasks takes after setting the flag: a start either is
    // counted before the stop looks at tasksRunning_ or sees the flag and is refused. A refused
    // source is deleted here; the writer passes null, for which delete does nothing.
    if (stopping_.load(std::memory_order_acquire) != 0) {
        taskLock_.release();
        delete source;
        return false;
    }
    ++tasksRunning_;
    if (source != nullptr) {
        // Slot 1 holds the attach source and slot 0 the connection source, so that stopTasks can
        // wake a task blocked in next().
        sources_[kind == TASK_ATTACH ? 1 : 0] = source;
    }
    taskLock_.release();
    AgentTask* task = AgentTask::create(this, kind, source);
    // Reached with the task already counted, so a failure here has to undo the count through
    // taskEnded(). The task object is destroyed by hand because the pool did not take it.
    if (task == nullptr || !qostl::qoGlobalPool::ensure() ||
        qostl::qoGlobalPool::dispatch(task, true) == 0) {
        if (task != nullptr) {
            task->destroy();
        }
        if (kind == TASK_CONNECTIONS) {
            // Nobody serves this source: a start waiting for it must hear so.
            startLock_.acquire();
            connectionTaskEnded_ = 1;
            startLock_.wakeAll();
            startLock_.release();
            becomeOrphaned();
        }
        taskEnded();
        return false;
    }
    return true;
}

void DebuggeeAgent::taskEnded() {
    taskLock_.acquire();
    --tasksRunning_;
    // Wakes stopTasks, which may return as soon as the count is zero, after which the agent can be
    // destroyed. A task therefore calls this as its last use of the agent.
    taskLock_.wakeAll();
    taskLock_.release();
}

bool DebuggeeAgent::startConnectionTask(ConnectionSource* source, bool startWaits) {
    // makeSource() can yield nothing; that counts as a connection task that has already ended, so
    // a closed start gate does not wait for a debugger that cannot come.
    if (source == nullptr) {
        startLock_.acquire();
        connectionTaskEnded_ = 1;
        startLock_.wakeAll();
        startLock_.release();
        becomeOrphaned();
        return false;
    }
    startLock_.acquire();
    // Cleared before the task starts. Doing it afterwards could wipe out the end reported by a
    // task that failed at once, and the wait below would then miss it.
    connectionTaskEnded_ = 0;
    startLock_.release();
    bool started = startTask(TASK_CONNECTIONS, source);
    if (!startWaits) {
        return started;
    }
    // The start waits for the handshake; a spurious wake-up opens nothing, and a
    // task that ended without a debugger ends the start.
    startLock_.acquire();
    while (handshakes_ == 0 && connectionTaskEnded_ == 0 &&
           stopping_.load(std::memory_order_acquire) == 0) {
        startLock_.wait();
    }
    bool ended = handshakes_ == 0 && connectionTaskEnded_ != 0;
    startLock_.release();
    if (ended) {
        // Does not return: the process exits here when the task ended before any handshake.
        endUnconnected(nullptr);
    }
    return started;
}

ConnectionSource* DebuggeeAgent::makeSource() {
    return isTcp() ? makeTcpSource(number_) : makePipePairSource(number_);
}

void DebuggeeAgent::waitForDebuggee(int32_t mode, int32_t number) {
    mode_ = mode;
    waitAtStart_ = mode != MODE_NONE ? 1 : 0;
    tcp.store(mode == MODE_TCP ? 1 : 0, std::memory_order_relaxed);
    // A given number opens the debug port or pipe at once, and the call blocks until a handshake
    // if the mode is not MODE_NONE. With number 0 only an attach pipe named after the process is
    // offered, for example xdbg_attach_1234 for process 1234, and the real connection source is
    // made with DEFAULT_NUMBER once somebody attaches.
    if (number != 0) {
        number_ = number;
        startConnectionTask(makeSource(), mode != MODE_NONE);
        return;
    }
    number_ = DEFAULT_NUMBER;
    attachName_.destroy();
    qostl::formatInto(attachName_, "xdbg_attach_%u",
                      static_cast<unsigned>(qostl::currentProcessId()));
    ConnectionSource* attach = makeAttachSource(attachName_.data);
    if (attach != nullptr) {
        startTask(TASK_ATTACH, attach);
    }
}

void DebuggeeAgent::attachListener() {
    ConnectionSource* attach = sources_[1];
    SourceResult result = SourceResult::ENDED;
    DebugTransport* client = attach->next(result);
    if (client != nullptr) {
        // The size less one leaves the terminating zero byte out of what is sent.
        client->write(reinterpret_cast<const uint8_t*>(ATTACH_ACKNOWLEDGEMENT),
                      sizeof(ATTACH_ACKNOWLEDGEMENT) - 1);
        client->close();
        delete client;
    }
    // The attach pipe serves one attach: it goes now, and its file with it.
    taskLock_.acquire();
    // Unpublished under taskLock_ before the delete, because stopTasks calls wake() on whatever
    // the slot holds.
    sources_[1] = nullptr;
    taskLock_.release();
    delete attach;
    if (client != nullptr && stopping_.load(std::memory_order_acquire) == 0) {
        // Started before taskEnded() below, so the new task is counted before this one leaves and
        // the count does not touch zero in between.
        startConnectionTask(makeSource(), false);
    }
    taskEnded();
}

// --- Connections -----------------------------------------------------------------

void DebuggeeAgent::serveConnections(ConnectionSource* source) {
    // Serves one debugger at a time: the next transport is requested only after serveConnection
    // has closed the previous one. The loop ends on a stop, on a source that yields no transport,
    // or when the first read of a connection fails.
    while (stopping_.load(std::memory_order_acquire) == 0) {
        SourceResult result = SourceResult::ENDED;
        DebugTransport* transport = source->next(result);
        if (transport == nullptr) {
            if (result == SourceResult::LISTEN_FAILED &&
                stopping_.load(std::memory_order_acquire) == 0) {
                // Ends the process. While stopping, a failed listen is expected from the wake-up
                // and is passed over.
                endUnconnected("xdbg:can't open debug port\n");
            }
            break;
        }
        if (!serveConnection(transport, true)) {
            break;
        }
    }
    taskLock_.acquire();
    sources_[0] = nullptr;
    taskLock_.release();
    delete source;
    startLock_.acquire();
    // Set only after the last connection is over; buildDebugMaps reads it together with
    // isConnected() to decide that no debugger can come any more.
    connectionTaskEnded_ = 1;
    startLock_.wakeAll();
    startLock_.release();
    becomeOrphaned();
    taskEnded();
}

bool DebuggeeAgent::serveConnection(DebugTransport* transport, bool withWriter) {
    uint8_t buffer[READ_CHUNK];
    drainLock_.acquire();
    transport_ = transport;
    drainLock_.release();
    // A stop that ran before transport_ was set found nothing to wake. Checking the flag after
    // publishing closes that gap, since a later stop finds the transport itself.
    if (stopping_.load(std::memory_order_acquire) != 0) {
        transport->wake();
    }
    int64_t n = transport->read(buffer, READ_CHUNK - 1);
    // The greeting has to arrive whole and alone in a single read: a shorter piece or extra bytes
    // behind it give a different n and the connection is dropped.
    bool greeted = n == static_cast<int64_t>(sizeof(HANDSHAKE_GREETING) - 1) &&
                   std::memcmp(buffer, HANDSHAKE_GREETING, sizeof(HANDSHAKE_GREETING) - 1) == 0;
    if (greeted) {
        // Start writing before the answer is queued, so that it leaves first.
        drainLock_.acquire();
        // The writer is started once and outlives the connection; later connections find
        // writerStarted_ set and share the same task.
        bool startWriter = withWriter && writerStarted_ == 0;
        if (startWriter) {
            writerStarted_ = 1;
        }
        drainLock_.release();
        if (startWriter) {
            startTask(TASK_WRITER, nullptr);
        }
        // Queued directly, because sendDebugFrame drops everything until debugReceiveLoop sets
        // connected_.
        queueDebugOutput(reinterpret_cast<const uint8_t*>(HANDSHAKE_ANSWER),
                         sizeof(HANDSHAKE_ANSWER) - 1);
        debugReceiveLoop(transport);
    }
    connectionEnded();
    // A wrong greeting or an immediate end of the stream (n of 0) still returns true, so the next
    // debugger is served. Only a negative first read returns false and ends serveConnections.
    return n >= 0 || greeted;
}

void DebuggeeAgent::debugReceiveLoop(DebugTransport* transport) {
    startLock_.acquire();
    connected_.store(1, std::memory_order_release);
    // Opens both waits on startLock_: the one in startConnectionTask, which needs a first
    // handshake, and the one in buildDebugMaps, which looks for a count above its snapshot.
    ++handshakes_;
    startLock_.wakeAll();
    startLock_.release();
    // Runs begun before the connection come under the hook at their next
    // instruction.
    setHookInAllThreads(1);
    reportThreads(nullptr, nullptr, REPORT_STATE, 0);

    qostl::qoVector<uint8_t> received;
    uint8_t chunk[READ_CHUNK];
    for (;;) {
        int64_t n = transport->read(chunk, READ_CHUNK);
        if (n <= 0) {
            break;
        }
        if (received.append(chunk, static_cast<uint64_t>(n)) == 0) {
            break;
        }
        // Frames may be split across reads, so bytes collect in received and only whole frames are
        // removed. If 60 bytes hold frames of 20 and 30 bytes, 50 are consumed and the last 10
        // wait for the next read.
        int64_t consumed = parseDebugFrames(received.data, received.size);
        if (consumed < 0) {
            break;
        }
        received.eraseRange(0, static_cast<uint64_t>(consumed));
    }
    received.destroy();
}

void DebuggeeAgent::connectionEnded() {
    // Remembered before the flag is cleared: a connection that failed the greeting never set the
    // hook, so there is none to remove.
    bool wasConnected = connected_.load(std::memory_order_acquire) != 0;
    drainLock_.acquire();
    connected_.store(0, std::memory_order_release);
    DebugTransport* transport = transport_;
    // The writer uses transport_ only under drainLock_, so once it is null here no write can reach
    // the object and it can be deleted after the lock is released.
    transport_ = nullptr;
    if (transport != nullptr) {
        transport->close();
    }
    // What was queued for this debugger is not for the next one.
    queueLock_.acquire();
    queue_.size = 0;
    queueLock_.release();
    // Together with the cleared connected_ this releases a thread waiting in sendDebugMessage for
    // a frame that will not be sent now.
    ++drainEpoch_;
    drainLock_.wakeAll();
    drainLock_.release();
    delete transport;
    if (wasConnected) {
        setHookInAllThreads(0);
    }
    // Ids name values of this connection only.
    releaseHeldIds();
}

// Returns the number of bytes in complete frames, or -1 for a malformed one, which makes
// debugReceiveLoop drop the connection. Frames before the malformed one have already been
// dispatched by then.
int64_t DebuggeeAgent::parseDebugFrames(const uint8_t* bytes, uint64_t size) {
    uint64_t pos = 0;
    while (pos < size) {
        DebugFrameView frame;
        uint64_t frameBytes = 0;
        FrameScan scan = scanFrame(bytes + pos, size - pos, frame, frameBytes);
        if (scan == FrameScan::BAD) {
            return -1;
        }
        if (scan == FrameScan::NEED_MORE) {
            break;
        }
        if (frame.length == 0) {
            dispatchDebugCommand(frame.code, frame.tag, nullptr);
        } else {
            classlib::JsonHandle document;
            // A payload that does not parse as JSON is skipped without a dispatch, yet its bytes
            // count as consumed, so the stream stays in step.
            if (document.parse(reinterpret_cast<const char*>(frame.payload), frame.length)) {
                dispatchDebugCommand(frame.code, frame.tag, &document);
                document.release();
            }
        }
        pos += frameBytes;
    }
    return static_cast<int64_t>(pos);
}

// --- Output ----------------------------------------------------------------------

void DebuggeeAgent::queueDebugOutput(const uint8_t* bytes, uint64_t length) {
    queueLock_.acquire();
    queue_.append(bytes, length);
    queueLock_.wakeOne();
    queueLock_.release();
}

void DebuggeeAgent::sendDebugFrame(uint16_t code, uint32_t tag, const char* payload,
                                   uint32_t length) {
    if (!isConnected()) {
        return;
    }
    qostl::qoVector<uint8_t> frame;
    if (appendFrame(frame, code, tag, payload, length)) {
        queueDebugOutput(frame.data, frame.size);
    }
    frame.destroy();
}

void DebuggeeAgent::sendDebugJson(uint16_t code, uint32_t tag, const classlib::pujson& payload) {
    if (!isConnected()) {
        return;
    }
    qostl::qoString text;
    if (payload.toText(text, false) == classlib::JsonStatus::OK && text.data != nullptr) {
        sendDebugFrame(code, tag, text.data, static_cast<uint32_t>(text.length));
    }
    text.destroy();
}

// Unlike sendDebugFrame, this blocks the caller until drainEpoch_ moves, the connection ends or
// the agent stops.
void DebuggeeAgent::sendDebugMessage(const char* text) {
    if (!isConnected()) {
        return;
    }
    classlib::pujson message;
    qostl::qoString payload;
    if (!message.resetToObject() || !message.putString("message", text) ||
        message.toText(payload, false) != classlib::JsonStatus::OK || payload.data == nullptr) {
        payload.destroy();
        return;
    }
    qostl::qoVector<uint8_t> frame;
    if (appendFrame(frame, 26, 0xFFFFFFFFu, payload.data, static_cast<uint32_t>(payload.length))) {
        // Queued under the drain lock, so the wait below sees the write that
        // takes this frame, or the end of the connection.
        drainLock_.acquire();
        uint64_t epoch = drainEpoch_;
        queueDebugOutput(frame.data, frame.size);
        // wait() gives up drainLock_, which the writer needs for its write; the loop rechecks its
        // conditions because other events wake this lock too.
        while (drainEpoch_ == epoch && isConnected() &&
               stopping_.load(std::memory_order_acquire) == 0) {
            drainLock_.wait();
        }
        drainLock_.release();
    }
    frame.destroy();
    payload.destroy();
}

void DebuggeeAgent::debugWriterLoop() {
    qostl::qoVector<uint8_t> taken;
    for (;;) {
        queueLock_.acquire();
        while (queue_.size == 0 && stopping_.load(std::memory_order_acquire) == 0) {
            queueLock_.wait();
        }
        // Empty here means the agent is stopping. With bytes still queued the loop goes on even
        // during a stop, so the writer leaves only once the queue is empty.
        if (queue_.size == 0) {
            queueLock_.release();
            break;
        }
        // taken is empty at this point, so the swap empties queue_ in one step and queueLock_ is
        // free again before the possibly slow write.
        taken.swap(queue_);
        queueLock_.release();
        drainLock_.acquire();
        if (transport_ != nullptr && taken.size != 0) {
            transport_->write(taken.data, taken.size);
        }
        taken.size = 0;
        // Raised even when there was no transport to write to, so that a waiting sender is not
        // left behind.
        ++drainEpoch_;
        drainLock_.wakeAll();
        drainLock_.release();
    }
    taken.destroy();
    taskEnded();
}

// --- Start gate --------------------------------------------------------------------

void DebuggeeAgent::signalGo() {
    startLock_.acquire();
    ++goSignals_;
    startLock_.wakeAll();
    startLock_.release();
}

void DebuggeeAgent::buildDebugMaps() {
    buildLineMap();
    // Published before the gate, since the line map is complete even while the start is still
    // held.
    mapsReady_.store(1, std::memory_order_release);
    if (waitAtStart_ == 0) {
        return;
    }
    startLock_.acquire();
    // Both counts are taken, and frame 24 queued, with startLock_ held. signalGo needs that lock,
    // so a go sent in reply cannot slip in before the wait, while a go from before this point does
    // not open the gate.
    uint64_t goBefore = goSignals_;
    uint64_t handshakesBefore = handshakes_;
    sendDebugFrame(24, 0, nullptr, 0);
    // Opens at go, or at a handshake completed while the gate is closed. A
    // debugger that left with no way for another to come ends the start.
    bool lost = false;
    for (;;) {
        if (goSignals_ != goBefore || handshakes_ != handshakesBefore ||
            stopping_.load(std::memory_order_acquire) != 0) {
            break;
        }
        if (connectionTaskEnded_ != 0 && !isConnected()) {
            lost = true;
            break;
        }
        startLock_.wait();
    }
    startLock_.release();
    if (lost) {
        endUnconnected(nullptr);
    }
}

void DebuggeeAgent::buildLineMap() {
    if (debugInfo_ == nullptr) {
        return;
    }
    // Line records come in ascending code-offset order, so each line keeps the
    // offset of its first instruction.
    const exec::DebugInfo::RecordMap& records = debugInfo_->lineRecords();
    for (auto it = records.begin(); it != records.end(); ++it) {
        exec::LineRecord record(it.value());
        int64_t key = (static_cast<int64_t>(record.file()) << 32) + record.line();
        if (lineMap_.findNode(key) == nullptr) {
            lineMap_.insert(key, record.codeOffset());
        }
    }
}

[[noreturn]] void DebuggeeAgent::endUnconnected(const char* line) {
    char text[96];
    if (line == nullptr) {
        // No debugger came and none can come: the line names the pipe (or port).
        if (isTcp()) {
            qostl::formatIntoBuffer(text, sizeof text, "xdbg:can't open debug port\n");
        } else {
            qostl::formatIntoBuffer(text, sizeof text,
                                    "xdbg:can't open debug pipe xdebug_read_%d\n",
                                    static_cast<int>(number_));
        }
        line = text;
    }
    // Goes through the class library's own standard output when there is a machine, and through
    // stdio otherwise.
    vm::ClassLibrary* library = machine_ != nullptr ? machine_->classLibrary() : nullptr;
    if (library != nullptr) {
        library->stdoutWrite(line);
    } else {
        std::fputs(line, stdout);
    }
    std::fflush(nullptr);
    std::exit(0);
}

// --- Stop ----------------------------------------------------------------------------

void DebuggeeAgent::stopTasks() {
    // What is queued for a connected debugger (the last replies and thread
    // reports) is handed over first, for at most about a second.
    drainLock_.acquire();
    // At most 100 waits of 10 ms; a wake-up from the writer only makes the queue be checked
    // earlier. The loop is skipped when no debugger is connected or no writer was started.
    for (int32_t i = 0; i < 100 && isConnected() && writerStarted_ != 0; ++i) {
        queueLock_.acquire();
        bool empty = queue_.size == 0;
        queueLock_.release();
        if (empty) {
            break;
        }
        drainLock_.waitFor(10);
    }
    drainLock_.release();
    stopping_.store(1, std::memory_order_release);
    // Under taskLock_: wakes every source from its wait.
    auto wakeSources = [this] {
        for (ConnectionSource* source : sources_) {
            if (source != nullptr) {
                source->wake();
            }
        }
    };
    // Under drainLock_: wakes the transport from its wait.
    auto wakeTransport = [this] {
        if (transport_ != nullptr) {
            transport_->wake();
        }
    };
    // Each wake-up below is made under the lock its waiters use. A thread that tested stopping_
    // just before it was set is then already waiting when the wake comes, and does not sleep
    // through it.
    taskLock_.acquire();
    wakeSources();
    taskLock_.release();
    drainLock_.acquire();
    wakeTransport();
    drainLock_.wakeAll();
    drainLock_.release();
    queueLock_.acquire();
    queueLock_.wakeAll();
    queueLock_.release();
    startLock_.acquire();
    startLock_.wakeAll();
    startLock_.release();
    taskLock_.acquire();
    while (tasksRunning_ != 0) {
        // A source made while the stop ran is woken as well.
        wakeSources();
        // Released before drainLock_ is taken, so the two are not held together, and so that
        // ending tasks can lower the count.
        taskLock_.release();
        drainLock_.acquire();
        wakeTransport();
        drainLock_.release();
        taskLock_.acquire();
        if (tasksRunning_ != 0) {
            // The 20 ms limit repeats the wake-ups for a source or transport published after the
            // previous round, instead of relying on a task ending.
            taskLock_.waitFor(20);
        }
    }
    taskLock_.release();
}

// Returns false only when the agent cannot be allocated, and the machine is then left as it was.
bool installDebuggerAgent(vm::VirtualMachine& machine) {
    DebuggeeAgent* agent = DebuggeeAgent::create();
    if (agent == nullptr) {
        return false;
    }
    machine.setDebuggerAgent(agent);
    return true;
}

}  // namespace debugger
