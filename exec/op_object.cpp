// New objects and arrays: opcodes 15 to 18.

#include <cstring>

#include "exec/exceptions.h"
#include "exec/handlers.h"
#include "exec/image_format.h"
#include "exec/instruction.h"
#include "exec/interpreter.h"
#include "exec/objects.h"
#include "exec/operand.h"
#include "exec/operands.h"
#include "vm/array.h"
#include "vm/class.h"
#include "vm/context.h"
#include "vm/virtualmachine.h"

namespace exec {

namespace {

// The cell operand 0 of the new-object instruction names; null when it names
// none. The kinds that go through `this` raise /NullPointerException when it
// holds no object.
vm::Value* classCellOf(vm::Context* ctx) {
    uint8_t kind = operandKind(ctx, 0);
    switch (kind) {
        case OPERAND_LOCAL:
        case OPERAND_CAPTURED:
        case OPERAND_MEMBER:
        case OPERAND_DISPLACEMENT:
        case OPERAND_REGISTER:
        case OPERAND_CLASS:
            return operandAddress(ctx, 0);
        case OPERAND_INNER_CLASS: {
            if (ctx->thisValue.typeCode() != vm::TYPE_OBJECT) {
                throwNullPointer(ctx);
                return nullptr;
            }
            uint64_t value = operandValueRaw(ctx, 0);
            return ctx->thisValue.secondFieldCell(operandLevel(value), operandIndex(value));
        }
        default:
            return nullptr;
    }
}

// The creation reference of a new array goes in every case: R0 holds the array
// by an edge when it was filled, and a failed array is freed.
void finishNewArray(vm::Context* ctx, vm::Array* array, bool filled) {
    if (filled) {
        ctx->registers[0].setObjectOwned(ctx, array);
    }
    vm::releaseRef(array);
}

vm::Array* newArrayOrRaise(vm::Context* ctx) {
    vm::Array* array = ctx->machine != nullptr ? ctx->machine->newArray() : nullptr;
    if (array == nullptr) {
        throwOutOfMemory(ctx);
    }
    return array;
}

}  // namespace

bool newObjectFromOperand(vm::Context* ctx, vm::Value& out) {
    vm::Value* cell = classCellOf(ctx);
    if (cell == nullptr) {
        return false;
    }
    // A shared cell may be rewritten by another thread: hold the class while
    // it makes the instance.
    vm::Value held;
    held.assign(*cell);
    bool made = false;
    if (held.typeCode() == vm::TYPE_OBJECT && held.payload != 0) {
        vm::Value instance;
        made = held.objectPayload()->newInstance(ctx, &instance);
        if (made) {
            out.assignWithOwner(ctx, instance);
        }
        instance.clear();
    }
    held.clear();
    return made;
}

// The initialiser runs as a call with no arguments on the new object, which the
// closing opcode 13 hands to R0 after restoring the old this.
int32_t op_newObject(vm::Context* ctx) {
    setPendingLength(ctx, instructionLength(OP_newObject));
    vm::Value made;
    bool named = newObjectFromOperand(ctx, made);
    if (raisedDuring(ctx)) {
        made.clear();
        advancePc(ctx);
        return RUN_CONTINUE;
    }
    if (!named || made.isNull()) {
        made.clear();
        throwNullPointer(ctx);
        advancePc(ctx);
        return RUN_CONTINUE;
    }
    const uint8_t* initializer = nullptr;
    if (made.typeCode() == vm::TYPE_OBJECT && made.objectPayload()->kind() == vm::KIND_CLASS) {
        initializer = static_cast<vm::Class*>(made.objectPayload())->constructorCode();
    }
    if (initializer == nullptr) {
        ctx->registers[0].moveFrom(made);
        advancePc(ctx);
        return RUN_CONTINUE;
    }
    bool entered = ctx->pushThis(made);
    made.clear();
    if (!entered) {
        throwOutOfMemory(ctx);
    } else if (!ctx->pushCallFrame(0)) {
        throwOutOfMemory(ctx);
    } else if (pushReturnAddress(ctx)) {
        jumpToAddress(ctx, initializer);
    }
    advancePc(ctx);
    return RUN_CONTINUE;
}

int32_t op_newArrayFromDims(vm::Context* ctx) {
    setPendingLength(ctx, instructionLength(OP_newArrayFromDims));
    if (vm::Array* array = newArrayOrRaise(ctx)) {
        finishNewArray(ctx, array, array->initFromStackDims(ctx));
    }
    advancePc(ctx);
    return RUN_CONTINUE;
}

int32_t op_newArrayFromElements(vm::Context* ctx) {
    setPendingLength(ctx, instructionLength(OP_newArrayFromElements));
    if (vm::Array* array = newArrayOrRaise(ctx)) {
        finishNewArray(ctx, array, array->initFromStackElements(ctx));
    }
    advancePc(ctx);
    return RUN_CONTINUE;
}

void newArrayFromConstant(vm::Context* ctx) {
    vm::Array* array = newArrayOrRaise(ctx);
    if (array == nullptr) {
        return;
    }
    uint64_t type = operandValueRaw(ctx, 0);
    uint64_t count = operandValueRaw(ctx, 1);
    const uint8_t* bytes = stringRecordBytes(ctx, 2);
    // The count never reaches past the constant's own bytes.
    uint64_t stored;
    std::memcpy(&stored, bytes - STRING_RECORD_BYTES + STRING_RECORD_LENGTH, sizeof stored);
    if (count > stored) {
        count = stored;
    }
    uint8_t typeCode =
        type <= vm::TYPE_OBJECT ? static_cast<uint8_t>(type) : uint8_t{vm::TYPE_NULL};
    finishNewArray(ctx, array, array->initFromBytes(ctx, typeCode, bytes, count));
}

int32_t op_newArrayFromConstant(vm::Context* ctx) {
    setPendingLength(ctx, instructionLength(OP_newArrayFromConstant));
    newArrayFromConstant(ctx);
    advancePc(ctx);
    return RUN_CONTINUE;
}

}  // namespace exec
