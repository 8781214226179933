#pragma once
// ValuePool: 32-byte Value cells handed to plug-ins and returned by foreign calls,
// from one ObjectPool behind a spin lock that also guards its creation and deletion.

#include "foundation/locks.h"
#include "foundation/objectpool.h"

namespace vm {

struct Value;

struct ValuePool {
    qostl::ObjectPool* pool;
    qostl::qoSpinLock lock;

    // Makes the pool (mode 0, 32-byte blocks, count 32, alignment 8) unless it
    // exists; whether it exists.
    bool create();
    // A null cell, or null when there is no pool or no block.
    Value* take();
    // Runs the cell's destructor (nothing) and returns its block; the caller has
    // cleared the cell.
    void release(Value* cell);
    // Deletes the pool with every block in it; cells still held are discarded.
    void destroy();
    uint64_t blockCount();
};

}  // namespace vm
