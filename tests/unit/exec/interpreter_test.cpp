/*
 * Runs small assembled programs through exec::interpret and checks what is left in the registers,
 * locals and call stack. A test loads its text into the Context, opens a frame where the program
 * needs locals, adjusts code bytes or Context state if the case calls for it, and then interprets.
 * The operand tests skip the loop and call the load functions directly, so they set pc and the
 * instruction length themselves. The debugger tests install an agent that logs the pc of hooked
 * instructions. Hand-written pcs rest on one rule: an instruction takes 4 bytes plus 12 per
 * operand.
 */
#include "exec/interpreter.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "assembled_code.h"
#include "exec/nativeregistry.h"
#include "exec/operands.h"
#include "exec/scriptcalls.h"
#include "null_agent.h"
#include "support/machine_test.h"
#include "tools/asm/assembler.h"
#include "vm/array.h"
#include "vm/context.h"
#include "vm/debuggee.h"
#include "vm/virtualmachine.h"

namespace {

// A machine with one Context whose code is an assembled image's code, run
// without linking (the programs here use no link area).
class InterpreterTest : public testsupport::MachineTest {
protected:
    void load(const std::string& text) {
        image = codetest::assembleInto(ctx, text, storage);
        ASSERT_NE(image, nullptr);
    }
    // The header takes 176 bytes, so pc 0 is image + 176 and the byte at pc p is code()[p]; valid
    // only after load.
    uint8_t* code() { return image + 176; }
    // Gives the raw payload bits whatever the cell's type, so a double would show its bit pattern;
    // a test that cares about the type checks typeCode too.
    int64_t r(int i) { return static_cast<int64_t>(ctx->registers[i].payload); }

