#pragma once
// The machine's object pools: one fixed-size pool per object kind, each behind
// its slot's spin lock. A collected object lives in a block of its kind's pool
// from its allocation until the Collector frees it.
//
// Every pool is made in mode 0 with the parameters 32 and 8: blocks aligned to 8,
// one 4-byte pool header and 4 bytes of padding before each block, regions of
// 1,048,544 bytes. Block size, stride and blocks per region by kind:
//
//   kind        block  stride  blocks per region
//   Object        152     160               6553
//   Array         232     240               4368
//   Class         296     304               3449
//   Instance      248     256               4095
//   Context       712     720               1456
//   Closesure     176     184               5698
//
// The allocation number of a block is (blocks in use after the allocation) modulo
// the blocks of one region; it drives the Collector's step trigger.

#include <cstdint>

#include "foundation/locks.h"
#include "foundation/objectpool.h"

namespace vm {

enum PoolKind : uint32_t {
    POOL_OBJECT = 0,
    POOL_ARRAY = 1,
    POOL_CLASS = 2,
    POOL_INSTANCE = 3,
    POOL_CONTEXT = 4,
    POOL_CLOSESURE = 5,
    POOL_KIND_COUNT = 6,
};

inline constexpr uint64_t POOL_BLOCK_BYTES[POOL_KIND_COUNT] = {152, 232, 296, 248, 712, 176};

// The blocks one region of a pool of the kind holds.
constexpr uint64_t poolBlocksPerRegion(PoolKind kind) {
    return qostl::ObjectPool::HEAP_REGION_SIZE / (POOL_BLOCK_BYTES[kind] + 8);
}

static_assert(poolBlocksPerRegion(POOL_OBJECT) == 6553);
static_assert(poolBlocksPerRegion(POOL_ARRAY) == 4368);
static_assert(poolBlocksPerRegion(POOL_CLASS) == 3449);
static_assert(poolBlocksPerRegion(POOL_INSTANCE) == 4095);
static_assert(poolBlocksPerRegion(POOL_CONTEXT) == 1456);
static_assert(poolBlocksPerRegion(POOL_CLOSESURE) == 5698);

// A pool and the spin lock that serialises its creation, allocation and release.
// All-zero memory is an empty slot.
struct PoolSlot {
    qostl::ObjectPool* pool = nullptr;
    qostl::qoSpinLock lock;

    // Creates the pool (mode 0, the block size, 32, 8) unless it exists; whether a
    // pool exists afterwards.
    bool create(uint64_t blockSize);
    // A raw block and its allocation number; null when there is no pool or no
    // memory (the number is then 0).
    void* allocate(uint64_t* number);
    // Returns a block taken from this slot; its object is already destroyed.
    void free(void* block);
    // Blocks in use; 0 without a pool.
    uint64_t blockCount();
    // Destroys the pool with every block in it and empties the slot.
    void destroy();
};

}  // namespace vm
