// New objects and arrays.

#include "exec/handlers.h"
#include "exec/instruction.h"
#include "exec/interpreter.h"

namespace exec {

int32_t op_newObject(vm::Context* ctx) {
    missingOpcodeHandler(ctx, OP_newObject);
}

int32_t op_newArrayFromDims(vm::Context* ctx) {
    missingOpcodeHandler(ctx, OP_newArrayFromDims);
}

int32_t op_newArrayFromElements(vm::Context* ctx) {
    missingOpcodeHandler(ctx, OP_newArrayFromElements);
}

int32_t op_newArrayFromConstant(vm::Context* ctx) {
    missingOpcodeHandler(ctx, OP_newArrayFromConstant);
}

}  // namespace exec
