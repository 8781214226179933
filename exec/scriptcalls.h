#pragma once
// Calls from native code into script methods: the handler interfaces (crash and
// signal handlers), finalisers, timer tasks and the other callbacks. The caller
// pushes the arguments on the Context's locals stack, first to last, and calls
// one of these on the Context of its own thread.
//
// Results: 0 the method returned (the result Value holds what it left in R0);
// 161 an exception is pending for a try block outside the call, and the native
// must return at once.
//
// This first step runs native bodies (a bound native stub: the natives of
// built-in classes) directly, in a frame made of the pushed arguments; the nested
// interpreter run for script code comes with the interpreter, and until then a
// script body is not run (its arguments are removed and 0 is returned).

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
// The method whose body is at the code address, with the object as this.
int32_t callScriptMethodOn(vm::Context* ctx, vm::Value& object, const void* code, int32_t argc,
                           vm::Value* result);

}  // namespace exec
