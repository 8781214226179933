#include "debugger/agent.h"

#include <gtest/gtest.h>

#include "vm/context.h"
#include "vm/virtualmachine.h"

namespace {

TEST(DebuggerAgentInstall, AgentIsBoundStartedAndStoppedWithoutEverBlocking) {
    vm::VirtualMachine machine;
    ASSERT_TRUE(machine.init());
    ASSERT_TRUE(debugger::installDebuggerAgent(machine));
    auto* agent = static_cast<debugger::DebuggeeAgent*>(machine.debuggerAgent());
    ASSERT_NE(agent, nullptr);
    vm::Context* ctx = machine.newContext();
    static const uint8_t code[16] = {};
    ctx->setCode(code, 16);
    // What the start-up does: bind the agent, then start it.
    agent->setMachine(&machine);
    agent->setProgram(ctx, &machine.debugInfo());
    EXPECT_EQ(agent->machine(), &machine);
    EXPECT_EQ(agent->mainContext(), ctx);
    EXPECT_EQ(agent->debugInfo(), &machine.debugInfo());
    EXPECT_EQ(agent->codeBase(), code);
    struct Case {
        int32_t mode;
        int32_t number;
        bool tcp;
    } cases[] = {{0, 0, false}, {1, 7, false}, {2, 9009, true}, {0, 5, false}};
    for (const Case& c : cases) {
        agent->waitForDebuggee(c.mode, c.number);  // returns at once
        EXPECT_EQ(agent->isTcp(), c.tcp);
        EXPECT_EQ(agent->number(), c.number);
    }
    machine.runStartHooks(ctx);
    EXPECT_FALSE(machine.isDebuggerConnected());
    machine.sendDebugMessage("加载模块:[x]...");
    EXPECT_EQ(agent->debugHook(ctx, 0xF0000002u), 2u);
    EXPECT_FALSE(agent->checkStep(ctx, 3));
    agent->suspendForDebugger(ctx, true, nullptr);
    agent->reportThreads(nullptr, nullptr, 1, 0);

    vm::releaseRef(ctx);
    machine.releaseRoots();
    machine.teardown();
    machine.stopServices();
    EXPECT_TRUE(agent->stopRequested());
    // The machine's destructor gives the agent back.
}

}  // namespace
