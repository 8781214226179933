#pragma once
// The operations behind the object-creation instructions, for the handlers and
// their tests.

#include "vm/context.h"

namespace exec {

// Whether a raise during the current instruction was dispatched: the dispatch
// sets the pending length to 0 (a catch handler entered, or the exception sent
// outward), which no instruction has of its own. The handler must then do no
// further work, and above all raise nothing more.
inline bool raisedDuring(const vm::Context* ctx) {
    return ctx->pendingLength == 0;
}

// Makes the object that the class named by operand 0 of the current instruction
// creates (a class, or an inner-class link that binds the new object to its
// enclosing instance) and stores it in out, owned by the Context. False when the
// operand names no cell or the cell holds no object (out untouched), or when the
// class made nothing.
bool newObjectFromOperand(vm::Context* ctx, vm::Value& out);

// R0 := a new array of the TypeCode in operand 0 over a copy of the first
// operand-1 bytes of the string constant operand 2 names; a failed array is
// freed and R0 left as it was.
void newArrayFromConstant(vm::Context* ctx);

}  // namespace exec
