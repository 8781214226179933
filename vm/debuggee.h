#pragma once
// XDebuggeeClient: the debugger agent as the core sees it. The debugger folder
// implements it and app/ installs one into the machine
// (VirtualMachine::setDebuggerAgent), which owns it from then on and destroys it
// with itself; a machine without an agent behaves as if no debugger were used.
//
// The fields below are the ones the core uses besides the operations: the stop
// and stopped flags and the lock with its condition on which the agent's
// connection loop waits, and the TCP flag (a debugger reached over TCP pauses the
// main thread at the program entry). The loop announces itself with
// beginConnectionLoop and endConnectionLoop; VirtualMachine::stopServices waits
// for the end of a loop that runs, and never for one that does not.

#include <atomic>
#include <cstdint>

#include "foundation/locks.h"

namespace exec {
class DebugInfo;
}

namespace vm {

class Context;
class VirtualMachine;
struct Value;

class XDebuggeeClient {
public:
    XDebuggeeClient() = default;
    XDebuggeeClient(const XDebuggeeClient&) = delete;
    XDebuggeeClient& operator=(const XDebuggeeClient&) = delete;

    // Gives the agent back (the machine's destructor calls it).
    virtual void destroy() = 0;

    virtual void setMachine(VirtualMachine* machine) = 0;
    // The machine's debug information and the main Context's code base.
    virtual void setProgram(Context* mainContext, exec::DebugInfo* info) = 0;
    // Mode 0 none, 1 named pipes, 2 TCP; the pipe number or port. With both not 0
    // the real agent connects and blocks until a debugger has shaken hands.
    virtual void waitForDebuggee(int32_t mode, int32_t number) = 0;
    // Builds the line and global-name maps; in a debug mode reports the start and
    // waits for the debugger's go.
    virtual void buildDebugMaps() = 0;
    // A message event to a connected debugger; nothing without one.
    virtual void sendDebugMessage(const char* text) = 0;
    // The check before every instruction; the word comes back with bits 28 to 31
    // cleared.
    virtual uint32_t debugHook(Context* ctx, uint32_t opcodeWord) = 0;
    virtual void suspendForDebugger(Context* ctx, bool breakpoint, Value* exception) = 0;
    virtual bool checkStep(Context* ctx, int32_t mode) = 0;
    // A thread report to a connected debugger (Context null: all threads).
    virtual void reportThreads(Context* ctx, Value* exception, int32_t action, int32_t flag) = 0;
    virtual bool isConnected() = 0;
    // A log record of the script's log native to a connected debugger: the
    // calling thread's name (or id), the tag and content (null: none), level 0-7.
    virtual void sendLog(const char* thread, const char* tag, int32_t level, const char* content) {
        (void)thread;
        (void)tag;
        (void)level;
        (void)content;
    }

    bool isTcp() const { return tcp.load(std::memory_order_relaxed) != 0; }
    bool stopRequested() const { return stop.load(std::memory_order_acquire) != 0; }
    bool isStopped() const { return stopped.load(std::memory_order_acquire) != 0; }

    // The connection loop's side. begin answers false when a stop was requested
    // already: the loop must not run then. end sets the stopped flag and wakes
    // the machine waiting for it.
    bool beginConnectionLoop();
    void endConnectionLoop();
    // The loop's wait for work or for the stop request; at most the given
    // milliseconds (negative: without limit). True when a stop was requested.
    bool waitInLoop(int64_t millis);

    // The machine's side (VirtualMachine::stopServices): sets the stop flag, wakes
    // the loop, lets the agent end its tasks (stopTasks) and waits until the loop
    // has ended, when one runs. A second request finds everything ended.
    void requestStop();

    // The flags and the lock of the loop.
    std::atomic<uint8_t> stop{0};
    std::atomic<uint8_t> stopped{0};
    std::atomic<uint8_t> loopRunning{0};
    std::atomic<uint8_t> tcp{0};
    qostl::qoSrwCondition loopLock;

protected:
    ~XDebuggeeClient() = default;
    // Called by requestStop once the stop flag is set, on the stopping thread:
    // an agent with tasks of its own ends them here and returns when they have.
    virtual void stopTasks() {}
};

}  // namespace vm
