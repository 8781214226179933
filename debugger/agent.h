#pragma once
// DebuggeeAgent: the debuggee side of the remote debugger, installed into the
// machine behind vm::XDebuggeeClient.
//
// Tasks on the global thread pool: a connection task (handshake, reader and
// every command, one at a time), a writer that drains the output queue into the
// current transport, and, in a run without a debug argument, the attach listener
// that serves "xdbg_attach_<pid>" once and then becomes the connection task.
// Connections come from a ConnectionSource (TCP accepts or pipe pairs); the
// transport of the current connection is swapped and closed only under the
// drain lock, which the writer holds while it writes.
//
// Script threads meet the agent in the hook before each instruction while a
// debugger is connected: a hold, a breakpoint bit or a completed step parks the
// thread in suspendForDebugger until a command resumes it. Where no later
// debugger can come (the pipe pair gone, the attach pipe used), holds,
// breakpoints and steps are passed over and parked threads go on, so that
// nothing sleeps for ever; a thread held on an unhandled exception stays held.

#include <atomic>
#include <cstdint>

#include "debugger/render.h"
#include "debugger/transport.h"
#include "foundation/locks.h"
#include "foundation/qomap.h"
#include "foundation/qostring.h"
#include "foundation/qovector.h"
#include "vm/debuggee.h"

namespace classlib {
class JsonHandle;
class pujson;
class pujsonArray;
}  // namespace classlib

namespace exec {
class MethodDebugRecord;
}

namespace vm {
class Object;
}

namespace debugger {

// Thread report actions.
constexpr int32_t REPORT_STATE = 0;
constexpr int32_t REPORT_REGISTERED = 1;
constexpr int32_t REPORT_UNREGISTERED = 2;
constexpr int32_t REPORT_EXCEPTION = 4;
constexpr int32_t REPORT_BREAKPOINT = 8;

// Step modes, the codes of the step commands.
constexpr int32_t STEP_NONE = 0;
constexpr int32_t STEP_INTO = 3;
constexpr int32_t STEP_OVER = 4;
constexpr int32_t STEP_OUT = 5;

class DebuggeeAgent final : public vm::XDebuggeeClient {
public:
    // An agent from qoAlloc; null when no memory could be had.
    static DebuggeeAgent* create();
    void destroy() override;

    void setMachine(vm::VirtualMachine* machine) override { machine_ = machine; }
    void setProgram(vm::Context* mainContext, exec::DebugInfo* info) override;
    void waitForDebuggee(int32_t mode, int32_t number) override;
    void buildDebugMaps() override;
    void sendDebugMessage(const char* text) override;
    uint32_t debugHook(vm::Context* ctx, uint32_t opcodeWord) override;
    void suspendForDebugger(vm::Context* ctx, bool breakpoint, vm::Value* exception) override;
    bool checkStep(vm::Context* ctx, int32_t mode) override;
    void reportThreads(vm::Context* ctx, vm::Value* exception, int32_t action,
                       int32_t withStack) override;
    bool isConnected() override { return connected_.load(std::memory_order_acquire) != 0; }
    // Event 21: a log record of the script's log native.
    void sendLog(const char* thread, const char* tag, int32_t level, const char* content) override;

    // Frames out: dropped while no debugger is connected.
    void sendDebugFrame(uint16_t code, uint32_t tag, const char* payload, uint32_t length);
    // A JSON object printed compact as the payload.
    void sendDebugJson(uint16_t code, uint32_t tag, const classlib::pujson& payload);
    // Raw bytes onto the output queue, connected or not.
    void queueDebugOutput(const uint8_t* bytes, uint64_t length);
    // Command 24: opens a start gate that waits for it.
    void signalGo();

    // The commands of the connection task; the document is null without payload.
    void dispatchDebugCommand(uint16_t code, uint32_t tag, const classlib::JsonHandle* document);
    // Consumes the whole frames at the front of the bytes; -1 when the front can
    // never begin a frame (the connection must end).
    int64_t parseDebugFrames(const uint8_t* bytes, uint64_t size);

    // Thread control, from the commands.
    void requestPause(vm::Context* ctx);
    void resumeThread(vm::Context* ctx, bool clearStep);
    void beginStep(vm::Context* ctx, int32_t mode);
    // Sets or clears the breakpoint bit on the first instruction of the line, or
    // of the nearest line with code; the line used, or -1.
    int32_t setBreakpointWord(const char* fileName, int32_t line, bool set);
    // Whether the step of the thread is complete here (argument 3 from the hook,
    // 5 after a return).
    bool stepReached(vm::Context* ctx, int32_t argument);

    // Serves connections from the source on a connection task of the pool, as
    // waitForDebuggee does with TCP or pipes; the agent owns the source. For tests
    // and for the attach listener.
    bool startConnectionTask(ConnectionSource* source, bool startWaits);
    // Releases the values handed out by id on the connection that ended; their
    // finalisers run here, on the connection task.
    void releaseHeldIds();
    ObjectIdTable& heldIds() { return ids_; }

    // Whether no later debugger can come: the connection task ended.
    bool orphaned() const { return orphaned_.load(std::memory_order_acquire) != 0; }
    bool mapsReady() const { return mapsReady_.load(std::memory_order_acquire) != 0; }

    vm::VirtualMachine* machine() const { return machine_; }
    vm::Context* mainContext() const { return mainContext_; }
    exec::DebugInfo* debugInfo() const { return debugInfo_; }
    const uint8_t* codeBase() const { return codeBase_; }
    int32_t mode() const { return mode_; }
    int32_t number() const { return number_; }

