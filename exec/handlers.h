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

// Calls the native a bound stub names with the current frame as its arguments
// and R0 as its result.
void callBoundNative(vm::Context* ctx);

}  // namespace exec
