#pragma once
// The object or array an instruction works on, taken from one of its operands.
// The operand is loaded into a holder Value that keeps the object alive while the
// handler uses it; the handler clears the holder when it is done.

#include <cstdint>

#include "exec/exceptions.h"
#include "exec/operands.h"
#include "vm/array.h"
#include "vm/object.h"
#include "vm/value.h"

namespace exec {

// The object operand i names; raises /NullPointerException and answers null
// when it names none.
inline vm::Object* objectOperand(vm::Context* ctx, uint32_t i, vm::Value& holder) {
    loadOperand(ctx, i, holder);
    if (holder.typeCode() != vm::TYPE_OBJECT || holder.objectPayload() == nullptr) {
        throwNullPointer(ctx);
        return nullptr;
    }
    return holder.objectPayload();
}

// The array operand i names: null after raising /NullPointerException when it
// names no object, and null without a raise when the object is not an array
// (such an instruction then does nothing).
inline vm::Array* arrayOperand(vm::Context* ctx, uint32_t i, vm::Value& holder) {
    vm::Object* object = objectOperand(ctx, i, holder);
    if (object == nullptr || !object->isArray()) {
        return nullptr;
    }
    return static_cast<vm::Array*>(object);
}

}  // namespace exec
