#include "exec/scriptcalls.h"

#include "exec/image_format.h"
#include "exec/instruction.h"
#include "exec/nativeregistry.h"
#include "vm/context.h"
#include "vm/value.h"

namespace exec {

namespace {

// Removes the arguments a caller pushed for a call that does not run.
void dropArguments(vm::Context* ctx, int32_t argc) {
    if (argc > 0 && ctx->localsStack != nullptr) {
        ctx->localsStack->popSlots(static_cast<uint64_t>(argc));
    }
}

}  // namespace

int32_t callScriptMethodByIndex(vm::Context* ctx, vm::Value& object, int64_t index, int32_t argc,
                                vm::Value* result) {
    return callScriptMethodOn(ctx, object, object.methodCell(0, index), argc, result);
}

int32_t callScriptMethodOn(vm::Context* ctx, vm::Value& object, const void* code, int32_t argc,
                           vm::Value* result) {
    if (ctx == nullptr) {
        return CALL_RETURNED;
    }
    if (ctx->exceptionPending != 0) {
        return CALL_EXCEPTION_OUTSIDE;
    }
    const auto* body = static_cast<const uint8_t*>(code);
    vm::NativeFunction function = nullptr;
    if (body != nullptr && (loadU32(body) & OPCODE_MASK) == OP_nativeStub) {
        function = boundStubFunction(body);
    }
    if (function == nullptr || ctx->localsStack == nullptr ||
        !ctx->pushCallFrame(static_cast<uint64_t>(argc < 0 ? 0 : argc))) {
        dropArguments(ctx, argc);
        return CALL_RETURNED;
    }
    vm::Closesure* frame = ctx->localsStack;
    uint64_t count = frame->frameSize();
    vm::Value* first = count == 0 ? nullptr : frame->localAt(0);
    ctx->nestingDepth++;
    function(ctx, &object, first, static_cast<int32_t>(count), result);
    ctx->nestingDepth--;
    frame->popFrame();
    return ctx->exceptionPending != 0 ? CALL_EXCEPTION_OUTSIDE : CALL_RETURNED;
}

}  // namespace exec
