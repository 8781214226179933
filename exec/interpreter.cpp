#include "exec/interpreter.h"

#include <array>
#include <atomic>

#include "exec/countedloop.h"
#include "exec/exceptions.h"
#include "exec/fastpaths.h"
#include "exec/handlers.h"
#include "exec/image_format.h"
#include "exec/operand.h"
#include "platform/stackthread.h"
#include "vm/class.h"
#include "vm/debuggee.h"
#include "vm/globals.h"
#include "vm/virtualmachine.h"

namespace exec {

namespace {

// The RethrowStub lives in the runtime's own constant data, never in an image.
alignas(4) constexpr uint32_t RETHROW_STUB_WORD = BLOCK_RETHROW;

// Unassigned codes, and the abstract-method body, end the run as if the code had
// ended.
int32_t op_unassigned(vm::Context*) {
    return 0;
}

int32_t op_endOfCode(vm::Context*) {
    return 0;
}

template <uint32_t Code>
int32_t op_blockCode(vm::Context*) {
    return static_cast<int32_t>(Code);
}

int32_t op_nopAdvance(vm::Context* ctx) {
    setPendingLength(ctx, instructionLength(currentOpcodeWord(ctx) & OPCODE_MASK));
    advancePc(ctx);
    return RUN_CONTINUE;
}

// Every name of exec/opcodes.def has its op_ handler, which the labels of the
// loop below call by name.
int32_t op_nop(vm::Context* ctx) {
    return op_nopAdvance(ctx);
}
int32_t op_nopWide(vm::Context* ctx) {
    return op_nopAdvance(ctx);
}
int32_t op_abstractMethod(vm::Context* ctx) {
    return op_unassigned(ctx);
}
int32_t op_blockContinue(vm::Context* ctx) {
    return op_blockCode<BLOCK_CONTINUE>(ctx);
}
int32_t op_blockBreak(vm::Context* ctx) {
    return op_blockCode<BLOCK_BREAK>(ctx);
}
int32_t op_blockLoopEnd(vm::Context* ctx) {
    return op_blockCode<BLOCK_LOOP_END>(ctx);
}
int32_t op_blockReturn(vm::Context* ctx) {
    return op_blockCode<BLOCK_RETURN>(ctx);
}
int32_t op_blockRethrow(vm::Context* ctx) {
    return op_blockCode<BLOCK_RETHROW>(ctx);
}

struct BuiltHandler {
    uint32_t opcode;
    OpcodeHandler handler;
};

// The handlers of the assigned codes.
constexpr BuiltHandler BUILT_HANDLERS[] = {
    {OP_callMethod, &op_callMethod},
    {OP_nativeStub, &op_nativeStub},
    {OP_returnFromMethod, &op_returnFromMethod},
    {OP_endOfCode, &op_endOfCode},
    {OP_callProgramEntry, &op_callProgramEntry},
    {OP_push, &op_push},
    {OP_pop, &op_pop},
    {OP_loadField, &op_loadField},
    {OP_loadElement, &op_loadElement},
    {OP_growFrame, &op_growFrame},
    {OP_nop, &op_nop},
    {OP_popFrame, &op_popFrame},
    {OP_abstractMethod, &op_abstractMethod},
    {OP_nopWide, &op_nopWide},
    {OP_assign, &op_assign},
    {OP_blockContinue, &op_blockContinue},
    {OP_blockBreak, &op_blockBreak},
    {OP_blockLoopEnd, &op_blockLoopEnd},
    {OP_blockReturn, &op_blockReturn},
    {OP_blockRethrow, &op_blockRethrow},
    {OP_shl, &op_shl},
    {OP_shr, &op_shr},
    {OP_shlAssign, &op_shlAssign},
    {OP_shrAssign, &op_shrAssign},
    {OP_rem, &op_rem},
    {OP_remAssign, &op_remAssign},
    {OP_bitAnd, &op_bitAnd},
    {OP_bitOr, &op_bitOr},
    {OP_bitXor, &op_bitXor},
    {OP_bitAndAssign, &op_bitAndAssign},
    {OP_bitOrAssign, &op_bitOrAssign},
    {OP_bitXorAssign, &op_bitXorAssign},
    {OP_add, &op_add},
    {OP_sub, &op_sub},
    {OP_mul, &op_mul},
    {OP_div, &op_div},
    {OP_addAssign, &op_addAssign},
    {OP_subAssign, &op_subAssign},
    {OP_mulAssign, &op_mulAssign},
    {OP_divAssign, &op_divAssign},
    {OP_preIncrement, &op_preIncrement},
    {OP_preDecrement, &op_preDecrement},
    {OP_postIncrement, &op_postIncrement},
    {OP_postDecrement, &op_postDecrement},
    {OP_assignDouble, &op_assignDouble},
    {OP_assignInt, &op_assignInt},
    {OP_assignLong, &op_assignLong},
    {OP_assignChar, &op_assignChar},
    {OP_assignByte, &op_assignByte},
    {OP_assignShort, &op_assignShort},
    {OP_compare, &op_compare},
    {OP_bitNot, &op_bitNot},
    {OP_logicalNot, &op_logicalNot},
    {OP_switchTable, &op_switchTable},
    {OP_jump, &op_jump},
    {OP_jumpIfLess, &op_jumpIfLess},
    {OP_jumpIfGreater, &op_jumpIfGreater},
    {OP_jumpIfGreaterEqual, &op_jumpIfGreaterEqual},
    {OP_jumpIfLessEqual, &op_jumpIfLessEqual},
    {OP_jumpIfEqual, &op_jumpIfEqual},
    {OP_jumpIfNotEqual, &op_jumpIfNotEqual},
    {OP_jumpIndirect, &op_jumpIndirect},
    {OP_jumpIndirectIfLess, &op_jumpIndirectIfLess},
    {OP_jumpIndirectIfGreater, &op_jumpIndirectIfGreater},
    {OP_jumpIndirectIfGreaterEqual, &op_jumpIndirectIfGreaterEqual},
    {OP_jumpIndirectIfLessEqual, &op_jumpIndirectIfLessEqual},
    {OP_jumpIndirectIfEqual, &op_jumpIndirectIfEqual},
    {OP_jumpIndirectIfNotEqual, &op_jumpIndirectIfNotEqual},
    {OP_countedLoop, &op_countedLoop},
    {OP_interrupt, &op_interrupt},
    {OP_endFinally, &op_endFinally},
    {OP_setFinallyState, &op_setFinallyState},
    {OP_addCatchClause, &op_addCatchClause},
    {OP_enterTry, &op_enterTry},
    {OP_leaveTry, &op_leaveTry},
    {OP_throwValue, &op_throwValue},
    {OP_jumpOnFinallyState, &op_jumpOnFinallyState},
    {OP_returnFromClosure, &op_returnFromClosure},
    {OP_loadThis, &op_loadThis},
    {OP_saveThis, &op_saveThis},
    {OP_endInitializer, &op_endInitializer},
    {OP_openClosureFrame, &op_openClosureFrame},
    {OP_bindClosure, &op_bindClosure},
    {OP_enterObject, &op_enterObject},
    {OP_leaveObject, &op_leaveObject},
    {OP_saveRegisters, &op_saveRegisters},
    {OP_restoreRegisters, &op_restoreRegisters},
    {OP_newObject, &op_newObject},
    {OP_newArrayFromDims, &op_newArrayFromDims},
    {OP_newArrayFromElements, &op_newArrayFromElements},
    {OP_newArrayFromConstant, &op_newArrayFromConstant},
    {OP_pushDouble, &op_pushDouble},
    {OP_pushInt, &op_pushInt},
    {OP_pushLong, &op_pushLong},
    {OP_pushChar, &op_pushChar},
    {OP_pushByte, &op_pushByte},
    {OP_pushShort, &op_pushShort},
    {OP_pushAddress, &op_pushAddress},
    {OP_loadStatic, &op_loadStatic},
    {OP_loadMethodEntry, &op_loadMethodEntry},
    {OP_loadGroupMethodEntry, &op_loadGroupMethodEntry},
    {OP_convertValue, &op_convertValue},
    {OP_castArray, &op_castArray},
    {OP_storeElement, &op_storeElement},
    {OP_elementPreIncrement, &op_elementPreIncrement},
    {OP_elementPreDecrement, &op_elementPreDecrement},
    {OP_elementPostIncrement, &op_elementPostIncrement},
    {OP_elementPostDecrement, &op_elementPostDecrement},
    {OP_elementShlAssign, &op_elementShlAssign},
    {OP_elementShrAssign, &op_elementShrAssign},
    {OP_elementAddAssign, &op_elementAddAssign},
    {OP_elementSubAssign, &op_elementSubAssign},
    {OP_elementMulAssign, &op_elementMulAssign},
    {OP_elementDivAssign, &op_elementDivAssign},
    {OP_elementRemAssign, &op_elementRemAssign},
    {OP_elementAndAssign, &op_elementAndAssign},
    {OP_elementOrAssign, &op_elementOrAssign},
    {OP_elementXorAssign, &op_elementXorAssign},
    {OP_fieldPreIncrement, &op_fieldPreIncrement},
    {OP_fieldPreDecrement, &op_fieldPreDecrement},
    {OP_fieldPostIncrement, &op_fieldPostIncrement},
    {OP_fieldPostDecrement, &op_fieldPostDecrement},
    {OP_fieldAssign, &op_fieldAssign},
    {OP_fieldShlAssign, &op_fieldShlAssign},
    {OP_fieldShrAssign, &op_fieldShrAssign},
    {OP_fieldAddAssign, &op_fieldAddAssign},
    {OP_fieldSubAssign, &op_fieldSubAssign},
    {OP_fieldMulAssign, &op_fieldMulAssign},
    {OP_fieldDivAssign, &op_fieldDivAssign},
    {OP_fieldRemAssign, &op_fieldRemAssign},
    {OP_fieldAndAssign, &op_fieldAndAssign},
    {OP_fieldOrAssign, &op_fieldOrAssign},
    {OP_fieldXorAssign, &op_fieldXorAssign},
    {OP_callForeign, &op_callForeign},
    {OP_monitorEnter, &op_monitorEnter},
    {OP_monitorWait, &op_monitorWait},
    {OP_monitorTimedWait, &op_monitorTimedWait},
    {OP_monitorNotify, &op_monitorNotify},
    {OP_monitorNotifyAll, &op_monitorNotifyAll},
    {OP_readLock, &op_readLock},
    {OP_writeLock, &op_writeLock},
    {OP_monitorExit, &op_monitorExit},
    {OP_readUnlock, &op_readUnlock},
    {OP_writeUnlock, &op_writeUnlock},
};

// Every assigned code is listed in BUILT_HANDLERS (checked below), so no entry
// keeps the placeholder of its assigned code.
constexpr std::array<OpcodeHandler, OPCODE_LIMIT> buildDispatchTable() {
    std::array<OpcodeHandler, OPCODE_LIMIT> table{};
    for (OpcodeHandler& handler : table) {
        handler = &op_unassigned;
    }
    for (const BuiltHandler& built : BUILT_HANDLERS) {
        table[built.opcode] = built.handler;
    }
    return table;
}

constexpr std::array<OpcodeHandler, OPCODE_LIMIT> DISPATCH_TABLE = buildDispatchTable();

constexpr bool everyCodeHandled() {
    std::array<bool, OPCODE_LIMIT> handled{};
#define OPCODE(number, length, name, operands)
#define UNASSIGNED(number) handled[number] = true;
#include "exec/opcodes.def"
    for (const BuiltHandler& built : BUILT_HANDLERS) {
        handled[built.opcode] = true;
    }
    for (bool h : handled) {
        if (!h) {
            return false;
        }
    }
    return true;
}

static_assert(everyCodeHandled(), "every assigned opcode needs its handler");

static_assert(DISPATCH_TABLE[77] == &op_unassigned && DISPATCH_TABLE[94] == &op_unassigned,
              "77 and 94 must end the run instead of repeating for ever");

}  // namespace

OpcodeHandler opcodeHandler(uint32_t opcodeWord) {
    uint32_t opcode = opcodeWord & OPCODE_MASK;
    return opcode < OPCODE_LIMIT ? DISPATCH_TABLE[opcode] : &op_unassigned;
}

namespace {

// Whether the agent's hook must see this instruction: a breakpoint bit, the hold
// flag or a step in progress. Otherwise the hook would only cache the word's
// line-start bits, which matter to steps alone.
bool hookNeeded(const vm::Context* ctx, uint32_t word) {
    return (word & OPCODE_BREAKPOINT) != 0 ||
           std::atomic_ref<uint8_t>(const_cast<uint8_t&>(ctx->holdFlag))
                   .load(std::memory_order_relaxed) != 0 ||
           std::atomic_ref<int32_t>(const_cast<int32_t&>(ctx->stepMode))
                   .load(std::memory_order_relaxed) != 0;
}

// The opcode of the instruction at pc, after the agent's hook when it must see it.
uint32_t hookedOpcode(vm::Context* ctx, vm::XDebuggeeClient* agent) {
    uint32_t word = currentOpcodeWord(ctx);
    return (hookNeeded(ctx, word) ? agent->debugHook(ctx, word) : word) & OPCODE_MASK;
}

int32_t dispatch(vm::Context* ctx, uint32_t opcode) {
    OpcodeHandler handler = opcode < OPCODE_LIMIT ? DISPATCH_TABLE[opcode] : &op_unassigned;
    return handler(ctx);
}

// A debugger reached over TCP stops the main thread in the program entry: its
// first instruction runs, and the thread stops before the second, after that
// instruction's hook.
int32_t pauseInProgramEntry(vm::Context* ctx, vm::XDebuggeeClient* agent) {
    int32_t result = dispatch(ctx, hookedOpcode(ctx, agent));
    if (result != RUN_CONTINUE) {
        return result;
    }
    uint32_t opcode = hookedOpcode(ctx, agent);
    std::atomic_ref<uint8_t>(ctx->holdFlag).store(1, std::memory_order_relaxed);
    agent->suspendForDebugger(ctx, true, nullptr);
    return dispatch(ctx, opcode);
}

// The loop with the debugger's chance before every instruction.
int32_t interpretWithAgent(vm::Context* ctx, vm::XDebuggeeClient* agent) {
    for (;;) {
        uint32_t opcode = hookedOpcode(ctx, agent);
        int32_t result = dispatch(ctx, opcode);
        if (opcode == OP_callProgramEntry && result == RUN_CONTINUE) [[unlikely]] {
            if (agent->isTcp()) {
                result = pauseInProgramEntry(ctx, agent);
            }
        }
        if (result != RUN_CONTINUE) {
            return result;
        }
    }
}

// An agent matters for this run when a debugger is connected or reached over
// TCP. Otherwise only a breakpoint bit in the image, the hold flag or the hook
// byte (set in every listed Context when a debugger connects) makes it act,
// which the plain loop watches for.
bool agentActive(vm::XDebuggeeClient* agent) {
    return agent->isConnected() || agent->isTcp();
}

// A breakpoint bit, or the hold or hook byte (one load for both): the debugger
// wants this thread, or a debugger has connected during the run.
bool agentWanted(const vm::Context* ctx, uint32_t word) {
    return (word & OPCODE_BREAKPOINT) != 0 ||
           std::atomic_ref<uint16_t>(const_cast<uint16_t&>(ctx->debugStopWord))
                   .load(std::memory_order_relaxed) != 0;
}

// --- The plain loop ------------------------------------------------------------
//
// One function with a label per opcode, generated from exec/opcodes.def, and a
// dispatch at the end of every label (computed goto). pc and the code base live
// in locals; pc is written back to the Context before anything that can read it
// runs: every out-of-line handler, and the calls a quick form makes into the
// object model (a push, a frame, a return, this). A label first tries the quick
// form of its instruction (fastOp below), which either does the instruction's
// whole work or nothing; otherwise the handler runs as it would from a table.

// What a quick form answers when it did nothing.
constexpr int32_t FAST_NOT_TAKEN = -2;

template <uint32_t Code>
[[gnu::always_inline]] inline int32_t fastOp(vm::Context*, const uint8_t*, uint64_t&) {
    return FAST_NOT_TAKEN;
}

template <QuickOp Q, bool COMPOUND>
[[gnu::always_inline]] inline int32_t fastArithmetic(vm::Context* ctx, const uint8_t* at,
                                                     uint64_t& pc) {
    if (!quickArithmetic<Q, COMPOUND>(ctx, at)) {
        return FAST_NOT_TAKEN;
    }
    pc += 28;
    return RUN_CONTINUE;
}

template <>
[[gnu::always_inline]] inline int32_t fastOp<OP_add>(vm::Context* ctx, const uint8_t* at,
                                                     uint64_t& pc) {
    return fastArithmetic<QuickOp::ADD, false>(ctx, at, pc);
}
template <>
[[gnu::always_inline]] inline int32_t fastOp<OP_sub>(vm::Context* ctx, const uint8_t* at,
                                                     uint64_t& pc) {
    return fastArithmetic<QuickOp::SUB, false>(ctx, at, pc);
}
template <>
[[gnu::always_inline]] inline int32_t fastOp<OP_mul>(vm::Context* ctx, const uint8_t* at,
                                                     uint64_t& pc) {
    return fastArithmetic<QuickOp::MUL, false>(ctx, at, pc);
}
template <>
[[gnu::always_inline]] inline int32_t fastOp<OP_addAssign>(vm::Context* ctx, const uint8_t* at,
                                                           uint64_t& pc) {
    return fastArithmetic<QuickOp::ADD, true>(ctx, at, pc);
}
template <>
[[gnu::always_inline]] inline int32_t fastOp<OP_subAssign>(vm::Context* ctx, const uint8_t* at,
                                                           uint64_t& pc) {
    return fastArithmetic<QuickOp::SUB, true>(ctx, at, pc);
}
template <>
[[gnu::always_inline]] inline int32_t fastOp<OP_mulAssign>(vm::Context* ctx, const uint8_t* at,
                                                           uint64_t& pc) {
    return fastArithmetic<QuickOp::MUL, true>(ctx, at, pc);
}

template <>
[[gnu::always_inline]] inline int32_t fastOp<OP_compare>(vm::Context* ctx, const uint8_t* at,
                                                         uint64_t& pc) {
    int32_t result;
    if (!quickCompare(ctx, at, result)) {
        return FAST_NOT_TAKEN;
    }
    ctx->compareResult = result;
    pc += 28;
    return RUN_CONTINUE;
}

template <>
[[gnu::always_inline]] inline int32_t fastOp<OP_assign>(vm::Context* ctx, const uint8_t* at,
                                                        uint64_t& pc) {
    if (!quickAssign(ctx, at)) {
        return FAST_NOT_TAKEN;
    }
    pc += 28;
    return RUN_CONTINUE;
}

// The conditional jumps read the compare result the way their handlers do.
template <uint32_t Code>
constexpr bool jumpTaken(int32_t r) {
    if constexpr (Code == OP_jumpIfLess) {
        return r == -1;
    } else if constexpr (Code == OP_jumpIfGreater) {
        return r == 1;
    } else if constexpr (Code == OP_jumpIfGreaterEqual) {
        return r >= 0;
    } else if constexpr (Code == OP_jumpIfLessEqual) {
        return r <= 0;
    } else if constexpr (Code == OP_jumpIfEqual) {
        return r == 0;
    } else {
        return r != 0;
    }
}

template <uint32_t Code>
[[gnu::always_inline]] inline int32_t fastJumpIf(vm::Context* ctx, const uint8_t* at,
                                                 uint64_t& pc) {
    uint64_t next = pc + 16;
    pc = jumpTaken<Code>(ctx->compareResult) ? next + operandValueAt(at, 0) : next;
    return RUN_CONTINUE;
}

template <>
[[gnu::always_inline]] inline int32_t fastOp<OP_jump>(vm::Context*, const uint8_t* at,
                                                      uint64_t& pc) {
    pc += 16 + operandValueAt(at, 0);
    return RUN_CONTINUE;
}
template <>
[[gnu::always_inline]] inline int32_t fastOp<OP_jumpIfLess>(vm::Context* ctx, const uint8_t* at,
                                                            uint64_t& pc) {
    return fastJumpIf<OP_jumpIfLess>(ctx, at, pc);
}
template <>
[[gnu::always_inline]] inline int32_t fastOp<OP_jumpIfGreater>(vm::Context* ctx, const uint8_t* at,
                                                               uint64_t& pc) {
    return fastJumpIf<OP_jumpIfGreater>(ctx, at, pc);
}
template <>
[[gnu::always_inline]] inline int32_t fastOp<OP_jumpIfGreaterEqual>(vm::Context* ctx,
                                                                    const uint8_t* at,
                                                                    uint64_t& pc) {
    return fastJumpIf<OP_jumpIfGreaterEqual>(ctx, at, pc);
}
template <>
[[gnu::always_inline]] inline int32_t fastOp<OP_jumpIfLessEqual>(vm::Context* ctx,
                                                                 const uint8_t* at, uint64_t& pc) {
    return fastJumpIf<OP_jumpIfLessEqual>(ctx, at, pc);
}
template <>
[[gnu::always_inline]] inline int32_t fastOp<OP_jumpIfEqual>(vm::Context* ctx, const uint8_t* at,
                                                             uint64_t& pc) {
    return fastJumpIf<OP_jumpIfEqual>(ctx, at, pc);
}
template <>
[[gnu::always_inline]] inline int32_t fastOp<OP_jumpIfNotEqual>(vm::Context* ctx, const uint8_t* at,
                                                                uint64_t& pc) {
    return fastJumpIf<OP_jumpIfNotEqual>(ctx, at, pc);
}

// A local or register pushed straight from its cell.
template <>
[[gnu::always_inline]] inline int32_t fastOp<OP_push>(vm::Context* ctx, const uint8_t* at,
                                                      uint64_t& pc) {
    vm::Value* cell = localOrRegisterCellAt(ctx, at, 0);
    if (cell == nullptr) {
        return FAST_NOT_TAKEN;
    }
    ctx->pc = pc;
    if (!ctx->pushLocal(*cell)) {
        return FAST_NOT_TAKEN;
    }
    pc += 16;
    return RUN_CONTINUE;
}

// A frame already as large as asked needs no call.
template <>
[[gnu::always_inline]] inline int32_t fastOp<OP_growFrame>(vm::Context* ctx, const uint8_t* at,
                                                           uint64_t& pc) {
    uint32_t slots = static_cast<uint32_t>(operandValueAt(at, 0));
    vm::Closesure* stack = ctx->localsStack;
    if (stack->frameSize() < slots) {
        ctx->pc = pc;
        if (!stack->growFrame(slots)) {
            return FAST_NOT_TAKEN;
        }
    }
    pc += 16;
    return RUN_CONTINUE;
}

// A call to a displacement or to a method of an object in this, when the call
// stack has room for the return position without growing: the frame is opened
// over the arguments and the run goes on at the target.
template <>
[[gnu::always_inline]] inline int32_t fastOp<OP_callMethod>(vm::Context* ctx, const uint8_t* at,
                                                            uint64_t& pc) {
    uint8_t kind = operandKindAt(at, 0);
    uint64_t value = operandValueAt(at, 0);
    const uint8_t* target;
    if (kind == OPERAND_DISPLACEMENT) {
        target = reinterpret_cast<const uint8_t*>(reinterpret_cast<uintptr_t>(at) + 28 + value);
    } else if (kind == OPERAND_METHOD && ctx->thisValue.typeCode() == vm::TYPE_OBJECT) {
        target = static_cast<const uint8_t*>(
            ctx->thisValue.methodCell(operandLevel(value), operandIndex(value)));
        if (target == nullptr) {
            return FAST_NOT_TAKEN;
        }
    } else {
        return FAST_NOT_TAKEN;
    }
    qostl::qoVector<uint64_t>& calls = ctx->callStack;
    if (calls.size >= vm::Context::MAX_CALL_DEPTH || calls.size >= calls.capacity) {
        return FAST_NOT_TAKEN;
    }
    ctx->pc = pc;
    uint32_t argc = static_cast<uint32_t>(operandValueAt(at, 1));
    if (!ctx->pushCallFrame(argc)) {
        return FAST_NOT_TAKEN;
    }
    calls.data[calls.size++] = pc + 28;
    pc = reinterpret_cast<uintptr_t>(target) - reinterpret_cast<uintptr_t>(ctx->codeBase);
    return RUN_CONTINUE;
}

// A return with no step in progress: the frame goes and the run continues at
// the popped position, or leaves at its bottom.
template <>
[[gnu::always_inline]] inline int32_t fastOp<OP_returnFromMethod>(vm::Context* ctx, const uint8_t*,
                                                                  uint64_t& pc) {
    if (std::atomic_ref<int32_t>(ctx->stepMode).load(std::memory_order_relaxed) != 0) {
        return FAST_NOT_TAKEN;
    }
    ctx->pc = pc;
    if (ctx->localsStack != nullptr) {
        ctx->localsStack->popFrame();
    }
    qostl::qoVector<uint64_t>& calls = ctx->callStack;
    if (calls.size > ctx->runBase) {
        pc = calls.data[--calls.size];
        return RUN_CONTINUE;
    }
    if (!popReturn(ctx)) {
        return 0;
    }
    pc = ctx->pc;
    return RUN_CONTINUE;
}

// An unshared local or register enters this straight from its cell.
template <>
[[gnu::always_inline]] inline int32_t fastOp<OP_enterObject>(vm::Context* ctx, const uint8_t* at,
                                                             uint64_t& pc) {
    vm::Value* cell = localOrRegisterCellAt(ctx, at, 0);
    if (cell == nullptr || (cell->typeByte() & vm::FLAG_SHARED) != 0 || cell->isNull()) {
        return FAST_NOT_TAKEN;
    }
    ctx->pc = pc;
    if (!ctx->enterObject(*cell)) {
        return FAST_NOT_TAKEN;
    }
    pc += 16;
    return RUN_CONTINUE;
}

template <>
[[gnu::always_inline]] inline int32_t fastOp<OP_leaveObject>(vm::Context* ctx, const uint8_t*,
                                                             uint64_t& pc) {
    ctx->pc = pc;
    ctx->popThis();
    pc += 4;
    return RUN_CONTINUE;
}

template <bool WATCH, bool LOOP>
int32_t interpretPlain(vm::Context* ctx, vm::XDebuggeeClient* agent);

// Opcode 105 in the plain loop: the whole loop, all its rounds, is one run of
// the plain loop one C frame further in (so that deep nesting of loops uses the
// thread's stack as before), which runs each round at once without a nested run
// per round.
template <bool WATCH>
int32_t countedLoopInPlace(vm::Context* ctx, vm::XDebuggeeClient* agent) {
    return runCountedLoopNested(ctx, [ctx, agent] { interpretPlain<WATCH, true>(ctx, agent); });
}

// The out-of-line work of an instruction.
template <uint32_t Code, bool WATCH>
[[gnu::always_inline]] inline int32_t callHandler(vm::Context* ctx, vm::XDebuggeeClient* agent,
                                                  OpcodeHandler handler) {
    if constexpr (Code == OP_countedLoop) {
        (void)handler;
        return countedLoopInPlace<WATCH>(ctx, agent);
    } else {
        (void)agent;
        return handler(ctx);
    }
}

// The codes that end a run answer their own value without a call.
template <>
[[gnu::always_inline]] inline int32_t fastOp<OP_endOfCode>(vm::Context*, const uint8_t*,
                                                           uint64_t&) {
    return 0;
}
template <>
[[gnu::always_inline]] inline int32_t fastOp<OP_blockContinue>(vm::Context*, const uint8_t*,
                                                               uint64_t&) {
    return BLOCK_CONTINUE;
}
template <>
[[gnu::always_inline]] inline int32_t fastOp<OP_blockBreak>(vm::Context*, const uint8_t*,
                                                            uint64_t&) {
    return BLOCK_BREAK;
}
template <>
[[gnu::always_inline]] inline int32_t fastOp<OP_blockLoopEnd>(vm::Context*, const uint8_t*,
                                                              uint64_t&) {
    return BLOCK_LOOP_END;
}
template <>
[[gnu::always_inline]] inline int32_t fastOp<OP_blockReturn>(vm::Context*, const uint8_t*,
                                                             uint64_t&) {
    return BLOCK_RETURN;
}
template <>
[[gnu::always_inline]] inline int32_t fastOp<OP_blockRethrow>(vm::Context*, const uint8_t*,
                                                              uint64_t&) {
    return BLOCK_RETHROW;
}

// The label table: one entry per code, in the order of exec/opcodes.def.
constexpr bool codesInOrder() {
    uint32_t next = 0;
    bool inOrder = true;
#define OPCODE(number, length, name, operands) inOrder = inOrder && number == next++;
#define UNASSIGNED(number) inOrder = inOrder && number == next++;
#include "exec/opcodes.def"
    return inOrder && next == OPCODE_LIMIT;
}
static_assert(codesInOrder(), "the label table is indexed by the opcode number");

// WATCH: a debugger agent is installed but not active; each instruction checks
// whether it now wants this thread, and the run then continues in
// interpretWithAgent, which passes every instruction to the hook.
// LOOP: the run is a counted loop at pc. Each round runs from the body until an
// instruction ends it, exactly as a nested run of its own would end, and the
// loop then decides on the next round; the loop's end ends the run.
template <bool WATCH, bool LOOP>
int32_t interpretPlain(vm::Context* ctx, vm::XDebuggeeClient* agent) {
    static const void* const LABELS[OPCODE_LIMIT] = {
#define OPCODE(number, length, name, operands) &&L_##name,
#define UNASSIGNED(number) &&L_unassigned,
#include "exec/opcodes.def"
    };
    const uint8_t* base;
    uint64_t pc;
    const uint8_t* at;
    uint32_t word;
    uint32_t opcode;
    int32_t result;
    CountedLoop loop;

// The end of a run, or of a round of the loop.
#define TMV_LEAVE(value)       \
    do {                       \
        result = (value);      \
        if (LOOP) {            \
            goto L_roundEnded; \
        }                      \
        return result;         \
    } while (0)

#define TMV_DISPATCH()                                                                 \
    do {                                                                               \
        at = reinterpret_cast<const uint8_t*>(reinterpret_cast<uintptr_t>(base) + pc); \
        word = loadOpcodeWord(at);                                                     \
        if constexpr (WATCH) {                                                         \
            if (agentWanted(ctx, word)) [[unlikely]] {                                 \
                ctx->pc = pc;                                                          \
                TMV_LEAVE(interpretWithAgent(ctx, agent));                             \
            }                                                                          \
        }                                                                              \
        opcode = word & OPCODE_MASK;                                                   \
        goto*(opcode < OPCODE_LIMIT ? LABELS[opcode] : &&L_unassigned);                \
    } while (0)

    if (LOOP) {
        loop.begin(ctx);
        goto L_round;
    }
    base = ctx->codeBase;
    pc = ctx->pc;
    TMV_DISPATCH();

#define OPCODE(number, length, name, operands)                   \
    L_##name : result = fastOp<number>(ctx, at, pc);             \
    if (result == RUN_CONTINUE) [[likely]] {                     \
        TMV_DISPATCH();                                          \
    }                                                            \
    ctx->pc = pc;                                                \
    if (result != FAST_NOT_TAKEN) {                              \
        TMV_LEAVE(result);                                       \
    }                                                            \
    result = callHandler<number, WATCH>(ctx, agent, &op_##name); \
    if (result != RUN_CONTINUE) {                                \
        TMV_LEAVE(result);                                       \
    }                                                            \
    base = ctx->codeBase;                                        \
    pc = ctx->pc;                                                \
    TMV_DISPATCH();
#include "exec/opcodes.def"

L_unassigned:
    ctx->pc = pc;
    TMV_LEAVE(0);

L_roundEnded : {
    CountedLoop::After how = loop.endRound(ctx, result);
    if (how != CountedLoop::After::NEXT_ROUND) {
        loop.finish(ctx, how);
        return 0;
    }
}
L_round:
    if (!loop.startRound(ctx)) {
        loop.finish(ctx, CountedLoop::After::DONE);
        return 0;
    }
    base = ctx->codeBase;
    pc = ctx->pc;
    TMV_DISPATCH();
#undef TMV_DISPATCH
#undef TMV_LEAVE
}

}  // namespace

int32_t interpret(vm::Context* ctx) {
    vm::XDebuggeeClient* agent = ctx->machine != nullptr ? ctx->machine->debuggerAgent() : nullptr;
    if (agent == nullptr) {
        return interpretPlain<false, false>(ctx, nullptr);
    }
    if (agentActive(agent)) {
        return interpretWithAgent(ctx, agent);
    }
    return interpretPlain<true, false>(ctx, agent);
}

const uint8_t* rethrowStub() {
    return reinterpret_cast<const uint8_t*>(&RETHROW_STUB_WORD);
}

void pointPcAtRethrowStub(vm::Context* ctx) {
    ctx->pendingLength = 0;
    ctx->pc =
        reinterpret_cast<uintptr_t>(rethrowStub()) - reinterpret_cast<uintptr_t>(ctx->codeBase);
}

const uint8_t* stringRecordBytes(const vm::Context* ctx, uint32_t i) {
    int64_t displacement = static_cast<int64_t>(operandValueRaw(ctx, i));
    return codeAddressAfter(ctx, displacement) + STRING_RECORD_BYTES;
}

bool beginNestedRun(vm::Context* ctx) {
    if (ctx->callStack.pushBack(instructionEnd(ctx)) == 0) {
        return false;
    }
    if (ctx->runBases.pushBack(ctx->runBase) == 0) {
        ctx->callStack.popBack();
        return false;
    }
    ctx->runBase = ctx->callStack.size;
    return true;
}

bool popReturn(vm::Context* ctx) {
    qostl::qoVector<uint64_t>& calls = ctx->callStack;
    if (calls.size > ctx->runBase) {
        ctx->pc = *calls.at(calls.size - 1);
        calls.popBack();
        return true;
    }
    qostl::qoVector<uint64_t>& bases = ctx->runBases;
    if (bases.size != 0) {
        ctx->runBase = *bases.at(bases.size - 1);
        bases.popBack();
        if (calls.size != 0) {
            calls.popBack();
        }
    }
    return false;
}

int32_t dispatchPending(vm::Context* ctx) {
    if (ctx->exceptionPending == 0) {
        return 0;
    }
    return dispatchException(ctx);
}

int32_t throwStackOverflow(vm::Context* ctx) {
    vm::Class* cls = vm::wellKnownClasses().stackOverflowException;
    if (cls == nullptr) {
        return 0;
    }
    vm::Value instance;
    int32_t result = 0;
    if (cls->newInstance(ctx, &instance)) {
        result = raiseException(ctx, instance);
    }
    instance.clear();
    return result;
}

namespace {

// What one more nested run may take of the stack at the most: the handlers,
// natives and callbacks between two nested runs, with room to spare (frames are
// several times larger under the sanitizers).
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr uintptr_t NESTED_RUN_STACK_RESERVE = 2u << 20;
#else
constexpr uintptr_t NESTED_RUN_STACK_RESERVE = 256u << 10;
#endif

// The address below which this thread's stack is too nearly used up; 0 until
// asked, 1 when the system does not tell (then nothing is refused).
thread_local uintptr_t stackFloor = 0;

}  // namespace

bool nativeStackExhausted() {
    if (stackFloor == 0) {
        uintptr_t lowest = platform::currentStackLowest();
        stackFloor = lowest == 0 ? 1 : lowest + NESTED_RUN_STACK_RESERVE;
    }
    return reinterpret_cast<uintptr_t>(__builtin_frame_address(0)) < stackFloor;
}

bool pushReturnAddress(vm::Context* ctx) {
    if (ctx->callStack.size >= vm::Context::MAX_CALL_DEPTH) {
        throwStackOverflow(ctx);
        return false;
    }
    if (ctx->callStack.pushBack(instructionEnd(ctx)) == 0) {
        throwOutOfMemory(ctx);
        return false;
    }
    return true;
}

int32_t finishNativeCall(vm::Context* ctx) {
    leaveNested(ctx);
    if (ctx->localsStack != nullptr) {
        ctx->localsStack->popFrame();
    }
    ctx->pendingLength = 0;
    switch (dispatchPending(ctx)) {
        case 1:
            return BLOCK_RETHROW;
        case 2:
            return RUN_CONTINUE;
        default:
            return returnThroughCallStack(ctx);
    }
}

}  // namespace exec
