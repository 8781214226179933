#include "exec/exceptions.h"

#include "vm/class.h"
#include "vm/context.h"
#include "vm/globals.h"
#include "vm/value.h"

namespace exec {

namespace {

// Builds an instance of the class into a temporary, raises it and clears the
// temporary. Nothing happens without a Context or before the class is registered.
int32_t raiseNew(vm::Context* ctx, vm::Class* cls) {
    if (ctx == nullptr || cls == nullptr) {
        return 0;
    }
    vm::Value instance;
    if (!cls->newInstance(ctx, &instance)) {
        instance.clear();
        return 0;
    }
    int32_t result = raiseException(ctx, instance);
    instance.clear();
    return result;
}

}  // namespace

int32_t raiseException(vm::Context* ctx, vm::Value& value) {
    ctx->pendingException.assign(value);
    return dispatchException(ctx);
}

int32_t dispatchException(vm::Context*) {
    return 1;
}

int32_t throwNullPointer(vm::Context* ctx) {
    return raiseNew(ctx, vm::wellKnownClasses().nullPointerException);
}

int32_t throwClassCast(vm::Context* ctx) {
    return raiseNew(ctx, vm::wellKnownClasses().classCastException);
}

int32_t throwOutOfMemory(vm::Context* ctx) {
    if (ctx == nullptr) {
        return 0;
    }
    return raiseException(ctx, vm::preallocatedExceptions().outOfMemory);
}

}  // namespace exec
