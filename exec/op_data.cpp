// The locals stack, members, elements and the plain assignment: opcodes 33, 42,
// 43, 52 and 106.

#include "exec/exceptions.h"
#include "exec/handlers.h"
#include "exec/interpreter.h"
#include "exec/operands.h"
#include "vm/array.h"
#include "vm/object.h"

namespace exec {

namespace {

// The object operand 0 names, held by the temporary; raises
// /NullPointerException and answers null when it names none.
vm::Object* objectOperand(vm::Context* ctx, vm::Value& holder) {
    loadOperand(ctx, 0, holder);
    if (holder.typeCode() != vm::TYPE_OBJECT) {
        throwNullPointer(ctx);
        return nullptr;
    }
    return holder.objectPayload();
}

}  // namespace

int32_t op_push(vm::Context* ctx) {
    setPendingLength(ctx, instructionLength(OP_push));
    vm::Value value;
    loadOperand(ctx, 0, value);
    if (!ctx->pushLocal(value)) {
        throwOutOfMemory(ctx);
    }
    value.clear();
    advancePc(ctx);
    return RUN_CONTINUE;
}

int32_t op_pop(vm::Context* ctx) {
    setPendingLength(ctx, instructionLength(OP_pop));
    vm::Value value;
    ctx->localsStack->popValue(value);
    storeOperand(ctx, 0, value);
    value.clear();
    advancePc(ctx);
    return RUN_CONTINUE;
}

int32_t op_loadField(vm::Context* ctx) {
    setPendingLength(ctx, instructionLength(OP_loadField));
    vm::Value holder;
    if (vm::Object* object = objectOperand(ctx, holder)) {
        vm::Value* cell = object->fieldCell(operandInt(ctx, 1), operandInt(ctx, 2));
        if (cell != nullptr) {
            ctx->registers[0].assign(*cell);
        }
    }
    holder.clear();
    advancePc(ctx);
    return RUN_CONTINUE;
}

int32_t op_loadElement(vm::Context* ctx) {
    setPendingLength(ctx, instructionLength(OP_loadElement));
    vm::Value holder;
    vm::Object* object = objectOperand(ctx, holder);
    if (object != nullptr && object->isArray()) {
        vm::Value index;
        loadOperand(ctx, 1, index);
        static_cast<vm::Array*>(object)->getElementAtValue(ctx, index, ctx->registers[0]);
        index.clear();
    }
    holder.clear();
    advancePc(ctx);
    return RUN_CONTINUE;
}

int32_t op_assign(vm::Context* ctx) {
    setPendingLength(ctx, instructionLength(OP_assign));
    vm::Value value;
    loadOperand(ctx, 1, value);
    assignToOperand(ctx, value);
    ctx->registers[0].assign(value);
    value.clear();
    advancePc(ctx);
    return RUN_CONTINUE;
}

int32_t op_pushDouble(vm::Context* ctx) {
    missingOpcodeHandler(ctx, OP_pushDouble);
}

int32_t op_pushInt(vm::Context* ctx) {
    missingOpcodeHandler(ctx, OP_pushInt);
}

int32_t op_pushLong(vm::Context* ctx) {
    missingOpcodeHandler(ctx, OP_pushLong);
}

int32_t op_pushChar(vm::Context* ctx) {
    missingOpcodeHandler(ctx, OP_pushChar);
}

int32_t op_pushByte(vm::Context* ctx) {
    missingOpcodeHandler(ctx, OP_pushByte);
}

int32_t op_pushShort(vm::Context* ctx) {
    missingOpcodeHandler(ctx, OP_pushShort);
}

int32_t op_pushAddress(vm::Context* ctx) {
    missingOpcodeHandler(ctx, OP_pushAddress);
}

int32_t op_loadStatic(vm::Context* ctx) {
    missingOpcodeHandler(ctx, OP_loadStatic);
}

int32_t op_loadMethodEntry(vm::Context* ctx) {
    missingOpcodeHandler(ctx, OP_loadMethodEntry);
}

int32_t op_loadGroupMethodEntry(vm::Context* ctx) {
    missingOpcodeHandler(ctx, OP_loadGroupMethodEntry);
}

int32_t op_convertValue(vm::Context* ctx) {
    missingOpcodeHandler(ctx, OP_convertValue);
}

int32_t op_castArray(vm::Context* ctx) {
    missingOpcodeHandler(ctx, OP_castArray);
}

}  // namespace exec
