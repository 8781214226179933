#pragma once
// LazyPool: an ObjectPool made on first use, with the spin lock that serialises
// every call on it. The edge maps take their nodes from one of these.

#include <cstdint>

#include "foundation/locks.h"
#include "foundation/objectpool.h"

namespace vm {

struct LazyPool {
    qostl::ObjectPool* pool;
    uint64_t blockSize;
    qostl::qoSpinLock lock;

    // Creates the pool unless it exists; whether a pool exists afterwards.
    bool ensure(int32_t mode, uint64_t size, uint64_t countPerRegion, uint32_t alignment);
    bool exists();
    // Null when there is no pool or it has no block left.
    void* allocate();
    // A block from the pool, made first when it does not exist yet, under one
    // hold of the lock; null when neither could be had.
    void* allocateMaking(int32_t mode, uint64_t size, uint64_t countPerRegion, uint32_t alignment);
    void free(void* block);
    // Blocks handed out (0 without a pool).
    uint64_t blockCount();
};

}  // namespace vm
