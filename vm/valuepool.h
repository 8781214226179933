#pragma once
// ValuePool: 32-byte Value cells handed to plug-ins and returned by foreign calls,
// from one ObjectPool behind a spin lock that also guards its creation and deletion.
//
// The pool keeps the address of every cell it has handed out and not yet taken
// back, so a cell is given back only when it is one of those: a plug-in that
// frees a cell twice, or frees one the runtime owns (an argument, a member cell),
// changes nothing. The test looks at the address alone and never reads through it.

#include <cstdint>

#include "foundation/locks.h"
#include "foundation/objectpool.h"

namespace vm {

struct Value;

struct ValuePool {
    qostl::ObjectPool* pool;
    qostl::qoSpinLock lock;
    // The cells handed out: an open-addressed table of addresses (0 is a free
    // slot), liveCapacity a power of two or 0.
    uintptr_t* live;
    uint64_t liveCapacity;
    uint64_t liveCount;

    // Makes the pool (mode 0, 32-byte blocks, count 32, alignment 8) unless it
    // exists; whether it exists.
    bool create();
    // A null cell, or null when there is no pool or no block.
    Value* take();
    // Whether the cell is one the pool has handed out and not taken back.
    bool isLive(const Value* cell);
    // Clears a cell that the pool handed out (a String or object it holds is
    // released) and takes its block back; false, with nothing done, for any
    // other address.
    bool freeValue(Value* cell);
    // Takes back a handed-out cell that the caller has cleared; other addresses
    // are ignored.
    void release(Value* cell);
    // Deletes the pool with every block in it; cells still held are discarded.
    void destroy();
    uint64_t blockCount();

private:
    // Under the lock: the table operations; false when no memory could be had
    // (insert) or the address is not listed (erase).
    bool insertLive(uintptr_t address);
    bool eraseLive(uintptr_t address);
    uint64_t findSlot(uintptr_t address) const;
};

}  // namespace vm
