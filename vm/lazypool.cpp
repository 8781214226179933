/*
 * Guards an object pool with a spin lock and creates it on demand. Each public method takes the
 * lock itself and then works on the shared pool pointer, which stays null until a creation
 * succeeds.
 */
#include "vm/lazypool.h"

namespace vm {

namespace {

// Makes the pool unless it exists; called with the lock held.
bool makeLocked(LazyPool& lazy, int32_t mode, uint64_t size, uint64_t countPerRegion,
                uint32_t alignment) {
    // An existing pool is kept whatever arguments come later, and blockSize stays that of the
    // first success. A failed creation leaves null, so the next call tries again.
    if (lazy.pool == nullptr) {
        lazy.pool = qostl::ObjectPool::create(mode, size, countPerRegion, alignment);
        if (lazy.pool != nullptr) {
            lazy.blockSize = size;
        }
    }
    return lazy.pool != nullptr;
}

}  // namespace

bool LazyPool::ensure(int32_t mode, uint64_t size, uint64_t countPerRegion, uint32_t alignment) {
    qostl::qoSpinHold hold(lock);
    return makeLocked(*this, mode, size, countPerRegion, alignment);
}

bool LazyPool::exists() {
    qostl::qoSpinHold hold(lock);
    return pool != nullptr;
}

void* LazyPool::allocate() {
    qostl::qoSpinHold hold(lock);
    return pool == nullptr ? nullptr : pool->allocate();
}

void* LazyPool::allocateMaking(int32_t mode, uint64_t size, uint64_t countPerRegion,
                                uint32_t alignment) {
    qostl::qoSpinHold hold(lock);
    // Uses makeLocked because ensure would take the held lock again.
    return makeLocked(*this, mode, size, countPerRegion, alignment) ? pool->allocate() : nullptr;
}

void LazyPool::free(void* block) {
    if (block == nullptr) {
        return;
    }
    qostl::qoSpinHold hold(lock);
    // A non-null block must come from this pool, which therefore exists.
    pool->free(block);
}

uint64_t LazyPool::blockCount() {
    qostl::qoSpinHold hold(lock);
    return pool == nullptr ? 0 : pool->blockCount();
}

}  // namespace vm
