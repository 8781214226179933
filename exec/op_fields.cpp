// Instance-variable increments, assignments and compound assignments.

#include "exec/handlers.h"
#include "exec/instruction.h"
#include "exec/interpreter.h"

namespace exec {

int32_t op_fieldPreIncrement(vm::Context* ctx) {
    missingOpcodeHandler(ctx, OP_fieldPreIncrement);
}

int32_t op_fieldPreDecrement(vm::Context* ctx) {
    missingOpcodeHandler(ctx, OP_fieldPreDecrement);
}

int32_t op_fieldPostIncrement(vm::Context* ctx) {
    missingOpcodeHandler(ctx, OP_fieldPostIncrement);
}

int32_t op_fieldPostDecrement(vm::Context* ctx) {
    missingOpcodeHandler(ctx, OP_fieldPostDecrement);
}

int32_t op_fieldAssign(vm::Context* ctx) {
    missingOpcodeHandler(ctx, OP_fieldAssign);
}

int32_t op_fieldShlAssign(vm::Context* ctx) {
    missingOpcodeHandler(ctx, OP_fieldShlAssign);
}

int32_t op_fieldShrAssign(vm::Context* ctx) {
    missingOpcodeHandler(ctx, OP_fieldShrAssign);
}

int32_t op_fieldAddAssign(vm::Context* ctx) {
    missingOpcodeHandler(ctx, OP_fieldAddAssign);
}

int32_t op_fieldSubAssign(vm::Context* ctx) {
    missingOpcodeHandler(ctx, OP_fieldSubAssign);
}

int32_t op_fieldMulAssign(vm::Context* ctx) {
    missingOpcodeHandler(ctx, OP_fieldMulAssign);
}

int32_t op_fieldDivAssign(vm::Context* ctx) {
    missingOpcodeHandler(ctx, OP_fieldDivAssign);
}

int32_t op_fieldRemAssign(vm::Context* ctx) {
    missingOpcodeHandler(ctx, OP_fieldRemAssign);
}

int32_t op_fieldAndAssign(vm::Context* ctx) {
    missingOpcodeHandler(ctx, OP_fieldAndAssign);
}

int32_t op_fieldOrAssign(vm::Context* ctx) {
    missingOpcodeHandler(ctx, OP_fieldOrAssign);
}

int32_t op_fieldXorAssign(vm::Context* ctx) {
    missingOpcodeHandler(ctx, OP_fieldXorAssign);
}

}  // namespace exec
