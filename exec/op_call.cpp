// Calls, returns, frames, this and the registers: opcodes 1, 2, 4, 5, 6, 12,
// 13, 19, 53 to 55, 57, 73, 74, 97 and 98.

#include <atomic>

#include "exec/exceptions.h"
#include "exec/handlers.h"
#include "exec/interpreter.h"
#include "exec/objects.h"
#include "exec/operand.h"
#include "exec/operands.h"
#include "exec/verify.h"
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

// The absolute address a call goes to; null after raising when the operand
// names none: a method of a null this, a method past its class's table, or a
// register that holds no address or one where no instruction starts (method
// entries of built-in classes, the runtime's own native stubs, are allowed).
// Going on at a made-up address would run the caller's own code as the callee,
// or code outside the image.
const uint8_t* callTarget(vm::Context* ctx) {
    uint64_t value = operandValueRaw(ctx, 0);
    switch (operandKind(ctx, 0)) {
        case OPERAND_REGISTER: {
            uint32_t number = static_cast<uint32_t>(value);
            vm::Value* reg = number < vm::Context::REGISTERS ? &ctx->registers[number] : nullptr;
            if (reg == nullptr || reg->typeCode() != vm::TYPE_LONG || reg->payload == 0) {
                throwNullPointer(ctx);
                return nullptr;
            }
            const auto* target =
                reinterpret_cast<const uint8_t*>(static_cast<uintptr_t>(reg->payload));
            if (!isRunnableTarget(ctx, target)) {
                throwNullPointer(ctx);
                return nullptr;
            }
            return target;
        }
        case OPERAND_METHOD: {
            uint8_t type = ctx->thisValue.typeCode();
            if (type != vm::TYPE_OBJECT && type != vm::TYPE_STRING) {
                throwNullPointer(ctx);
                return nullptr;
            }
            void* entry = ctx->thisValue.methodCell(operandLevel(value), operandIndex(value));
            if (entry == nullptr) {
                throwIllegalArgument(ctx, "Unable to locate method");
                return nullptr;
            }
            return static_cast<const uint8_t*>(entry);
        }
        default:
            return codeAddressAfter(ctx, callTargetDisplacement(ctx, 0));
    }
}

}  // namespace

int32_t op_callMethod(vm::Context* ctx) {
    setPendingLength(ctx, instructionLength(OP_callMethod));
    const uint8_t* target = callTarget(ctx);
    if (target == nullptr) {
        advancePc(ctx);
        return RUN_CONTINUE;
    }
    auto displacement = static_cast<int64_t>(reinterpret_cast<uintptr_t>(target) -
                                             reinterpret_cast<uintptr_t>(codeAddressAfter(ctx, 0)));
    uint32_t argc = static_cast<uint32_t>(operandInt(ctx, 1));
    return enterCall(ctx, argc, displacement);
}

// More than any built-in native reads.
constexpr uint64_t NATIVE_ARGUMENT_CELLS = 8;

void callBoundNative(vm::Context* ctx) {
    int64_t displacement = static_cast<int64_t>(operandValueRaw(ctx, 0));
    const uint8_t* address =
        currentInstructionAddress(ctx) + (instructionLength(OP_nativeStub) + displacement);
    auto function = reinterpret_cast<vm::NativeFunction>(reinterpret_cast<uintptr_t>(address));
    vm::Closesure* stack = ctx->localsStack;
    uint64_t count = stack == nullptr ? 0 : stack->frameSize();
    // Natives read the arguments their signature names. A call that passes fewer,
    // which only a damaged image makes, finds null cells after the ones it passed.
    vm::Value* first;
    if (count >= NATIVE_ARGUMENT_CELLS) {
        first = stack->localAt(0);
    } else if (stack != nullptr) {
        first = stack->frameWithSlack(NATIVE_ARGUMENT_CELLS);
        if (first == nullptr) {
            throwOutOfMemory(ctx);
            return;
        }
    } else {
        static thread_local vm::Value noArguments[NATIVE_ARGUMENT_CELLS];
        first = noArguments;
    }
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
    return finishNativeCall(ctx);
}

namespace {

// The end of a method's return once its frame is gone: continue at the popped
// position after the debugger's step test for a step out of the method, or
// leave the run at its bottom.
int32_t continueAfterReturn(vm::Context* ctx) {
    if (!popReturn(ctx)) {
        return 0;
    }
    // Without a step in progress (mode 0) the test can never stop the thread.
    if (std::atomic_ref<int32_t>(ctx->stepMode).load(std::memory_order_relaxed) != 0) {
        if (vm::XDebuggeeClient* agent = debuggerAgentOf(ctx)) {
            agent->checkStep(ctx, 5);
        }
    }
    return RUN_CONTINUE;
}

}  // namespace

