// Try blocks, finally blocks, throw and interrupt.

#include "exec/handlers.h"
#include "exec/instruction.h"
#include "exec/interpreter.h"

namespace exec {

int32_t op_interrupt(vm::Context* ctx) {
    missingOpcodeHandler(ctx, OP_interrupt);
}

int32_t op_endFinally(vm::Context* ctx) {
    missingOpcodeHandler(ctx, OP_endFinally);
}

int32_t op_setFinallyState(vm::Context* ctx) {
    missingOpcodeHandler(ctx, OP_setFinallyState);
}

int32_t op_addCatchClause(vm::Context* ctx) {
    missingOpcodeHandler(ctx, OP_addCatchClause);
}

int32_t op_enterTry(vm::Context* ctx) {
    missingOpcodeHandler(ctx, OP_enterTry);
}

int32_t op_leaveTry(vm::Context* ctx) {
    missingOpcodeHandler(ctx, OP_leaveTry);
}

int32_t op_throwValue(vm::Context* ctx) {
    missingOpcodeHandler(ctx, OP_throwValue);
}

int32_t op_jumpOnFinallyState(vm::Context* ctx) {
    missingOpcodeHandler(ctx, OP_jumpOnFinallyState);
}

}  // namespace exec