    // One connection over the transport on the calling thread, as the connection
    // task serves each one: the greeting, the reader until the stream ends, then
    // the end of the connection, which closes and deletes the transport. The
    // writer task starts with the first greeted connection when withWriter is
    // set; without it the output stays queued until the connection ends, which
    // drops it (the fuzz harness feeds the reader this way). False when the first
    // read failed: the source is not asked for another connection.
    bool serveConnection(DebugTransport* transport, bool withWriter);

    // The task bodies (public for the pool jobs).
    void serveConnections(ConnectionSource* source);
    void debugWriterLoop();
    void attachListener();

protected:
    void stopTasks() override;

private:
    DebuggeeAgent() = default;
    ~DebuggeeAgent() = default;

    bool startTask(int32_t kind, ConnectionSource* source);
    void taskEnded();
    // The reader of one connection, from the handshake's answer to its end.
    void debugReceiveLoop(DebugTransport* transport);
    void connectionEnded();
    // No later connection can come: parked threads go on.
    void becomeOrphaned();
    void setHookInAllThreads(uint8_t value);
    // A debug start or gate that can never go on: one line (null: the one that
    // names the pipe or the port), then the standard exit with code 0.
    [[noreturn]] void endUnconnected(const char* line);
    ConnectionSource* makeSource();
    void buildLineMap();
    void appendThreadEntry(classlib::pujson& threads, vm::Context* ctx, vm::Value* exception,
                           bool withStack);
    void appendStack(classlib::pujson& entry, vm::Context* ctx);
    void replyError(uint16_t code, uint32_t tag, int32_t error);

    // Commands 18 to 29 (debugger/commands.cpp).
    void frameCommand(uint32_t tag, const classlib::JsonHandle* document);
    void heapStatistics(bool collect);
    void watchListCommand(uint32_t tag, const classlib::JsonHandle* document);
    void objectQuery(const classlib::JsonHandle* document);
    void classStatistics();
    void evaluateCommand(const classlib::JsonHandle* document);
    // The code offset of frame level n of the thread, which the caller has
    // locked; false for a level below 0 or above the call-stack size.
    bool frameAddress(vm::Context* ctx, int64_t level, uint64_t& offset);
    exec::MethodDebugRecord methodRecordAt(vm::Context* ctx, int64_t level);
    bool watchRegister(vm::Context* ctx, const char* name, classlib::pujsonArray& out);
    bool watchMember(vm::Object* object, const char* name, classlib::pujsonArray& out,
                     int32_t depth);
    bool watchLocal(vm::Context* ctx, int64_t level, const char* name,
                    classlib::pujsonArray& out);
    bool watchGlobal(vm::Context* ctx, const char* name, classlib::pujsonArray& out);
    void watchList(vm::Context* ctx, int64_t level, classlib::pujsonArray& out);

    vm::VirtualMachine* machine_ = nullptr;
    vm::Context* mainContext_ = nullptr;
    exec::DebugInfo* debugInfo_ = nullptr;
    const uint8_t* codeBase_ = nullptr;
    int32_t codeLength_ = 0;
    int32_t mode_ = 0;
    int32_t number_ = 33276;
    uint8_t waitAtStart_ = 0;

    std::atomic<uint8_t> connected_{0};
    std::atomic<uint8_t> orphaned_{0};
    std::atomic<uint8_t> mapsReady_{0};
    std::atomic<uint8_t> stopping_{0};

    // Start lock: the handshake count, go count and whether a start waits; the
    // start wait and the gate test these in a loop.
    qostl::qoSrwCondition startLock_;
    uint64_t handshakes_ = 0;
    uint64_t goSignals_ = 0;
    uint8_t connectionTaskEnded_ = 0;

    // Queue lock: the output queue and the writer's wake-up.
    qostl::qoSrwCondition queueLock_;
    qostl::qoVector<uint8_t> queue_;
    // Drain lock: the current transport, the writes, and their count.
    qostl::qoSrwCondition drainLock_;
    DebugTransport* transport_ = nullptr;
    uint64_t drainEpoch_ = 0;
    uint8_t writerStarted_ = 0;

    // Tasks: how many run, and the sources they serve (for the stop).
    qostl::qoSrwCondition taskLock_;
    uint32_t tasksRunning_ = 0;
    ConnectionSource* sources_[2] = {nullptr, nullptr};

    qostl::qoSpinLock breakpointLock_;
    // (source-file index << 32) + line -> code offset of the line's first
    // instruction; written once by buildDebugMaps.
    qostl::qoMap<int64_t, uint64_t> lineMap_;
    qostl::qoString attachName_;

    // Values handed out by id on the current connection.
    ObjectIdTable ids_;
    // Watch lock: the watch list, shorter names first, equal lengths by bytes.
    qostl::qoSpinLock watchLock_;
    qostl::qoVector<qostl::qoString> watches_;
};

// Whether the calling thread is the agent's connection task running a command:
// script code it runs (finalisers) passes over breakpoints, pauses and steps.
bool onAgentTask();
class AgentTaskMark {
public:
    AgentTaskMark();
    ~AgentTaskMark();
    AgentTaskMark(const AgentTaskMark&) = delete;
    AgentTaskMark& operator=(const AgentTaskMark&) = delete;

private:
    bool was_;
};

// Gives the machine an agent of its own; false when none could be made.
bool installDebuggerAgent(vm::VirtualMachine& machine);

}  // namespace debugger
