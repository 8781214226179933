#pragma once
// The raisers of script exceptions. This first step builds the exception object,
// stores it as the Context's pending exception and leaves it pending; the try
// frames and the dispatch to a catch handler or the unhandled end complete it.

#include <cstdint>

#include "foundation/qostring.h"

namespace vm {
class Array;
class Context;
struct Value;
}  // namespace vm

namespace exec {

// Pending exception := the value; then dispatchException.
int32_t raiseException(vm::Context* ctx, vm::Value& value);
// 1: the exception stays pending.
int32_t dispatchException(vm::Context* ctx);

// A new instance of the well-known class, without a message.
int32_t throwNullPointer(vm::Context* ctx);
int32_t throwClassCast(vm::Context* ctx);
// The preallocated instances, the same object every time.
int32_t throwOutOfMemory(vm::Context* ctx);
int32_t throwDivByZero(vm::Context* ctx);
int32_t throwArrayStore(vm::Context* ctx);
// A new /IllegalArgumentException whose message is the NUL-terminated text.
int32_t throwIllegalArgument(vm::Context* ctx, const char* text);
// A new /IndexOutOfBoundsException naming the array, its type and length and the
// index (and the requested length).
int32_t throwIndexOutOfBounds(vm::Context* ctx, vm::Array* array, int64_t index);
int32_t throwIndexOutOfBoundsRange(vm::Context* ctx, vm::Array* array, int64_t index,
                                   int64_t length);

// The message of the index raisers; a request length below 0 is left out.
qostl::qoString indexOutOfBoundsMessage(vm::Array* array, int64_t index, int64_t requestLength);

}  // namespace exec
