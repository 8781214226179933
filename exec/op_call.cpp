// Calls, returns and frames: opcodes 1, 2, 4, 19, 53 and 57.

#include "exec/exceptions.h"
#include "exec/handlers.h"
#include "exec/interpreter.h"
#include "exec/operands.h"
#include "vm/debuggee.h"
#include "vm/globals.h"
#include "vm/virtualmachine.h"

namespace exec {

namespace {

vm::XDebuggeeClient* debuggerAgentOf(vm::Context* ctx) {
    return ctx->machine != nullptr ? ctx->machine->debuggerAgent() : nullptr;
}

// Opens the callee's frame over the argc arguments the caller pushed and, when
// the return position fits on the call stack, continues at the target. A failed
// call raises and advances, which adds nothing when the raise entered a handler.
int32_t enterCall(vm::Context* ctx, uint64_t argc, int64_t displacement) {
    if (!ctx->pushCallFrame(argc)) {
        throwOutOfMemory(ctx);
        advancePc(ctx);
        return RUN_CONTINUE;
    }
    if (!pushReturnAddress(ctx)) {
        advancePc(ctx);
        return RUN_CONTINUE;
    }
    ctx->pc = instructionEnd(ctx) + static_cast<uint64_t>(displacement);
    ctx->pendingLength = 0;
    return RUN_CONTINUE;
}

}  // namespace

int32_t op_callMethod(vm::Context* ctx) {
    setPendingLength(ctx, instructionLength(OP_callMethod));
    int64_t displacement;
    if (operandKind(ctx, 0) == OPERAND_REGISTER) {
        uint32_t number = static_cast<uint32_t>(operandInt(ctx, 0));
        uint64_t target = number < vm::Context::REGISTERS ? ctx->registers[number].payload : 0;
        displacement =
            static_cast<int64_t>(target - reinterpret_cast<uintptr_t>(codeAddressAfter(ctx, 0)));
    } else {
        displacement = callTargetDisplacement(ctx, 0);
    }
    uint32_t argc = static_cast<uint32_t>(operandInt(ctx, 1));
    return enterCall(ctx, argc, displacement);
}

void callBoundNative(vm::Context* ctx) {
    int64_t displacement = static_cast<int64_t>(operandValueRaw(ctx, 0));
    const uint8_t* address =
        currentInstructionAddress(ctx) + (instructionLength(OP_nativeStub) + displacement);
    auto function = reinterpret_cast<vm::NativeFunction>(reinterpret_cast<uintptr_t>(address));
    vm::Closesure* stack = ctx->localsStack;
    uint64_t count = stack == nullptr ? 0 : stack->frameSize();
    vm::Value* first = count != 0 ? stack->localAt(0) : nullptr;
    function(ctx, &ctx->thisValue, first, static_cast<int32_t>(count), &ctx->registers[0]);
}

int32_t op_nativeStub(vm::Context* ctx) {
    setPendingLength(ctx, instructionLength(OP_nativeStub));
    enterNested(ctx);
    if (operandKind(ctx, 0) == OPERAND_DISPLACEMENT) {
        callBoundNative(ctx);
    } else {
        throwIllegalArgument(ctx, "Unable to locate method");
    }
    leaveNested(ctx);
    if (ctx->localsStack != nullptr) {
        ctx->localsStack->popFrame();
    }
    ctx->pendingLength = 0;
    return finishNativeCall(ctx);
}

int32_t op_returnFromMethod(vm::Context* ctx) {
    ctx->pendingLength = 0;
    if (ctx->localsStack != nullptr) {
        ctx->localsStack->popFrame();
    }
    if (!popReturn(ctx)) {
        return 0;
    }
    // The debugger's step test for a step out of the method.
    if (vm::XDebuggeeClient* agent = debuggerAgentOf(ctx)) {
        agent->checkStep(ctx, 5);
    }
    return RUN_CONTINUE;
}

int32_t op_callProgramEntry(vm::Context* ctx) {
    setPendingLength(ctx, instructionLength(OP_callProgramEntry));
    if (!ctx->pushLocal(vm::runtimeGlobals().programArguments)) {
        throwOutOfMemory(ctx);
        advancePc(ctx);
        return RUN_CONTINUE;
    }
    return enterCall(ctx, 1, callTargetDisplacement(ctx, 0));
}

int32_t op_growFrame(vm::Context* ctx) {
    setPendingLength(ctx, instructionLength(OP_growFrame));
    uint32_t slots = static_cast<uint32_t>(operandInt(ctx, 0));
    if (!ctx->localsStack->growFrame(slots)) {
        throwOutOfMemory(ctx);
    }
    advancePc(ctx);
    return RUN_CONTINUE;
}

int32_t op_popFrame(vm::Context* ctx) {
    setPendingLength(ctx, instructionLength(OP_popFrame));
    ctx->localsStack->popFrame();
    advancePc(ctx);
    return RUN_CONTINUE;
}

int32_t op_returnFromClosure(vm::Context* ctx) {
    missingOpcodeHandler(ctx, OP_returnFromClosure);
}

int32_t op_loadThis(vm::Context* ctx) {
    missingOpcodeHandler(ctx, OP_loadThis);
}

int32_t op_saveThis(vm::Context* ctx) {
    missingOpcodeHandler(ctx, OP_saveThis);
}

int32_t op_endInitializer(vm::Context* ctx) {
    missingOpcodeHandler(ctx, OP_endInitializer);
}

int32_t op_openClosureFrame(vm::Context* ctx) {
    missingOpcodeHandler(ctx, OP_openClosureFrame);
}

int32_t op_bindClosure(vm::Context* ctx) {
    missingOpcodeHandler(ctx, OP_bindClosure);
}

int32_t op_enterObject(vm::Context* ctx) {
    missingOpcodeHandler(ctx, OP_enterObject);
}

int32_t op_leaveObject(vm::Context* ctx) {
    missingOpcodeHandler(ctx, OP_leaveObject);
}

int32_t op_saveRegisters(vm::Context* ctx) {
    missingOpcodeHandler(ctx, OP_saveRegisters);
}

int32_t op_restoreRegisters(vm::Context* ctx) {
    missingOpcodeHandler(ctx, OP_restoreRegisters);
}

}  // namespace exec