    std::vector<uint8_t> storage;
    uint8_t* image = nullptr;
};

TEST_F(InterpreterTest, ReturnAtRunBaseEndsNestedRunAndDropsItsPosition) {
    load(R"(
        growFrame 0
        assign r0, 3
        returnFromMethod
    )");
    ctx->callStack.pushBack(1234);  // the outer run's open call
    ctx->pc = 500;                  // the nested caller's position
    exec::setPendingLength(ctx, 28);
    ASSERT_TRUE(exec::beginNestedRun(ctx));
    // The outer call's position is entry 1 and the saved nested position entry 2, so a return that
    // finds the call stack at size 2 ends this run instead of going back to a caller.
    EXPECT_EQ(ctx->runBase, 2u);
    ctx->pushCallFrame(0);
    // Without zeroing both, the pc of 500 and the length of 28 set for the saved position would
    // still be in force when the loop starts.
    ctx->pc = 0;
    ctx->pendingLength = 0;

    EXPECT_EQ(exec::interpret(ctx), 0);
    EXPECT_EQ(r(0), 3);
    EXPECT_EQ(ctx->runBase, 0u);
    EXPECT_EQ(ctx->runBases.size, 0u);
    ASSERT_EQ(ctx->callStack.size, 1u);
    EXPECT_EQ(*ctx->callStack.at(0), 1234u);
}

// The argument 9 arrives as local[0], is copied to local[1] and comes back in R0; the caller's
// return then finds an empty call stack and ends the run. Both stacks at 0 show that the pushed
// argument was dropped as well.
TEST_F(InterpreterTest, CallInsideRunReturnsToCaller) {
    load(R"(
        push 9
        callMethod @twice, 1
        assign r1, r0
        returnFromMethod
twice:  growFrame 2
        assign local[1], local[0]
        assign r0, local[1]
        returnFromMethod
    )");
    ctx->pushCallFrame(0);
    EXPECT_EQ(exec::interpret(ctx), 0);
    EXPECT_EQ(r(1), 9);
    EXPECT_EQ(ctx->callStack.size, 0u);
    EXPECT_EQ(ctx->stackSize(), 0u);
}

TEST_F(InterpreterTest, LeavingCodesEndTheRunWithTheirValue) {
    // word is the whole instruction word and result what interpret returns. Codes 157 to 161 come
    // back as themselves, the other rows give 0. In the last three rows a bit among the top four
    // is set and must not change the outcome: 0x40000000 | 158 still gives 158.
    struct Case {
        uint32_t word;
        int32_t result;
    } cases[] = {
        {14, 0},
        {157, 157},
        {158, 158},
        {159, 159},
        {160, 160},
        {161, 161},
        {0, 0},
        {44, 0},
        {77, 0},
        {94, 0},
        {162, 0},
        {0x0FFFFFFF, 0},
        {79, 0},
        {0x40000000 | 158, 158},
        {0x20000000 | 14, 0},
        {0x10000000 | 160, 160},
    };
    for (const Case& c : cases) {
        load("        .u32 " + std::to_string(c.word) + "\n        .zero 40\n");
        SCOPED_TRACE(c.word);
        EXPECT_EQ(exec::interpret(ctx), c.result);
    }
}

TEST_F(InterpreterTest, RethrowStubLeavesTheRunWith161) {
    load("        assign r0, 1\n        endOfCode\n");
    exec::pointPcAtRethrowStub(ctx);
    EXPECT_EQ(exec::interpret(ctx), 161);
    EXPECT_EQ(r(0), 0);
}

// The nops take 28 and 40 bytes, so the assign starts at pc 68; a wrong length for either would
// make the loop decode from the wrong byte.
TEST_F(InterpreterTest, NopsAdvanceByTheirLength) {
    load(R"(
        nop 1, 2
        nopWide 1, 2, 3
        assign r0, 6
        endOfCode
    )");
    EXPECT_EQ(exec::interpret(ctx), 0);
    EXPECT_EQ(r(0), 6);
}

TEST_F(InterpreterTest, CallStackHoldsAtMost100000Positions) {
    load(R"(
        callMethod @target, 0
        assign r0, 1
        endOfCode
target: assign r0, 2
        endOfCode
    )");
    // Fills 99,999 entries, one short of the limit, so the program's own call is the last that
    // fits.
    for (uint64_t i = 0; i + 1 < vm::Context::MAX_CALL_DEPTH; ++i) {
        ASSERT_NE(ctx->callStack.pushBack(i), 0u);
    }
    EXPECT_EQ(exec::interpret(ctx), 0);
    EXPECT_EQ(r(0), 2) << "the 100,000th call is allowed";
    // The target ends with endOfCode and not with a return, so its entry stays and the stack is
    // still full for the second run.
    EXPECT_EQ(ctx->callStack.size, vm::Context::MAX_CALL_DEPTH);

    ctx->pc = 0;
    ctx->registers[0].setInt(0);
    EXPECT_EQ(exec::interpret(ctx), 0);
    EXPECT_EQ(r(0), 1) << "the next call is refused and execution goes on after it";
    EXPECT_EQ(ctx->callStack.size, vm::Context::MAX_CALL_DEPTH);
}

int32_t nativeCalls = 0;
// Packs the argument count and the second argument into one number: pushing 5 and 6 gives 2 * 100
// + 6 = 206, which also proves the order of the arguments. With args non-null it reads args[1], so
// a program must pass at least two.
void recordingNative(vm::Context*, vm::Value*, vm::Value* args, int32_t argc, vm::Value* result) {
    ++nativeCalls;
    result->setInt(argc * 100 + static_cast<int32_t>(args == nullptr ? -1 : args[1].payload));
}

TEST_F(InterpreterTest, NativeStubCallsWithFrameAndReturns) {
    // The stub is the instruction at pc 92, after the 92 bytes before it.
    load(R"(
        push 5
        push 6
        callMethod @stub, 2
        assign r1, r0
        endOfCode
.link
stub:   nativeStub native[1, 14, 0], "f"
    )");
    exec::bindNativeStub(code() + 92, &recordingNative);
    ctx->pushCallFrame(0);
    nativeCalls = 0;
    EXPECT_EQ(exec::interpret(ctx), 0);
    EXPECT_EQ(nativeCalls, 1);
    EXPECT_EQ(r(1), 206);
    EXPECT_EQ(ctx->nestingDepth, 0);
    EXPECT_EQ(ctx->stackSize(), 0u);
    EXPECT_EQ(ctx->callStack.size, 0u);
}

TEST_F(InterpreterTest, UnboundNativeStubIsNotCalled) {
    load(R"(
        callMethod @stub, 0
        assign r1, 8
        endOfCode
.link
stub:   nativeStub native[1, 14, 0], "f"
    )");
    // The code before the stub is 28 + 28 + 4 = 60 bytes. With a null target the stub must still
    // return to the caller, which the 8 in R1 proves.
    exec::bindNativeStub(code() + 60, nullptr);
    ctx->pushCallFrame(0);
    nativeCalls = 0;
    EXPECT_EQ(exec::interpret(ctx), 0);
    EXPECT_EQ(nativeCalls, 0);
    EXPECT_EQ(r(1), 8);
}

// Operand access on one instruction whose operands are the cases.
TEST_F(InterpreterTest, TypedLoadsKeepBoolAndMarkerAndConvertTheRest) {
    load(R"(
        nopWide true, type[8], char[0xFFFF]
        nopWide short[-1], 2.9, byte[0xFF]
    )");
    exec::setPendingLength(ctx, 40);
    // Widening follows the source type: short -1 loads as a long of all ones, while byte 0xFF
    // loads as 255. 16-bit results are kept zero-extended in the payload, so short -1 read as a
    // char and char 0xFFFF read as a short both hold 0xFFFF. 2.9 as int is cut to 2.
    struct Case {
        uint64_t pc;
        uint32_t operand;
        void (*load)(vm::Context*, uint32_t, vm::Value&);
        uint8_t type;
        uint64_t payload;
    } cases[] = {
        {0, 0, exec::loadOperandAsInt, vm::TYPE_BOOL, 1},
        {0, 1, exec::loadOperandAsInt, vm::TYPE_MARKER, 8},
        {0, 2, exec::loadOperandAsShort, vm::TYPE_SHORT, 0xFFFF},
        {40, 0, exec::loadOperandAsChar, vm::TYPE_CHAR, 0xFFFF},
        {40, 1, exec::loadOperandAsInt, vm::TYPE_INT, 2},
        {40, 2, exec::loadOperandAsLong, vm::TYPE_LONG, 255},
        {40, 0, exec::loadOperandAsLong, vm::TYPE_LONG, ~uint64_t{0}},
    };
    for (const Case& c : cases) {
        ctx->pc = c.pc;
        vm::Value out;
        c.load(ctx, c.operand, out);
        SCOPED_TRACE(c.pc + c.operand);
        EXPECT_EQ(out.typeCode(), c.type);
        EXPECT_EQ(out.payload, c.payload);
        out.clear();
    }
}

TEST_F(InterpreterTest, RawIntegerReadsIgnoreTheCellsType) {
    load("        nop local[0], local[1]\n");
    exec::setPendingLength(ctx, 28);
    ctx->pushCallFrame(0);
    ctx->localsStack->growFrame(2);
    ctx->localsStack->localAt(0)->setDouble(3.0);
    vm::Value text;
    text.setStringLiteral("12", 2);
    ctx->localsStack->localAt(1)->assign(text);
    // 3.0 is 0x4008000000000000, whose low 32 bits are 0: the int read takes just that half, and
    // the long read below returns the whole pattern.
    EXPECT_EQ(exec::readOperandInt(ctx, 0), 0);
    EXPECT_EQ(exec::readOperandLong(ctx, 0), static_cast<int64_t>(0x4008000000000000));
    vm::Value out;
    exec::loadOperandAsInt(ctx, 1, out);
    EXPECT_EQ(out.typeCode(), vm::TYPE_INT);
    EXPECT_EQ(out.payload, 0u) << "a String of digits loads as int 0";
    out.clear();
}

TEST_F(InterpreterTest, AssignmentConvertsLocalsAndRetypesRegisters) {
    load(R"(
        growFrame 2
        assign local[0], 7
        assign local[0], 2.9
        assign r1, 2.9
        assign local[1], null
        endOfCode
    )");
    ctx->pushCallFrame(0);
    EXPECT_EQ(exec::interpret(ctx), 0);
    vm::Value* x = ctx->localsStack->localAt(0);
    EXPECT_EQ(x->typeCode(), vm::TYPE_INT);
    EXPECT_EQ(x->payload, 2u);
    EXPECT_EQ(ctx->registers[1].typeCode(), vm::TYPE_DOUBLE);
    EXPECT_TRUE(ctx->localsStack->localAt(1)->isNull());
    EXPECT_TRUE(ctx->registers[0].isNull()) << "R0 takes the null that was assigned";
}

TEST_F(InterpreterTest, StringConstantsShareTheImageBytes) {
    load(R"(
        nop "abc", b"xyz"
        nop "abc", b"xyz"
    )");
    exec::setPendingLength(ctx, 28);
    vm::Value a, b, c, d;
    exec::loadOperand(ctx, 0, a);
    exec::loadOperand(ctx, 1, c);
    // The second nop starts at 28, so b and d come from a different instruction that names the
    // same constants.
    ctx->pc = 28;
    exec::loadOperand(ctx, 0, b);
    exec::loadOperand(ctx, 1, d);
    ASSERT_EQ(a.typeCode(), vm::TYPE_STRING);
    EXPECT_EQ(a.payload, b.payload) << "two loads, the same bytes";
    EXPECT_EQ(a.length, 3u);
    EXPECT_EQ(std::string(a.textPayload(), 3), "abc");
    EXPECT_TRUE(a.payload >= reinterpret_cast<uintptr_t>(image) &&
                a.payload < reinterpret_cast<uintptr_t>(image) + storage.size());
    ASSERT_EQ(c.typeCode(), vm::TYPE_OBJECT);
    EXPECT_EQ(c.payload, d.payload) << "a byte constant is one array";
    auto* array = static_cast<vm::Array*>(c.objectPayload());
    EXPECT_EQ(array->length(), 3);
    a.clear();
    b.clear();
    c.clear();
    d.clear();
}

// An agent that records what the loop asks of it.
class RecordingAgent final : public NullAgent {
public:
    uint32_t debugHook(vm::Context* ctx, uint32_t word) override {
        hookedPcs.push_back(ctx->pc);
        return word & 0x0FFFFFFFu;
    }
    void suspendForDebugger(vm::Context* ctx, bool breakpoint, vm::Value*) override {
        suspendedAt.push_back(ctx->pc);
        EXPECT_TRUE(breakpoint);
        EXPECT_EQ(ctx->holdFlag, 1);
        ctx->holdFlag = 0;
    }
    bool checkStep(vm::Context*, int32_t mode) override {
        stepModes.push_back(mode);
        return false;
    }

