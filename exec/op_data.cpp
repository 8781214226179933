// The locals stack, members, elements, the plain assignment and the casts:
// opcodes 10, 11, 33 to 40, 42, 43, 45 to 47, 52 and 106.

#include <cstdint>

#include "exec/exceptions.h"
#include "exec/fastpaths.h"
#include "exec/handlers.h"
#include "exec/interpreter.h"
#include "exec/objectoperand.h"
#include "exec/operands.h"
#include "exec/quickelement.h"
#include "vm/array.h"
#include "vm/object.h"

namespace exec {

namespace {

// Every handler here ends the same way: pc moves past the instruction (or stays
// where a catch handler put it).
int32_t advance(vm::Context* ctx) {
    advancePc(ctx);
    return RUN_CONTINUE;
}

// Pushes the value on the locals stack and clears it.
void pushAndClear(vm::Context* ctx, vm::Value& value) {
    if (!ctx->pushLocal(value)) {
        throwOutOfMemory(ctx);
    }
    value.clear();
}

// The push instructions 34 to 39: operand 0 loaded as one fixed type.
template <uint32_t OPCODE, void (*LOAD)(vm::Context*, uint32_t, vm::Value&)>
int32_t typedPushHandler(vm::Context* ctx) {
    setPendingLength(ctx, instructionLength(OPCODE));
    vm::Value value;
    LOAD(ctx, 0, value);
    pushAndClear(ctx, value);
    return advance(ctx);
}

// Opcodes 43 and 45: R0 := the member cell the object of operand 0 answers at
// (level operand 1, index operand 2); an object without that cell leaves R0.
template <uint32_t OPCODE, vm::Value* (vm::Object::*CELL)(int32_t, int64_t)>
int32_t memberReadHandler(vm::Context* ctx) {
    setPendingLength(ctx, instructionLength(OPCODE));
    vm::Value holder;
    if (vm::Object* object = objectOperand(ctx, 0, holder)) {
        vm::Value* cell = (object->*CELL)(operandInt(ctx, 1), operandInt(ctx, 2));
        if (cell != nullptr) {
            ctx->registers[0].assign(*cell);
        }
    }
    holder.clear();
    return advance(ctx);
}

// Opcodes 46 and 47: R0 := the address of a method entry as a long, which a call
// through a register jumps to; 0 when the object has no such entry.
template <uint32_t OPCODE, void* (vm::Object::*ENTRY)(int32_t, int64_t)>
int32_t methodEntryHandler(vm::Context* ctx) {
    setPendingLength(ctx, instructionLength(OPCODE));
    vm::Value holder;
    if (vm::Object* object = objectOperand(ctx, 0, holder)) {
        void* entry = (object->*ENTRY)(operandInt(ctx, 1), operandInt(ctx, 2));
        ctx->registers[0].setLong(static_cast<int64_t>(reinterpret_cast<uintptr_t>(entry)));
    }
    holder.clear();
    return advance(ctx);
}

// The read of an element of an array of primitive elements, done in place when
// the operands have the quick shape (exec/quickelement.h). False when they have
// not or the position is outside the array: the general path then reads or
// raises.
bool loadElementQuick(vm::Context* ctx) {
    int64_t position;
    vm::Array* array = quickElement(ctx, position);
    if (array == nullptr) {
        return false;
    }
    array->readPrimitiveAt(position, ctx->registers[0]);
    return true;
}

// The read through Values and getElementAtValue, for every operand shape; kept
// out of line so that the quick path needs no frame for it.
[[gnu::noinline]] void loadElementGeneral(vm::Context* ctx) {
    vm::Value holder;
    if (vm::Array* array = arrayOperand(ctx, 0, holder)) {
        vm::Value index;
        loadOperand(ctx, 1, index);
        array->getElementAtValue(ctx, index, ctx->registers[0]);
        index.clear();
    }
    holder.clear();
}

// The class cell a cast names in operand i; an operand that names no cell casts
// against an empty one, which no value but null fits.
vm::Value* classCellOperand(vm::Context* ctx, uint32_t i, vm::Value& empty) {
    vm::Value* cell = operandAddress(ctx, i);
    return cell != nullptr ? cell : &empty;
}

}  // namespace

int32_t op_push(vm::Context* ctx) {
    setPendingLength(ctx, instructionLength(OP_push));
    // A local or register is pushed straight from its cell: the segments of the
    // locals stack never move, so the cell stays valid while the push appends.
    vm::Value loaded;
    vm::Value* value = localOrRegisterCell(ctx, 0);
    if (value == nullptr) {
        loadOperand(ctx, 0, loaded);
        value = &loaded;
    }
    if (!ctx->pushLocal(*value)) {
        throwOutOfMemory(ctx);
    }
    if (value == &loaded) {
        loaded.clear();
    }
    return advance(ctx);
}

int32_t op_pop(vm::Context* ctx) {
    setPendingLength(ctx, instructionLength(OP_pop));
    vm::Value value;
    ctx->localsStack->popValue(value);
    storeOperand(ctx, 0, value);
    value.clear();
    return advance(ctx);
}

int32_t op_loadField(vm::Context* ctx) {
    return memberReadHandler<OP_loadField, &vm::Object::fieldCell>(ctx);
}

int32_t op_loadStatic(vm::Context* ctx) {
    return memberReadHandler<OP_loadStatic, &vm::Object::staticCell>(ctx);
}

int32_t op_loadMethodEntry(vm::Context* ctx) {
    return methodEntryHandler<OP_loadMethodEntry, &vm::Object::methodCell>(ctx);
}

int32_t op_loadGroupMethodEntry(vm::Context* ctx) {
    return methodEntryHandler<OP_loadGroupMethodEntry, &vm::Object::groupMethodCell>(ctx);
}

int32_t op_loadElement(vm::Context* ctx) {
    setPendingLength(ctx, instructionLength(OP_loadElement));
    if (!loadElementQuick(ctx)) {
        loadElementGeneral(ctx);
    }
    return advance(ctx);
}

int32_t op_assign(vm::Context* ctx) {
    setPendingLength(ctx, instructionLength(OP_assign));
    if (quickAssign(ctx, currentInstructionAddress(ctx))) {
        return advance(ctx);
    }
    vm::Value value;
    loadOperand(ctx, 1, value);
    assignToOperand(ctx, value);
    ctx->registers[0].assign(value);
    value.clear();
    return advance(ctx);
}

int32_t op_pushDouble(vm::Context* ctx) {
    return typedPushHandler<OP_pushDouble, loadOperandAsDouble>(ctx);
}

int32_t op_pushInt(vm::Context* ctx) {
    return typedPushHandler<OP_pushInt, loadOperandAsInt>(ctx);
}

int32_t op_pushLong(vm::Context* ctx) {
    return typedPushHandler<OP_pushLong, loadOperandAsLong>(ctx);
}

int32_t op_pushChar(vm::Context* ctx) {
    return typedPushHandler<OP_pushChar, loadOperandAsChar>(ctx);
}

int32_t op_pushByte(vm::Context* ctx) {
    return typedPushHandler<OP_pushByte, loadOperandAsByte>(ctx);
}

int32_t op_pushShort(vm::Context* ctx) {
    return typedPushHandler<OP_pushShort, loadOperandAsShort>(ctx);
}

// A missing or null cell raised /NullPointerException and left the value null;
// nothing is pushed then.
int32_t op_pushAddress(vm::Context* ctx) {
    setPendingLength(ctx, instructionLength(OP_pushAddress));
    vm::Value value;
    loadOperandAddress(ctx, 0, value);
    if (!value.isNull()) {
        pushAndClear(ctx, value);
    }
    return advance(ctx);
}

// R0 := operand 0 converted to the type of the class operand 1 names; a value
// that does not fit raises /ClassCastException and leaves R0.
int32_t op_convertValue(vm::Context* ctx) {
    setPendingLength(ctx, instructionLength(OP_convertValue));
    vm::Value source;
    vm::Value empty;
    loadOperand(ctx, 0, source);
    source.castTo(ctx, classCellOperand(ctx, 1, empty), &ctx->registers[0]);
    source.clear();
    return advance(ctx);
}

// R0 := operand 0 cast to the array type whose element class operand 1 names,
// with operand 2 dimensions beyond the first.
int32_t op_castArray(vm::Context* ctx) {
    setPendingLength(ctx, instructionLength(OP_castArray));
    vm::Value source;
    vm::Value empty;
    loadOperand(ctx, 0, source);
    source.castToArray(ctx, classCellOperand(ctx, 1, empty), readOperandInt(ctx, 2),
                       &ctx->registers[0]);
    source.clear();
    return advance(ctx);
}

}  // namespace exec
