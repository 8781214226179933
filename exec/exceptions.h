#pragma once
// The raisers of script exceptions. This first step builds the exception object,
// stores it as the Context's pending exception and leaves it pending; the try
// frames and the dispatch to a catch handler or the unhandled end complete it.

#include <cstdint>

namespace vm {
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
// The preallocated instance, the same object every time.
int32_t throwOutOfMemory(vm::Context* ctx);

}  // namespace exec
