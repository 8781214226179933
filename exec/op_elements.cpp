// Array element stores, increments and compound assignments.

#include "exec/handlers.h"
#include "exec/instruction.h"
#include "exec/interpreter.h"

namespace exec {

int32_t op_storeElement(vm::Context* ctx) {
    missingOpcodeHandler(ctx, OP_storeElement);
}

int32_t op_elementPreIncrement(vm::Context* ctx) {
    missingOpcodeHandler(ctx, OP_elementPreIncrement);
}

int32_t op_elementPreDecrement(vm::Context* ctx) {
    missingOpcodeHandler(ctx, OP_elementPreDecrement);
}

int32_t op_elementPostIncrement(vm::Context* ctx) {
    missingOpcodeHandler(ctx, OP_elementPostIncrement);
}

int32_t op_elementPostDecrement(vm::Context* ctx) {
    missingOpcodeHandler(ctx, OP_elementPostDecrement);
}

int32_t op_elementShlAssign(vm::Context* ctx) {
    missingOpcodeHandler(ctx, OP_elementShlAssign);
}

int32_t op_elementShrAssign(vm::Context* ctx) {
    missingOpcodeHandler(ctx, OP_elementShrAssign);
}

int32_t op_elementAddAssign(vm::Context* ctx) {
    missingOpcodeHandler(ctx, OP_elementAddAssign);
}

int32_t op_elementSubAssign(vm::Context* ctx) {
    missingOpcodeHandler(ctx, OP_elementSubAssign);
}

int32_t op_elementMulAssign(vm::Context* ctx) {
    missingOpcodeHandler(ctx, OP_elementMulAssign);
}

int32_t op_elementDivAssign(vm::Context* ctx) {
    missingOpcodeHandler(ctx, OP_elementDivAssign);
}

int32_t op_elementRemAssign(vm::Context* ctx) {
    missingOpcodeHandler(ctx, OP_elementRemAssign);
}

int32_t op_elementAndAssign(vm::Context* ctx) {
    missingOpcodeHandler(ctx, OP_elementAndAssign);
}

int32_t op_elementOrAssign(vm::Context* ctx) {
    missingOpcodeHandler(ctx, OP_elementOrAssign);
}

int32_t op_elementXorAssign(vm::Context* ctx) {
    missingOpcodeHandler(ctx, OP_elementXorAssign);
}

}  // namespace exec
