#include "exec/scriptcalls.h"

#include "exec/exceptions.h"
#include "exec/interpreter.h"
#include "vm/context.h"
#include "vm/value.h"

namespace exec {

namespace {

// Removes the arguments a caller pushed for a call that has nothing to run.
void dropArguments(vm::Context* ctx, int32_t argc) {
    if (argc > 0 && ctx->localsStack != nullptr) {
        uint64_t n = static_cast<uint64_t>(argc);
        uint64_t size = ctx->localsStack->size();
        ctx->localsStack->popSlots(n < size ? n : size);
    }
}

// The answer of a call that raised instead of running: 161 when the exception
// is on its way to an outer try block (an exception nothing takes has ended the
// process already).
int32_t answerRaised(vm::Context* ctx, int32_t dispatched) {
    return dispatched != 0 || ctx->exceptionPending != 0 ? CALL_EXCEPTION_OUTSIDE : CALL_RETURNED;
}

// Ends a run that stopped without returning through its bottom (the end of code
// or an unassigned opcode inside the callee): the run base and the return
// position the nested run pushed go, as a return at the bottom would take them.
void closeUnfinishedRun(vm::Context* ctx, uint64_t runBasesBefore) {
    while (ctx->runBases.size > runBasesBefore) {
        uint64_t base = ctx->runBase;
        while (ctx->callStack.size > base) {
            ctx->callStack.popBack();
        }
        if (ctx->callStack.size != 0) {
            ctx->callStack.popBack();
        }
        ctx->runBase = *ctx->runBases.at(ctx->runBases.size - 1);
        ctx->runBases.popBack();
    }
}

// The state a call keeps while the nested run goes on. The registers and the
// pending exception are moved out and back bit for bit, each cell with its
// owner and the hold it has, so that saving takes no count and runs nothing.
struct SavedCallState {
    uint64_t pc = 0;
    int32_t pendingLength = 0;
    vm::Value exception;
    vm::Value registers[vm::Context::REGISTERS];

    static void moveOut(vm::Value& cell, vm::Value& keep) {
        keep.copyBits(cell);
        cell.resetKeepShared();
    }
    // The cell gives up what the run left in it and takes the kept content back.
    static void moveBack(vm::Value& keep, vm::Value& cell) {
        cell.clear();
        cell.copyBits(keep);
        keep.reset();
    }

    void takeFrom(vm::Context* ctx) {
        pc = ctx->pc;
        pendingLength = ctx->pendingLength;
        moveOut(ctx->pendingException, exception);
        for (uint32_t i = 0; i < vm::Context::REGISTERS; ++i) {
            moveOut(ctx->registers[i], registers[i]);
        }
    }
    void putBack(vm::Context* ctx) {
        ctx->pc = pc;
        ctx->pendingLength = pendingLength;
        moveBack(exception, ctx->pendingException);
        for (uint32_t i = 0; i < vm::Context::REGISTERS; ++i) {
            moveBack(registers[i], ctx->registers[i]);
        }
    }
    void release() {
        exception.clear();
        for (vm::Value& reg : registers) {
            reg.clear();
        }
    }
};

}  // namespace

int32_t runNestedCall(vm::Context* ctx, const void* code, int32_t argc, vm::Value* result) {
    if (ctx == nullptr) {
        return CALL_RETURNED;
    }
    if (ctx->exceptionPending != 0) {
        // Nothing runs, so the arguments pushed for it go as for a call with
        // nothing to run.
        dropArguments(ctx, argc);
        return CALL_EXCEPTION_OUTSIDE;
    }
    if (code == nullptr || ctx->localsStack == nullptr) {
        dropArguments(ctx, argc);
        return CALL_RETURNED;
    }
    // The nested run's return position counts like a script call's, and the run
    // needs room on this thread's stack.
    if (ctx->callStack.size >= vm::Context::MAX_CALL_DEPTH || nativeStackExhausted()) {
        return answerRaised(ctx, throwStackOverflow(ctx));
    }
    uint64_t runBasesBefore = ctx->runBases.size;
    if (!beginNestedRun(ctx)) {
        return answerRaised(ctx, throwOutOfMemory(ctx));
    }
    if (!ctx->pushCallFrame(static_cast<uint64_t>(argc < 0 ? 0 : argc))) {
        closeUnfinishedRun(ctx, runBasesBefore);
        return answerRaised(ctx, throwOutOfMemory(ctx));
    }
    SavedCallState saved;
    saved.takeFrom(ctx);

    ctx->pendingLength = 0;
    ctx->pc = reinterpret_cast<uintptr_t>(code) - reinterpret_cast<uintptr_t>(ctx->codeBase);
    enterNested(ctx);
    interpret(ctx);
    leaveNested(ctx);

    if (ctx->exceptionPending != 0) {
        // Registers, pc and pending length stay as the exception left them: the
        // outer catch handler's unwinding restores what matters.
        dispatchPending(ctx);
        saved.release();
        return CALL_EXCEPTION_OUTSIDE;
    }
    closeUnfinishedRun(ctx, runBasesBefore);
    if (result != nullptr) {
        result->assign(ctx->registers[0]);
    }
    saved.putBack(ctx);
    saved.release();
    return CALL_RETURNED;
}

int32_t callScriptMethodOn(vm::Context* ctx, vm::Value& object, const void* code, int32_t argc,
                           vm::Value* result) {
    if (ctx == nullptr) {
        return CALL_RETURNED;
    }
    // The current this goes onto the this-stack with its owner; this takes a
    // counted copy of the object, and the previous this comes back afterwards
    // whatever the outcome.
    if (!ctx->pushThis(object)) {
        dropArguments(ctx, argc);
        return answerRaised(ctx, throwOutOfMemory(ctx));
    }
    int32_t outcome = runNestedCall(ctx, code, argc, result);
    ctx->popThis();
    return outcome;
}

int32_t callScriptMethodByIndex(vm::Context* ctx, vm::Value& object, int64_t index, int32_t argc,
                                vm::Value* result) {
    return callScriptMethodOn(ctx, object, object.methodCell(0, index), argc, result);
}

}  // namespace exec
