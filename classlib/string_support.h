#pragma once
// What the /String natives share: the text of a String argument or receiver,
// read without copying; positions, chars and flags read from argument cells;
// results stored into R0; the argument errors they raise.
//
// A String cell that another thread may rewrite (a shared cell) is first copied
// into a local hold, which keeps one count of its buffer for the native's
// duration; an unshared cell belongs to the calling thread and is read in place.

#include <cstdint>

#include "foundation/qostring.h"
#include "vm/value.h"

namespace vm {
class Array;
class Context;
}  // namespace vm

namespace classlib {

class StringArg {
public:
    explicit StringArg(vm::Value* cell);
    ~StringArg();
    StringArg(const StringArg&) = delete;
    StringArg& operator=(const StringArg&) = delete;

    // False for a null cell or one that holds no String.
    bool present() const { return data_ != nullptr; }
    // The text's bytes; an empty text for a null cell or one that holds no
    // String, so that scanners given its length of 0 (no limit) stop at once.
    const char* data() const { return data_ != nullptr ? data_ : ""; }
    uint64_t length() const { return length_; }
    // The bytes before the first zero byte.
    uint64_t cLength() const;
    // The text as a read-only qoString over the same bytes.
    const qostl::qoString& view();

private:
    vm::Value hold_;
    const char* data_ = nullptr;
    uint64_t length_ = 0;
    qostl::qoString view_;
};

// The argument as an unsigned position: a negative int becomes a huge number, so
// one unsigned comparison with the length rejects both ends. A cell without a
// number reads as all ones.
uint64_t positionArg(vm::Value* cell);
// The low byte of a char (or of any number), 0 for a cell without one.
char charArg(vm::Value* cell);
bool boolArg(vm::Value* cell);

// The array a cell holds, kept alive by the cell's holder; null when it holds
// none. A shared cell is not read here: callers keep a HeldObject for those.
vm::Array* arrayIn(vm::Value* cell);

// R0 := a new String of the string's text; the string is destroyed.
void storeString(vm::Context* ctx, vm::Value* result, qostl::qoString& text);
// R0 := a new String of the bytes.
void storeBytes(vm::Context* ctx, vm::Value* result, const char* bytes, uint64_t count);

// Appends exactly count bytes, zero bytes included and counted; false when the
// string could not grow.
bool appendExact(qostl::qoString& text, const char* bytes, uint64_t count);
// Inserts exactly count bytes before the position, counting them all.
bool insertExact(qostl::qoString& text, uint64_t position, const char* bytes, uint64_t count);

// R0 := a new String of the three byte runs one after the other, built on the
// stack when it is short; raises /OutOfMemoryException when no block can be had.
void storeJoined(vm::Context* ctx, vm::Value* result, const char* a, uint64_t na, const char* b,
                 uint64_t nb, const char* c, uint64_t nc);

// A copy of the text that an editing native works on; false after raising
// /OutOfMemoryException.
bool copyText(vm::Context* ctx, const StringArg& text, qostl::qoString& out);

// "text is nilptr", the error of every null String argument.
void raiseTextIsNull(vm::Context* ctx);

// Runs body(text, other) with the receiver and the String in the cell; raises
// "text is nilptr" instead when the cell holds none.
template <typename Body>
void withTextArg(vm::Context* ctx, vm::Value* self, vm::Value* cell, Body body) {
    StringArg other(cell);
    if (!other.present()) {
        raiseTextIsNull(ctx);
        return;
    }
    StringArg text(self);
    body(text, other);
}

}  // namespace classlib
