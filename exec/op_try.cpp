// Try blocks, finally blocks, throw and interrupt.

#include "exec/exceptions.h"
#include "exec/handlers.h"
#include "exec/instruction.h"
#include "exec/interpreter.h"
#include "exec/operands.h"
#include "foundation/printf.h"
#include "vm/context.h"
#include "vm/tryframe.h"
#include "vm/value.h"

namespace exec {

namespace {

// A register's content moves to the vector's top; the register is left null and
// still owned by the Context.
void moveRegisterOnto(vm::Context* ctx, vm::Value& reg, qostl::qoVector<vm::Value>& stack) {
    // A push that returns 0 stored nothing, so the content has no new holder and is released here
    // instead of moved.
    if (stack.pushBack(reg) == 0) {
        reg.clear();
        return;
    }
    // reset, not clear: the element in the vector now holds the content, and releasing it here
    // would take it away from that element. The owner is set again afterwards because the register
    // stays in use by the Context.
    reg.reset();
    reg.setOwner(ctx);
}

// The vector's top moves into the register (its old content released).
void moveTopIntoRegister(vm::Value& reg, qostl::qoVector<vm::Value>& stack) {
    // With nothing saved, the register keeps its present content.
    if (stack.size == 0) {
        return;
    }
    vm::Value* top = stack.at(stack.size - 1);
    // The old content goes first, since copyBits overwrites it without a release. The top is then
    // reset before the pop, so that popping finds nothing left to release.
    reg.clear();
    reg.copyBits(*top);
    top->reset();
    stack.popBack();
}

}  // namespace

// Operand 0 becomes part of the text: 3 raises an illegal-argument exception reading "Interrupt
// Exception:3".
int32_t op_interrupt(vm::Context* ctx) {
    setPendingLength(ctx, instructionLength(OP_interrupt));
    qostl::qoString message = qostl::formatToString("Interrupt Exception:%d", operandInt(ctx, 0));
    throwIllegalArgumentString(ctx, message);
    message.destroy();
    advancePc(ctx);
    return RUN_CONTINUE;
}

// Closes what op_setFinallyState and op_enterTry opened: the state leaves its stack for
// finallyState, where op_jumpOnFinallyState tests it, and R4 returns from savedR4Stack.
int32_t op_endFinally(vm::Context* ctx) {
    setPendingLength(ctx, instructionLength(OP_endFinally));
    qostl::qoVector<int32_t>& states = ctx->finallyStateStack;
    int32_t state = 0;
    if (states.size != 0) {
        state = *states.at(states.size - 1);
        states.popBack();
    }
    ctx->finallyState = state;
    moveTopIntoRegister(ctx->registers[4], ctx->savedR4Stack);
    // State 1 means op_setFinallyState pushed R0 on the locals stack, so it is taken back here,
    // undoing what the finally body did to R0.
    if (state == 1 && ctx->stackSize() != 0) {
        ctx->localsStack->popValue(ctx->registers[0]);
    }
    advancePc(ctx);
    return RUN_CONTINUE;
}

int32_t op_setFinallyState(vm::Context* ctx) {
    setPendingLength(ctx, instructionLength(OP_setFinallyState));
    int32_t state = operandInt(ctx, 0);
    if (state == 1) {
        ctx->pushLocal(ctx->registers[0]);
    }
    qostl::qoVector<int32_t>& states = ctx->finallyStateStack;
    // The top entry is overwritten, not stacked, so repeated settings inside one block leave one
    // entry for op_endFinally to pop.
    if (states.size != 0) {
        *states.at(states.size - 1) = state;
    } else {
        states.pushBack(state);
    }
    advancePc(ctx);
    return RUN_CONTINUE;
}

// Clauses gather on the frame being built, before op_enterTry makes it current.
int32_t op_addCatchClause(vm::Context* ctx) {
    setPendingLength(ctx, instructionLength(OP_addCatchClause));
    if (ctx->tryFrameBuilding != nullptr) {
        ctx->tryFrameBuilding->addCatchClause(ctx);
    }
    advancePc(ctx);
    return RUN_CONTINUE;
}

int32_t op_enterTry(vm::Context* ctx) {
    setPendingLength(ctx, instructionLength(OP_enterTry));
    vm::TryFrame* frame = ctx->tryFrameBuilding;
    // The outer frame is saved before the new one replaces it; if that push fails, the new frame
    // is not installed and stays the one being built.
    if (frame != nullptr && ctx->outerTryFrames.pushBack(ctx->currentTryFrame) != 0) {
        frame->snapshot(ctx);
        frame->depth = ctx->nestingDepth;
        ctx->currentTryFrame = frame;
        ctx->tryFrameBuilding = vm::TryFrame::create();
    }
    // R4 is saved even when no frame was installed, because op_endFinally pops it regardless.
    moveRegisterOnto(ctx, ctx->registers[4], ctx->savedR4Stack);
    advancePc(ctx);
    return RUN_CONTINUE;
}

int32_t op_leaveTry(vm::Context* ctx) {
    setPendingLength(ctx, instructionLength(OP_leaveTry));
    if (ctx->currentTryFrame != nullptr) {
        popTryFrame(ctx, false);
    }
    advancePc(ctx);
    return RUN_CONTINUE;
}

int32_t op_throwValue(vm::Context* ctx) {
    // The dispatch decides where execution goes on; the length only matters when
    // nothing could be raised, so that the throw is not executed again.
    setPendingLength(ctx, instructionLength(OP_throwValue));
    vm::Value thrown;
    loadOperand(ctx, 0, thrown);
    // Only objects can be thrown; a number or null raises the null-pointer exception instead.
    if (thrown.typeCode() == vm::TYPE_OBJECT) {
        raiseException(ctx, thrown);
    } else {
        throwNullPointer(ctx);
    }
    thrown.clear();
    advancePc(ctx);
    return RUN_CONTINUE;
}

int32_t op_jumpOnFinallyState(vm::Context* ctx) {
    setPendingLength(ctx, instructionLength(OP_jumpOnFinallyState));
    if (ctx->finallyState == operandInt(ctx, 0)) {
        // The distance counts from the end of this instruction, so 0 means the next one and a
        // negative value jumps back. setPc has already placed pc, hence the return without
        // advancePc.
        auto displacement = static_cast<int64_t>(operandValueRaw(ctx, 1));
        setPc(ctx, instructionEnd(ctx) + static_cast<uint64_t>(displacement));
        return RUN_CONTINUE;
    }
    advancePc(ctx);
    return RUN_CONTINUE;
}

}  // namespace exec
