// A debugger agent without a connection and without TCP: a breakpoint bit or
// the hold flag still stops the thread where it is set, and execution goes on
// afterwards with every instruction run once.

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "assembled_code.h"
#include "exec/interpreter.h"
#include "null_agent.h"
#include "tools/asm/assembler.h"
#include "vm/context.h"
#include "vm/debuggee.h"
#include "vm/virtualmachine.h"

namespace {

class QuietAgent final : public NullAgent {
public:
    uint32_t debugHook(vm::Context* ctx, uint32_t word) override {
        hooked.push_back(ctx->pc);
        if (ctx->holdFlag != 0 || (word & 0x10000000u) != 0) {
            suspendedAt.push_back(ctx->pc);
            ctx->holdFlag = 0;
            // The debugger clears the bit it set before the thread goes on.
            uint8_t* code = const_cast<uint8_t*>(ctx->codeBase);
            code[ctx->pc + 3] &= 0xEF;
        }
        return word & 0x0FFFFFFFu;
    }

    std::vector<uint64_t> hooked;
    std::vector<uint64_t> suspendedAt;

private:
    ~QuietAgent() = default;
};

class QuietAgentTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(machine.init());
        ctx = machine.newContext();
        ASSERT_NE(ctx, nullptr);
        agent = new QuietAgent();
        machine.setDebuggerAgent(agent);
    }
    void TearDown() override {
        vm::releaseRef(ctx);
        machine.releaseRoots();
        machine.teardown();
    }
    // pc 0 growFrame, 16 assign r0, 1; 44 add r0, 2; 72 add r0, 4; 100 end.
    void load() {
        image =
            codetest::assembleInto(ctx,
                                   "        growFrame 1\n        assign r0, 1\n        add r0, 2\n"
                                   "        add r0, 4\n        endOfCode\n",
                                   storage);
        ASSERT_NE(image, nullptr);
        ctx->pushCallFrame(0);
    }
    uint8_t* code() { return image + 176; }
    int64_t r0() { return static_cast<int32_t>(ctx->registers[0].payload); }

    vm::VirtualMachine machine;
    vm::Context* ctx = nullptr;
    QuietAgent* agent = nullptr;
    std::vector<uint8_t> storage;
    uint8_t* image = nullptr;
};

TEST_F(QuietAgentTest, BreakpointBitStopsBeforeItsInstructionWhichThenRunsOnce) {
    load();
    code()[44 + 3] |= 0x10;
    EXPECT_EQ(exec::interpret(ctx), 0);
    EXPECT_EQ(r0(), 7) << "every instruction ran once";
    EXPECT_EQ(agent->suspendedAt, (std::vector<uint64_t>{44}));
}

TEST_F(QuietAgentTest, HoldFlagStopsAtTheNextInstruction) {
    load();
    ctx->holdFlag = 1;
    EXPECT_EQ(exec::interpret(ctx), 0);
    EXPECT_EQ(r0(), 7);
    EXPECT_EQ(agent->suspendedAt, (std::vector<uint64_t>{0}));
}

}  // namespace