    std::vector<uint64_t> hookedPcs;
    std::vector<uint64_t> suspendedAt;
    std::vector<int32_t> stepModes;

private:
    ~RecordingAgent() = default;
};

TEST_F(InterpreterTest, AgentSeesEveryInstructionAndTcpPausesAtEntrysSecond) {
    // pc: 0 entry call, 16 end; 20 main's first, 36 its second, 64 the return.
    load(R"(
        callProgramEntry @main
        endOfCode
main:   growFrame 1
        assign r0, 4
        returnFromMethod
    )");
    auto* agent = new RecordingAgent();
    agent->tcp.store(1);
    machine.setDebuggerAgent(agent);
    // A breakpoint bit on main's second instruction is the agent's to clear; a
    // step over in progress makes the return ask for its step-out test.
    code()[36 + 3] |= 0x10;
    ctx->stepMode = 4;
    EXPECT_EQ(exec::interpret(ctx), 0);
    EXPECT_EQ(r(0), 4);
    // The order is that of execution: the entry call at 0 goes to 20, and after the return at 64
    // the loop is back at 16, the instruction behind the call.
    EXPECT_EQ(agent->hookedPcs, (std::vector<uint64_t>{0, 20, 36, 64, 16}));
    EXPECT_EQ(agent->suspendedAt, (std::vector<uint64_t>{36}));
    EXPECT_EQ(agent->stepModes, (std::vector<int32_t>{5})) << "the return's step-out test";
}

}  // namespace

