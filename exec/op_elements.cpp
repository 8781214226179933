// Array element stores, increments and compound assignments: opcodes 123 to 137.
//
// Operand 0 is the array (none raises /NullPointerException; an object that is
// not an array makes the instruction do nothing), operand 1 the element's
// index, read as the raw 64-bit payload of the index as the element read does,
// and operand 2 the right-hand side. The array does the work on one element at
// its own width and writes R0; a position outside the array raises
// /IndexOutOfBoundsException and changes nothing.

#include <cstdint>

#include "exec/handlers.h"
#include "exec/instruction.h"
#include "exec/interpreter.h"
#include "exec/objectoperand.h"
#include "exec/operands.h"
#include "exec/quickelement.h"
#include "vm/array.h"

namespace exec {

namespace {

int64_t elementIndex(vm::Context* ctx) {
    vm::Value index;
    loadOperand(ctx, 1, index);
    int64_t position = static_cast<int64_t>(index.payload);
    index.clear();
    return position;
}

// The store of a number into an array of primitive elements, done in place
// when the operands have the quick shape (exec/quickelement.h). False when they
// have not or the position is outside the array: the general path then does the
// store or raises.
bool storeElementQuick(vm::Context* ctx) {
    int64_t position;
    vm::Array* array = quickElement(ctx, position);
    if (array == nullptr) {
        return false;
    }
    if (vm::Value* cell = quickNumberCell(ctx, 2)) {
        array->writePrimitiveAt(position, cell->typeCode(), cell->payload);
        ctx->registers[0].assign(*cell);
        return true;
    }
    QuickNumber number;
    if (!quickImmediateNumber(ctx, 2, number)) {
        return false;
    }
    array->writePrimitiveAt(position, number.type, number.bits);
    setQuickNumber(ctx->registers[0], number);
    return true;
}

// The store through Values and setElementAtValue, for every operand shape; kept
// out of line so that the quick path needs no frame for it.
[[gnu::noinline]] void storeElementGeneral(vm::Context* ctx) {
    vm::Value holder;
    if (vm::Array* array = arrayOperand(ctx, 0, holder)) {
        vm::Value index;
        vm::Value value;
        loadOperand(ctx, 1, index);
        loadOperand(ctx, 2, value);
        if (array->setElementAtValue(ctx, index, value)) {
            ctx->registers[0].assign(value);
        }
        value.clear();
        index.clear();
    }
    holder.clear();
}

int32_t finish(vm::Context* ctx, vm::Value& holder) {
    holder.clear();
    advancePc(ctx);
    return RUN_CONTINUE;
}

// ++a[i], --a[i] (form 1: R0 gets the new element) and a[i]++, a[i]-- (form 0:
// R0 gets the old one).
template <uint32_t OPCODE, bool INCREMENT, int32_t FORM>
int32_t stepHandler(vm::Context* ctx) {
    setPendingLength(ctx, instructionLength(OPCODE));
    vm::Value holder;
    if (vm::Array* array = arrayOperand(ctx, 0, holder)) {
        int64_t position = elementIndex(ctx);
        if (INCREMENT) {
            array->elementIncrement(ctx, position, FORM, ctx->registers[0]);
        } else {
            array->elementDecrement(ctx, position, FORM, ctx->registers[0]);
        }
    }
    return finish(ctx, holder);
}

// <<= and >>=: the count is operand 2 as an int.
template <uint32_t OPCODE, bool (vm::Array::*OP)(vm::Context*, int64_t, int32_t, vm::Value&)>
int32_t shiftHandler(vm::Context* ctx) {
    setPendingLength(ctx, instructionLength(OPCODE));
    vm::Value holder;
    if (vm::Array* array = arrayOperand(ctx, 0, holder)) {
        int64_t position = elementIndex(ctx);
        (array->*OP)(ctx, position, readOperandInt(ctx, 2), ctx->registers[0]);
    }
    return finish(ctx, holder);
}

// The other compound assignments: operand 2 loaded as a Value.
template <uint32_t OPCODE, bool (vm::Array::*OP)(vm::Context*, int64_t, vm::Value&, vm::Value&)>
int32_t compoundHandler(vm::Context* ctx) {
    setPendingLength(ctx, instructionLength(OPCODE));
    vm::Value holder;
    if (vm::Array* array = arrayOperand(ctx, 0, holder)) {
        int64_t position = elementIndex(ctx);
        vm::Value operand;
        loadOperand(ctx, 2, operand);
        (array->*OP)(ctx, position, operand, ctx->registers[0]);
        operand.clear();
    }
    return finish(ctx, holder);
}

}  // namespace

using vm::Array;

// a[i] := operand 2, then R0 := operand 2; a store that raised leaves R0.
int32_t op_storeElement(vm::Context* ctx) {
    setPendingLength(ctx, instructionLength(OP_storeElement));
    if (!storeElementQuick(ctx)) {
        storeElementGeneral(ctx);
    }
    advancePc(ctx);
    return RUN_CONTINUE;
}

int32_t op_elementPreIncrement(vm::Context* ctx) {
    return stepHandler<OP_elementPreIncrement, true, 1>(ctx);
}

int32_t op_elementPreDecrement(vm::Context* ctx) {
    return stepHandler<OP_elementPreDecrement, false, 1>(ctx);
}

int32_t op_elementPostIncrement(vm::Context* ctx) {
    return stepHandler<OP_elementPostIncrement, true, 0>(ctx);
}

int32_t op_elementPostDecrement(vm::Context* ctx) {
    return stepHandler<OP_elementPostDecrement, false, 0>(ctx);
}

int32_t op_elementShlAssign(vm::Context* ctx) {
    return shiftHandler<OP_elementShlAssign, &Array::elementShlAssign>(ctx);
}

int32_t op_elementShrAssign(vm::Context* ctx) {
    return shiftHandler<OP_elementShrAssign, &Array::elementShrAssign>(ctx);
}

int32_t op_elementAddAssign(vm::Context* ctx) {
    return compoundHandler<OP_elementAddAssign, &Array::elementAddAssign>(ctx);
}

int32_t op_elementSubAssign(vm::Context* ctx) {
    return compoundHandler<OP_elementSubAssign, &Array::elementSubAssign>(ctx);
}

int32_t op_elementMulAssign(vm::Context* ctx) {
    return compoundHandler<OP_elementMulAssign, &Array::elementMulAssign>(ctx);
}

int32_t op_elementDivAssign(vm::Context* ctx) {
    return compoundHandler<OP_elementDivAssign, &Array::elementDivAssign>(ctx);
}

int32_t op_elementRemAssign(vm::Context* ctx) {
    return compoundHandler<OP_elementRemAssign, &Array::elementRemAssign>(ctx);
}

int32_t op_elementAndAssign(vm::Context* ctx) {
    return compoundHandler<OP_elementAndAssign, &Array::elementAndAssign>(ctx);
}

int32_t op_elementOrAssign(vm::Context* ctx) {
    return compoundHandler<OP_elementOrAssign, &Array::elementOrAssign>(ctx);
}

int32_t op_elementXorAssign(vm::Context* ctx) {
    return compoundHandler<OP_elementXorAssign, &Array::elementXorAssign>(ctx);
}

}  // namespace exec
