#include "vm/lazypool.h"

namespace vm {

bool LazyPool::ensure(int32_t mode, uint64_t size, uint64_t countPerRegion, uint32_t alignment) {
    qostl::qoSpinHold hold(lock);
    if (pool == nullptr) {
        pool = qostl::ObjectPool::create(mode, size, countPerRegion, alignment);
        if (pool != nullptr) {
            blockSize = size;
        }
    }
    return pool != nullptr;
}

bool LazyPool::exists() {
    qostl::qoSpinHold hold(lock);
    return pool != nullptr;
}

void* LazyPool::allocate() {
    qostl::qoSpinHold hold(lock);
    return pool == nullptr ? nullptr : pool->allocate();
}

void LazyPool::free(void* block) {
    if (block == nullptr) {
        return;
    }
    qostl::qoSpinHold hold(lock);
    pool->free(block);
}

uint64_t LazyPool::blockCount() {
    qostl::qoSpinHold hold(lock);
    return pool == nullptr ? 0 : pool->blockCount();
}

}  // namespace vm
