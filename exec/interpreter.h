#pragma once
// The interpreter loop and the position rules every instruction handler follows.
//
// interpret runs the instruction stream of one Context on the calling thread:
// fetch the opcode word at code base + pc, clear its debugger bits, dispatch
// through one table of handlers built from exec/opcodes.def, repeat. A handler
// answers RUN_CONTINUE to go on, or the value interpret returns:
//   0         the code ended (opcode 14), an unassigned code was fetched, or a
//             return reached the bottom of this run
//   157..160  a counted loop's body ended with that BlockCode
//   161       an exception travels to an outer nesting depth
//
// Positions: pc is the offset of the current instruction from the code base.
// A handler first records its instruction's length as the pending length; every
// displacement it reads is measured from code base + pc + pending length, and
// advancing adds the pending length to pc. A catch handler entered during the
// work sets the pending length to 0, so the advance then adds nothing.
//
// interpret is re-entrant: a counted loop and a call from native code run a
// nested interpret on the same Context, bounded below by a run base on the call
// stack.

#include <atomic>
#include <cstdint>
#include <cstring>

#include "exec/instruction.h"
#include "vm/context.h"

namespace exec {

constexpr int32_t RUN_CONTINUE = -1;

using OpcodeHandler = int32_t (*)(vm::Context* ctx);

// Runs from the Context's pc until the run ends; see above for the result.
int32_t interpret(vm::Context* ctx);

// The handler the loop dispatches an opcode word to (flag bits ignored).
OpcodeHandler opcodeHandler(uint32_t opcodeWord);

// The RethrowStub: one u32 holding 161 in the runtime's own data. Pointing pc at
// it makes the next fetch leave the current run with 161.
const uint8_t* rethrowStub();
// Sets pc so that the next fetch reads the RethrowStub.
void pointPcAtRethrowStub(vm::Context* ctx);

// --- The position operations of the Context ---------------------------------

inline void setPendingLength(vm::Context* ctx, uint32_t length) {
    ctx->pendingLength = static_cast<int32_t>(length);
}
inline void advancePc(vm::Context* ctx) {
    ctx->pc += static_cast<uint64_t>(static_cast<int64_t>(ctx->pendingLength));
    ctx->pendingLength = 0;
}
inline void setPc(vm::Context* ctx, uint64_t offset) {
    ctx->pc = offset;
}
// The address is worked out in integers: a nested run's code may lie below the
// code base, or the Context may have none, and pc then wraps around it.
inline const uint8_t* currentInstructionAddress(const vm::Context* ctx) {
    return reinterpret_cast<const uint8_t*>(reinterpret_cast<uintptr_t>(ctx->codeBase) + ctx->pc);
}
// The debugger changes flag bits of aligned opcode words while threads run, so
// those are read with a relaxed atomic load; an unaligned word never carries a
// flag the debugger writes.
inline uint32_t loadOpcodeWord(const uint8_t* at) {
    if ((reinterpret_cast<uintptr_t>(at) & 3) == 0) [[likely]] {
        return std::atomic_ref<uint32_t>(
                   *const_cast<uint32_t*>(reinterpret_cast<const uint32_t*>(at)))
            .load(std::memory_order_relaxed);
    }
    uint32_t word;
    std::memcpy(&word, at, sizeof word);
    return word;
}
inline uint32_t currentOpcodeWord(const vm::Context* ctx) {
    return loadOpcodeWord(currentInstructionAddress(ctx));
}
// The end of the current instruction: pc + pending length.
inline uint64_t instructionEnd(const vm::Context* ctx) {
    return ctx->pc + static_cast<uint64_t>(static_cast<int64_t>(ctx->pendingLength));
}
// Code base + pc + pending length + offset.
inline const uint8_t* codeAddressAfter(const vm::Context* ctx, int64_t offset) {
    return reinterpret_cast<const uint8_t*>(reinterpret_cast<uintptr_t>(ctx->codeBase) +
                                            instructionEnd(ctx) + static_cast<uint64_t>(offset));
}
// pc := address - code base - pending length, so that the following advance
// lands exactly on the address.
inline void jumpToAddress(vm::Context* ctx, const uint8_t* address) {
    uint64_t offset =
        reinterpret_cast<uintptr_t>(address) - reinterpret_cast<uintptr_t>(ctx->codeBase);
    ctx->pc = offset - static_cast<uint64_t>(static_cast<int64_t>(ctx->pendingLength));
}

// Operand i of the instruction at `at`, read in place.
inline uint8_t operandKindAt(const uint8_t* at, uint32_t i) {
    return at[operandKindOffset(i)];
}
inline uint64_t operandValueAt(const uint8_t* at, uint32_t i) {
    uint64_t value;
    std::memcpy(&value, at + operandValueOffset(i), sizeof value);
    return value;
}
// Operand i of the current instruction, read in place.
inline uint8_t operandKind(const vm::Context* ctx, uint32_t i) {
    return operandKindAt(currentInstructionAddress(ctx), i);
}
inline uint64_t operandValueRaw(const vm::Context* ctx, uint32_t i) {
    return operandValueAt(currentInstructionAddress(ctx), i);
}
inline int32_t operandInt(const vm::Context* ctx, uint32_t i) {
    return static_cast<int32_t>(static_cast<uint32_t>(operandValueRaw(ctx, i)));
}
// The address of the bytes of the StringPoolRecord that operand i's displacement
// names (the record plus 28).
const uint8_t* stringRecordBytes(const vm::Context* ctx, uint32_t i);

// --- Nested runs and returns -------------------------------------------------

inline void enterNested(vm::Context* ctx) {
    ++ctx->nestingDepth;
}
inline void leaveNested(vm::Context* ctx) {
    --ctx->nestingDepth;
}
// Pushes the return position (pc + pending length) on the call stack and the run
// base on the run bases, and makes the call-stack size the new run base. False
// when the stacks could not grow (nothing changed then).
bool beginNestedRun(vm::Context* ctx);
// Ends a call or a run: true when the call stack holds more entries than the run
// base (pc := the popped entry); false when this run's bottom was reached (the
// outer run base is restored and its return position dropped) or when no run
// base is left.
bool popReturn(vm::Context* ctx);
// Dispatches the pending exception when the Context has one: 0 nothing pending,
// 1 it stays pending for an outer depth, 2 a catch handler was entered.
int32_t dispatchPending(vm::Context* ctx);

// Pushes pc + pending length as a return position; with 100,000 positions on
// the call stack already, raises /StackOverflowException instead and answers
// false.
bool pushReturnAddress(vm::Context* ctx);
int32_t throwStackOverflow(vm::Context* ctx);

// Whether the calling thread's stack is too nearly used up for one more nested
// interpreter run. Every counted loop and every call from native code runs an
// interpreter run inside the current one, so a program well within the call
// limit could otherwise use the stack up and crash; the runs that start one
// raise /StackOverflowException instead when this answers true.
bool nativeStackExhausted();

// The common end of the instructions that return from a method or a native
// call: continue at the popped position, or leave the run with 0 at its bottom.
inline int32_t returnThroughCallStack(vm::Context* ctx) {
    return popReturn(ctx) ? RUN_CONTINUE : 0;
}
// The end of a native body (a stub or a foreign call), called once the native
// has returned: the nesting depth is lowered again and the native's frame
// popped, then the run leaves with 161 when the exception must travel outward,
// goes on at the catch handler, or returns.
int32_t finishNativeCall(vm::Context* ctx);

}  // namespace exec
