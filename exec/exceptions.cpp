#include "exec/exceptions.h"

#include "foundation/printf.h"
#include "vm/array.h"
#include "vm/class.h"
#include "vm/context.h"
#include "vm/globals.h"
#include "vm/value.h"

namespace exec {

namespace {

// Builds an instance of the class into a temporary, gives it the message as
// member 0 when there is one, raises it and clears the temporary. Nothing happens
// without a Context or before the class is registered.
int32_t raiseNew(vm::Context* ctx, vm::Class* cls, const char* message = nullptr,
                 uint64_t length = 0) {
    if (ctx == nullptr || cls == nullptr) {
        return 0;
    }
    vm::Value instance;
    if (!cls->newInstance(ctx, &instance)) {
        instance.clear();
        return 0;
    }
    if (message != nullptr) {
        vm::Value text;
        if (text.setString(ctx, message, length)) {
            instance.setField(0, 0, &text);
        }
        text.clear();
    }
    int32_t result = raiseException(ctx, instance);
    instance.clear();
    return result;
}

int32_t raisePreallocated(vm::Context* ctx, vm::Value& cell) {
    if (ctx == nullptr) {
        return 0;
    }
    return raiseException(ctx, cell);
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
    return raisePreallocated(ctx, vm::preallocatedExceptions().outOfMemory);
}

int32_t throwDivByZero(vm::Context* ctx) {
    return raisePreallocated(ctx, vm::preallocatedExceptions().divByZero);
}

int32_t throwArrayStore(vm::Context* ctx) {
    return raisePreallocated(ctx, vm::preallocatedExceptions().arrayStore);
}

int32_t throwIllegalArgument(vm::Context* ctx, const char* text) {
    return raiseNew(ctx, vm::wellKnownClasses().illegalArgumentException, text,
                    qostl::cStringLength(text));
}

qostl::qoString indexOutOfBoundsMessage(vm::Array* array, int64_t index, int64_t requestLength) {
    auto identity = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(array));
    int32_t type = array == nullptr ? 0 : array->typeCode();
    long long length = array == nullptr ? 0 : array->length();
    if (requestLength < 0) {
        return qostl::formatToString(
            "object = 0x%08X , type = %d, length of array  = %lld, access index = %lld", identity,
            type, length, static_cast<long long>(index));
    }
    return qostl::formatToString(
        "object = 0x%08X , type = %d, length of array  = %lld, access index = %lld, request len = "
        "%lld",
        identity, type, length, static_cast<long long>(index),
        static_cast<long long>(requestLength));
}

int32_t throwIndexOutOfBounds(vm::Context* ctx, vm::Array* array, int64_t index) {
    qostl::qoString message = indexOutOfBoundsMessage(array, index, -1);
    int32_t result = raiseNew(ctx, vm::wellKnownClasses().indexOutOfBoundsException,
                              message.data == nullptr ? "" : message.data, message.length);
    message.destroy();
    return result;
}

int32_t throwIndexOutOfBoundsRange(vm::Context* ctx, vm::Array* array, int64_t index,
                                   int64_t length) {
    qostl::qoString message = indexOutOfBoundsMessage(array, index, length < 0 ? 0 : length);
    int32_t result = raiseNew(ctx, vm::wellKnownClasses().indexOutOfBoundsException,
                              message.data == nullptr ? "" : message.data, message.length);
    message.destroy();
    return result;
}

}  // namespace exec