// An agent that is installed but not active: the plain loop runs until a
// breakpoint bit, whose hook holds the thread from then on, so that every
// later instruction must reach the hook, in the loop body's own runs and in
// the methods they call too.
class HoldingAgent final : public NullAgent {
public:
    uint32_t debugHook(vm::Context* ctx, uint32_t word) override {
        hookedPcs.push_back(ctx->pc);
        if ((word & 0x10000000u) != 0) {
            ctx->holdFlag = 1;
        }
        return word & 0x0FFFFFFFu;
    }

    std::vector<uint64_t> hookedPcs;

private:
    ~HoldingAgent() = default;
};

TEST_F(InterpreterTest, HeldThreadHooksEveryInstructionAfterBreakpointInLoopBodyAndCallee) {
    // pc: 0 entry call, 16 end; main 20, 36, loop 64, body 152 push, 168 call,
    // 196 continue; 212 done, 240 return; step 244, 260 add, 288 return.
    load(R"(
        callProgramEntry @main
        endOfCode
main:   growFrame 2
        assign local[1], 0
        countedLoop local[1], 2, loop[2], local[1], loop[1], @done, @ret
        push local[1]
        callMethod @step, 1
        blockContinue
        blockBreak
        blockLoopEnd
        blockReturn
done:   assign r0, local[1]
ret:    returnFromMethod
step:   growFrame 1
        add local[0], 1
        returnFromMethod
    )");
    auto* agent = new HoldingAgent();
    machine.setDebuggerAgent(agent);
    // The word is little-endian, so 0x10 in its fourth byte sets the bit 0x10000000 on the add at
    // 260.
    code()[260 + 3] |= 0x10;
    EXPECT_EQ(exec::interpret(ctx), 0);
    EXPECT_EQ(r(0), 2);
    // In the first pass nothing is hooked before the add. From there on the list follows execution
    // through the second pass, with local[1] at 1, and on to 212, 240 and 16. The loop instruction
    // at 64 does not show up again: the continue at 196 leads straight to 152, or to 212 once the
    // counter reaches 2.
    EXPECT_EQ(agent->hookedPcs,
              (std::vector<uint64_t>{260, 288, 196, 152, 168, 244, 260, 288, 196, 212, 240, 16}));
    ctx->holdFlag = 0;
}

TEST_F(InterpreterTest, NestedCallWithAnExceptionPendingDropsItsArgumentsAndRunsNothing) {
    load(R"(
        growFrame 2
        assign r0, 5
        returnFromMethod
    )");
    ctx->pushCallFrame(0);
    uint64_t before = ctx->stackSize();
    vm::Value argument;
    argument.setInt(1);
    ASSERT_TRUE(ctx->pushLocal(argument));
    ASSERT_TRUE(ctx->pushLocal(argument));
    // Set after the pushes, so that the call meets two arguments it has to drop although it may
    // not run the method.
    ctx->exceptionPending = 1;
    EXPECT_EQ(exec::runNestedCall(ctx, code(), 2, nullptr), exec::CALL_EXCEPTION_OUTSIDE);
    ctx->exceptionPending = 0;
    EXPECT_EQ(ctx->stackSize(), before) << "the pushed arguments are gone";
    EXPECT_EQ(r(0), 0) << "nothing ran";
}
