#pragma once
// Script exceptions: the raisers every native and operation uses, the dispatch of
// a raised exception, and the try frames it unwinds to.
//
// An exception is taken only by the current (innermost) try frame, and only when
// that frame was entered at the Context's current nesting depth. One of an outer
// depth gets it after the nested runs in between have returned, each with 161:
// the dispatch points pc at the RethrowStub and sets the exception-pending flag,
// and every level dispatches again once its nested run is over. An exception
// that no frame can take ends the process with the unhandled-exception report
// and exit code 0.

#include <cstdint>

#include "foundation/qostring.h"

namespace vm {
class Array;
class Context;
class Object;
struct TryFrame;
struct Value;
}  // namespace vm

namespace exec {

// Pending exception := the value; then dispatchException.
int32_t raiseException(vm::Context* ctx, vm::Value& value);
// Decides where the pending exception goes: 1 it stays pending for an outer
// nesting depth (pc at the RethrowStub), 2 a catch handler was entered; an
// exception that nothing takes does not come back (report, exit code 0).
int32_t dispatchException(vm::Context* ctx);

// The handler of the frame's clauses for the exception object: the clause of
// its exact class, else the first clause, in the map's order of class
// identities, whose class the exception's class is assignable to.
bool findCatchHandler(vm::TryFrame* frame, vm::Object* exception, const uint8_t** handler);
// Unwinds the Context to the current try frame, continues at the handler and
// closes the try block.
void enterCatchHandler(vm::Context* ctx, const uint8_t* handler);
// Restores the Context's frames, stacks, held locks, run base and this to what
// the current try frame saved.
void unwindToTryFrame(vm::Context* ctx);
// Closes the current try block. From a catch handler the finally state 0 is
// pushed; otherwise operand 0 of the current instruction is the state (1: the
// block is left by a return, and a copy of R0 is pushed on the locals stack).
void popTryFrame(vm::Context* ctx, bool fromCatch);

// The class whose clauses an exception object matches: an instance's class (the
// nested class for an instance made through an enclosing instance).
vm::Object* exceptionClassOf(vm::Object* exception);

// A new instance of the well-known class, without a message.
int32_t throwNullPointer(vm::Context* ctx);
int32_t throwClassCast(vm::Context* ctx);
int32_t throwInvalidIterator(vm::Context* ctx);
// The preallocated instances, the same object every time.
int32_t throwOutOfMemory(vm::Context* ctx);
int32_t throwDivByZero(vm::Context* ctx);
int32_t throwArrayStore(vm::Context* ctx);
// A new /IllegalArgumentException whose message is the NUL-terminated text.
int32_t throwIllegalArgument(vm::Context* ctx, const char* text);
// The same with the message copied from the string's bytes and length.
int32_t throwIllegalArgumentString(vm::Context* ctx, const qostl::qoString& text);
// The same, with "errcode" (member 1) := the code as a long.
int32_t throwIllegalArgumentWithCode(vm::Context* ctx, const qostl::qoString& text, int64_t code);
// A new /IllegalArgumentException with the text becomes the pending exception
// without any dispatch; the unhandled-exception report follows and the process
// ends with exit code 0. Used for native faults on script threads.
[[noreturn]] void failWithIllegalArgument(vm::Context* ctx, const qostl::qoString& text);
// A new /IndexOutOfBoundsException naming the array, its type and length and the
// index (and the requested length).
int32_t throwIndexOutOfBounds(vm::Context* ctx, vm::Array* array, int64_t index);
int32_t throwIndexOutOfBoundsRange(vm::Context* ctx, vm::Array* array, int64_t index,
                                   int64_t length);

// The message of the index raisers; a request length below 0 is left out.
qostl::qoString indexOutOfBoundsMessage(vm::Array* array, int64_t index, int64_t requestLength);

}  // namespace exec
