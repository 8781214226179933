#pragma once
// Calls from native code into script methods: the handler interfaces (crash and
// signal handlers), finalisers, timer tasks and the other callbacks. The caller
// pushes the arguments on the Context's locals stack, first to last, and calls
// one of these on the Context of its own thread. Each call is a nested
// interpreter run on that Context, one nesting depth further in, which ends when
// the called method returns at the bottom of the run or an exception leaves it.
//
// Results: 0 the method returned (the result Value holds what it left in R0, and
// pc, the registers, the pending exception and this are as before the call);
// 161 an exception is pending for a try block outside the call, and the native
// must return at once. A call made while an exception is pending returns 161
// without running anything. A call that would open more than 100,000 calls
// raises /StackOverflowException instead and answers as that exception does.

#include <cstdint>

namespace vm {
class Context;
struct Value;
}  // namespace vm

namespace exec {

constexpr int32_t CALL_RETURNED = 0;
constexpr int32_t CALL_EXCEPTION_OUTSIDE = 161;

// The method at the index of the object's first method table (level 0).
int32_t callScriptMethodByIndex(vm::Context* ctx, vm::Value& object, int64_t index, int32_t argc,
                                vm::Value* result);
// The method whose body is at the code address, with the object as this; the
// previous this comes back afterwards, whatever the result.
int32_t callScriptMethodOn(vm::Context* ctx, vm::Value& object, const void* code, int32_t argc,
                           vm::Value* result);
// The nested run of the code at the address with the current this; argc
// arguments on the locals stack become the first cells of the callee's frame.
int32_t runNestedCall(vm::Context* ctx, const void* code, int32_t argc, vm::Value* result);

}  // namespace exec
