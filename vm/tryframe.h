#pragma once
// TryFrame: the record of one open try block, owned by its Context. It holds the
// catch clauses (class to handler address, each class held by a direct
// reference) and the sizes of the Context's stacks when the block was entered,
// to which an exception caught here unwinds the Context.

#include <cstdint>

#include "foundation/qomap.h"
#include "vm/value.h"

namespace vm {

class Context;
class Object;

struct TryFrame {
    // Class object to the absolute code address of its handler.
    qostl::qoMap<Object*, const uint8_t*> catchMap;
    uint64_t savedFrameBases = 0;
    uint64_t savedLocalsStacks = 0;
    int64_t savedLocalsCells = 0;
    uint64_t savedThisStack = 0;
    uint64_t savedRegisterCells = 0;
    uint64_t savedCallStack = 0;
    uint64_t savedRunBase = 0;
    uint64_t savedHeldLocks = 0;
    int32_t depth = 0;
    Value savedThis;

    // A new empty frame from qoAlloc; null when no memory could be had.
    static TryFrame* create();
    // Clears the frame, then destroys and frees it; null is ignored.
    static void destroy(TryFrame* frame);

    // Releases the classes of the clauses, empties the map and clears the saved
    // this.
    void clear();

    // The add-catch-clause instruction at the Context's pc: operand 0 names the
    // class, operand 1 the handler's displacement from the end of the
    // instruction. A second clause for a class replaces the first one's handler.
    // False when operand 0 holds no object or no memory could be had.
    bool addCatchClause(Context* ctx);
    // Records the sizes of the Context's stacks, its run base and its this, to
    // which an exception caught here unwinds.
    void snapshot(Context* ctx);
};

}  // namespace vm
