/*
 * Drives the stop handshake of a debug agent that has no connection. A loop thread enters with
 * beginConnectionLoop, waits in waitInLoop until that reports a stop, and leaves with
 * endConnectionLoop. requestStop sets the request and waits for a running loop to leave; after it,
 * no new loop may begin.
 */
#include "vm/debuggee.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace {

// The agent's operations do nothing here; the test drives the loop protocol.
class LoopAgent : public vm::XDebuggeeClient {
public:
    void destroy() override {}
    void setMachine(vm::VirtualMachine*) override {}
    void setProgram(vm::Context*, exec::DebugInfo*) override {}
    void waitForDebuggee(int32_t, int32_t) override {}
    void buildDebugMaps() override {}
    void sendDebugMessage(const char*) override {}
    uint32_t debugHook(vm::Context*, uint32_t word) override { return word & 0x0FFFFFFF; }
    void suspendForDebugger(vm::Context*, bool, vm::Value*) override {}
    bool checkStep(vm::Context*, int32_t) override { return false; }
    void reportThreads(vm::Context*, vm::Value*, int32_t, int32_t) override {}
    bool isConnected() override { return false; }
};

TEST(DebuggeeStop, StopWithoutALoopReturnsAtOnce) {
    LoopAgent agent;
    agent.requestStop();
    EXPECT_TRUE(agent.stopRequested());
    EXPECT_FALSE(agent.isStopped());
    // A loop that would start after the stop does not run.
    EXPECT_FALSE(agent.beginConnectionLoop());
}

TEST(DebuggeeStop, StopWaitsUntilARunningLoopHasEnded) {
    LoopAgent agent;
    ASSERT_TRUE(agent.beginConnectionLoop());
    std::atomic<bool> loopEnded{false};
    std::thread loop([&] {
        while (!agent.waitInLoop(-1)) {
        }
        // The flag is set before the loop reports its end, so a requestStop that returned too
        // early could be seen reading false.
        loopEnded.store(true);
        agent.endConnectionLoop();
    });
    agent.requestStop();
    EXPECT_TRUE(loopEnded.load());
    EXPECT_TRUE(agent.isStopped());
    loop.join();
}

TEST(DebuggeeStop, TimedWaitInTheLoopReturnsWithoutAStop) {
    LoopAgent agent;
    // One time unit passes with no stop requested, and false tells the loop to carry on.
    EXPECT_FALSE(agent.waitInLoop(1));
}

}  // namespace
