#pragma once
// What the natives of native-backed objects share (the byte patterns, regular
// expressions and XML documents): the peer address kept as a long in member
// "object", new instances of a class looked up by path, and argument reads.

#include <cstdint>

#include "classlib/system_support.h"
#include "vm/value.h"

namespace vm {
class Class;
class Context;
}  // namespace vm

namespace classlib {

// The address in the object's member "object"; null when the cell holds no
// object or the member holds 0.
void* peerOf(vm::Value* self);
// Member "object" of the object in the cell := the address (null stores 0).
void setPeer(vm::Value* self, const void* peer);

// A new instance of the class, without a script constructor, into instance;
// false when the class is unknown or no instance could be made.
bool newInstanceOf(vm::Context* ctx, vm::Class* cls, vm::Value& instance);
bool newInstanceByPath(vm::Context* ctx, const char* path, vm::Value& instance);

// Argument i, or a null cell past the arguments given.
inline vm::Value* argumentAt(vm::Value* args, int32_t argc, int32_t i) {
    return &systemArg(args, argc, i);
}

}  // namespace classlib
