#pragma once
// The instruction handlers, one per opcode, named op_ and the opcode's name in
// exec/opcodes.def. The dispatch table of exec/interpreter.cpp takes each from
// here; every assigned opcode has one.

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

// Try blocks, finally blocks, throw and interrupt (exec/op_try.cpp).
int32_t op_interrupt(vm::Context* ctx);
int32_t op_endFinally(vm::Context* ctx);
int32_t op_setFinallyState(vm::Context* ctx);
int32_t op_addCatchClause(vm::Context* ctx);
int32_t op_enterTry(vm::Context* ctx);
int32_t op_leaveTry(vm::Context* ctx);
int32_t op_throwValue(vm::Context* ctx);
int32_t op_jumpOnFinallyState(vm::Context* ctx);

// Closure frames, this, the this-stack and the registers (exec/op_call.cpp).
int32_t op_returnFromClosure(vm::Context* ctx);
int32_t op_loadThis(vm::Context* ctx);
int32_t op_saveThis(vm::Context* ctx);
int32_t op_endInitializer(vm::Context* ctx);
int32_t op_openClosureFrame(vm::Context* ctx);
int32_t op_bindClosure(vm::Context* ctx);
int32_t op_enterObject(vm::Context* ctx);
int32_t op_leaveObject(vm::Context* ctx);
int32_t op_saveRegisters(vm::Context* ctx);
int32_t op_restoreRegisters(vm::Context* ctx);

// New objects and arrays (exec/op_object.cpp).
int32_t op_newObject(vm::Context* ctx);
int32_t op_newArrayFromDims(vm::Context* ctx);
int32_t op_newArrayFromElements(vm::Context* ctx);
int32_t op_newArrayFromConstant(vm::Context* ctx);

// Typed pushes, statics, method entries and casts (exec/op_data.cpp).
int32_t op_pushDouble(vm::Context* ctx);
int32_t op_pushInt(vm::Context* ctx);
int32_t op_pushLong(vm::Context* ctx);
int32_t op_pushChar(vm::Context* ctx);
int32_t op_pushByte(vm::Context* ctx);
int32_t op_pushShort(vm::Context* ctx);
int32_t op_pushAddress(vm::Context* ctx);
int32_t op_loadStatic(vm::Context* ctx);
int32_t op_loadMethodEntry(vm::Context* ctx);
int32_t op_loadGroupMethodEntry(vm::Context* ctx);
int32_t op_convertValue(vm::Context* ctx);
int32_t op_castArray(vm::Context* ctx);

// Array element stores, increments and compound assignments (exec/op_elements.cpp).
int32_t op_storeElement(vm::Context* ctx);
int32_t op_elementPreIncrement(vm::Context* ctx);
int32_t op_elementPreDecrement(vm::Context* ctx);
int32_t op_elementPostIncrement(vm::Context* ctx);
int32_t op_elementPostDecrement(vm::Context* ctx);
int32_t op_elementShlAssign(vm::Context* ctx);
int32_t op_elementShrAssign(vm::Context* ctx);
int32_t op_elementAddAssign(vm::Context* ctx);
int32_t op_elementSubAssign(vm::Context* ctx);
int32_t op_elementMulAssign(vm::Context* ctx);
int32_t op_elementDivAssign(vm::Context* ctx);
int32_t op_elementRemAssign(vm::Context* ctx);
int32_t op_elementAndAssign(vm::Context* ctx);
int32_t op_elementOrAssign(vm::Context* ctx);
int32_t op_elementXorAssign(vm::Context* ctx);

// Instance-variable increments, assignments and compound assignments (exec/op_fields.cpp).
int32_t op_fieldPreIncrement(vm::Context* ctx);
int32_t op_fieldPreDecrement(vm::Context* ctx);
int32_t op_fieldPostIncrement(vm::Context* ctx);
int32_t op_fieldPostDecrement(vm::Context* ctx);
int32_t op_fieldAssign(vm::Context* ctx);
int32_t op_fieldShlAssign(vm::Context* ctx);
int32_t op_fieldShrAssign(vm::Context* ctx);
int32_t op_fieldAddAssign(vm::Context* ctx);
int32_t op_fieldSubAssign(vm::Context* ctx);
int32_t op_fieldMulAssign(vm::Context* ctx);
int32_t op_fieldDivAssign(vm::Context* ctx);
int32_t op_fieldRemAssign(vm::Context* ctx);
int32_t op_fieldAndAssign(vm::Context* ctx);
int32_t op_fieldOrAssign(vm::Context* ctx);
int32_t op_fieldXorAssign(vm::Context* ctx);

// Monitors, reader/writer locks and their releases (exec/op_monitor.cpp).
int32_t op_monitorEnter(vm::Context* ctx);
int32_t op_monitorWait(vm::Context* ctx);
int32_t op_monitorTimedWait(vm::Context* ctx);
int32_t op_monitorNotify(vm::Context* ctx);
int32_t op_monitorNotifyAll(vm::Context* ctx);
int32_t op_readLock(vm::Context* ctx);
int32_t op_writeLock(vm::Context* ctx);
int32_t op_monitorExit(vm::Context* ctx);
int32_t op_readUnlock(vm::Context* ctx);
int32_t op_writeUnlock(vm::Context* ctx);

// The foreign call (exec/op_native.cpp).
int32_t op_callForeign(vm::Context* ctx);

// Calls the native a bound stub names with the current frame as its arguments
// and R0 as its result.
void callBoundNative(vm::Context* ctx);

}  // namespace exec