int32_t op_returnFromMethod(vm::Context* ctx) {
    ctx->pendingLength = 0;
    if (ctx->localsStack != nullptr) {
        ctx->localsStack->popFrame();
    }
    return continueAfterReturn(ctx);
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

// A closure method's return: the locals stack saved when its closure frame was
// opened becomes current again (the closure's own stack, which a closure object
// may hold as its captured variables, is left as it is), then the return as
// opcode 4. Without a saved stack the frame is popped as opcode 4 does, so that
// the caller's frame is never left under the callee's cells.
int32_t op_returnFromClosure(vm::Context* ctx) {
    ctx->pendingLength = 0;
    if (!ctx->returnFromClosureFrame() && ctx->localsStack != nullptr) {
        ctx->localsStack->popFrame();
    }
    return continueAfterReturn(ctx);
}

int32_t op_loadThis(vm::Context* ctx) {
    setPendingLength(ctx, instructionLength(OP_loadThis));
    ctx->registers[0].assign(ctx->thisValue);
    advancePc(ctx);
    return RUN_CONTINUE;
}

int32_t op_saveThis(vm::Context* ctx) {
    setPendingLength(ctx, instructionLength(OP_saveThis));
    // The pushed copy holds its own count, owned by the Context like this.
    vm::Value copy;
    copy.assignWithOwner(ctx, ctx->thisValue);
    if (ctx->thisStack.pushBack(copy) == 0) {
        copy.clear();
        throwOutOfMemory(ctx);
    }
    advancePc(ctx);
    return RUN_CONTINUE;
}

// The end of an instance initialiser: the new object goes to R0 and the this
// that the object creation saved comes back; then the return.
int32_t op_endInitializer(vm::Context* ctx) {
    ctx->pendingLength = 0;
    if (ctx->localsStack != nullptr) {
        ctx->localsStack->popFrame();
    }
    ctx->registers[0].moveFrom(ctx->thisValue);
    ctx->popThis();
    return returnThroughCallStack(ctx);
}

int32_t op_openClosureFrame(vm::Context* ctx) {
    setPendingLength(ctx, instructionLength(OP_openClosureFrame));
    uint32_t slots = static_cast<uint32_t>(operandInt(ctx, 0));
    if (!ctx->openClosureFrame(slots)) {
        throwOutOfMemory(ctx);
    }
    advancePc(ctx);
    return RUN_CONTINUE;
}

int32_t op_bindClosure(vm::Context* ctx) {
    setPendingLength(ctx, instructionLength(OP_bindClosure));
    ctx->thisValue.bindClosure(ctx->localsStack);
    advancePc(ctx);
    return RUN_CONTINUE;
}

int32_t op_enterObject(vm::Context* ctx) {
    setPendingLength(ctx, instructionLength(OP_enterObject));
    // An unshared local or register enters this straight from its cell; every
    // other operand is loaded into a counted temporary first.
    vm::Value loaded;
    vm::Value* object = localOrRegisterCell(ctx, 0);
    if (object == nullptr || (object->typeByte() & vm::FLAG_SHARED) != 0) {
        loadOperand(ctx, 0, loaded);
        object = &loaded;
    }
    // An enclosing instance that cannot be reached has raised in the load.
    if (!raisedDuring(ctx)) {
        if (object->isNull()) {
            throwNullPointer(ctx);
        } else if (!ctx->enterObject(*object)) {
            throwOutOfMemory(ctx);
        }
    }
    if (object == &loaded) {
        loaded.clear();
    }
    advancePc(ctx);
    return RUN_CONTINUE;
}

int32_t op_leaveObject(vm::Context* ctx) {
    setPendingLength(ctx, instructionLength(OP_leaveObject));
    ctx->popThis();
    advancePc(ctx);
    return RUN_CONTINUE;
}

int32_t op_saveRegisters(vm::Context* ctx) {
    setPendingLength(ctx, instructionLength(OP_saveRegisters));
    vm::Closesure* saved = ctx->registerSaveStack;
    uint64_t before = saved->size();
    for (vm::Value& r : ctx->registers) {
        if (!saved->pushValue(r)) {
            // All five or none, so that the matching restore finds its own.
            saved->popSlots(saved->size() - before);
            throwOutOfMemory(ctx);
            break;
        }
    }
    advancePc(ctx);
    return RUN_CONTINUE;
}

int32_t op_restoreRegisters(vm::Context* ctx) {
    setPendingLength(ctx, instructionLength(OP_restoreRegisters));
    vm::Closesure* saved = ctx->registerSaveStack;
    for (uint32_t i = vm::Context::REGISTERS; i-- > 0;) {
        if (!saved->popValue(ctx->registers[i])) {
            break;
        }
    }
    advancePc(ctx);
    return RUN_CONTINUE;
}

}  // namespace exec
