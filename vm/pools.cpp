/*
 * Guards a slot's pool pointer with the slot's spin lock; the pointer is null before create and
 * after destroy.
 */
#include "vm/pools.h"

namespace vm {

bool PoolSlot::create(uint64_t blockSize) {
    qostl::qoSpinHold hold(lock);
    if (pool == nullptr) {
        pool = qostl::ObjectPool::create(0, blockSize, 32, 8);
    }
    return pool != nullptr;
}

void* PoolSlot::allocate(uint64_t* number) {
    *number = 0;
    qostl::qoSpinHold hold(lock);
    if (pool == nullptr) {
        return nullptr;
    }
    uint64_t n = 0;
    void* block = pool->allocateWithIndex(&n);
    if (block != nullptr) {
        *number = n;
    }
    return block;
}

void PoolSlot::free(void* block) {
    if (block == nullptr) {
        return;
    }
    qostl::qoSpinHold hold(lock);
    // The pool is not tested for null here, so blocks must come back before destroy empties the
    // slot.
    pool->free(block);
}

uint64_t PoolSlot::blockCount() {
    qostl::qoSpinHold hold(lock);
    return pool == nullptr ? 0 : pool->blockCount();
}

void PoolSlot::destroy() {
    qostl::ObjectPool* old;
    {
        qostl::qoSpinHold hold(lock);
        old = pool;
        pool = nullptr;
    }
    // Already detached, the pool is torn down without holding the spin lock.
    if (old != nullptr) {
        old->destroy();
    }
}

}  // namespace vm
