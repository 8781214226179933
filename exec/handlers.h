#pragma once
// The instruction handlers built so far, one per opcode, named op_ and the
// opcode's name in exec/opcodes.def. The dispatch table of exec/interpreter.cpp
// takes each from here; every other assigned opcode dispatches to the
// missing-handler end until its handler is written.

#include <cstdint>

namespace vm {
class Context;
}

namespace exec {

// Calls, returns and frames (exec/op_call.cpp).
int32_t op_callMethod(vm::Context* ctx);
int32_t op_nativeStub(vm::Context* ctx);
int32_t op_returnFromMethod(vm::Context* ctx);
int32_t op_callProgramEntry(vm::Context* ctx);
int32_t op_growFrame(vm::Context* ctx);
int32_t op_popFrame(vm::Context* ctx);

// The locals stack, members and elements (exec/op_data.cpp).
int32_t op_push(vm::Context* ctx);
int32_t op_pop(vm::Context* ctx);
int32_t op_loadField(vm::Context* ctx);
int32_t op_loadElement(vm::Context* ctx);
int32_t op_assign(vm::Context* ctx);

// Operators, compound assignments, increments and typed assignments
// (exec/op_operators.cpp).
int32_t op_shl(vm::Context* ctx);
int32_t op_shr(vm::Context* ctx);
int32_t op_shlAssign(vm::Context* ctx);
int32_t op_shrAssign(vm::Context* ctx);
int32_t op_rem(vm::Context* ctx);
int32_t op_remAssign(vm::Context* ctx);
int32_t op_bitAnd(vm::Context* ctx);
int32_t op_bitOr(vm::Context* ctx);
int32_t op_bitXor(vm::Context* ctx);
int32_t op_bitAndAssign(vm::Context* ctx);
int32_t op_bitOrAssign(vm::Context* ctx);
int32_t op_bitXorAssign(vm::Context* ctx);
int32_t op_add(vm::Context* ctx);
int32_t op_sub(vm::Context* ctx);
int32_t op_mul(vm::Context* ctx);
int32_t op_div(vm::Context* ctx);
int32_t op_addAssign(vm::Context* ctx);
int32_t op_subAssign(vm::Context* ctx);
int32_t op_mulAssign(vm::Context* ctx);
int32_t op_divAssign(vm::Context* ctx);
int32_t op_preIncrement(vm::Context* ctx);
int32_t op_preDecrement(vm::Context* ctx);
int32_t op_postIncrement(vm::Context* ctx);
int32_t op_postDecrement(vm::Context* ctx);
int32_t op_assignDouble(vm::Context* ctx);
int32_t op_assignInt(vm::Context* ctx);
int32_t op_assignLong(vm::Context* ctx);
int32_t op_assignChar(vm::Context* ctx);
int32_t op_assignByte(vm::Context* ctx);
int32_t op_assignShort(vm::Context* ctx);

// Compares, NOTs, jumps, the switch and the counted loop (exec/op_compare.cpp,
// exec/op_branch.cpp).
int32_t op_compare(vm::Context* ctx);
int32_t op_bitNot(vm::Context* ctx);
int32_t op_logicalNot(vm::Context* ctx);
int32_t op_switchTable(vm::Context* ctx);
int32_t op_jump(vm::Context* ctx);
int32_t op_jumpIfLess(vm::Context* ctx);
int32_t op_jumpIfGreater(vm::Context* ctx);
int32_t op_jumpIfGreaterEqual(vm::Context* ctx);
int32_t op_jumpIfLessEqual(vm::Context* ctx);
int32_t op_jumpIfEqual(vm::Context* ctx);
int32_t op_jumpIfNotEqual(vm::Context* ctx);
int32_t op_jumpIndirect(vm::Context* ctx);
int32_t op_jumpIndirectIfLess(vm::Context* ctx);
int32_t op_jumpIndirectIfGreater(vm::Context* ctx);
int32_t op_jumpIndirectIfGreaterEqual(vm::Context* ctx);
int32_t op_jumpIndirectIfLessEqual(vm::Context* ctx);
int32_t op_jumpIndirectIfEqual(vm::Context* ctx);
int32_t op_jumpIndirectIfNotEqual(vm::Context* ctx);
int32_t op_countedLoop(vm::Context* ctx);

// Calls the native a bound stub names with the current frame as its arguments
// and R0 as its result.
void callBoundNative(vm::Context* ctx);

}  // namespace exec
