#include "vm/valuepool.h"

#include <new>

#include "vm/value.h"

namespace vm {

bool ValuePool::create() {
    qostl::qoSpinHold hold(lock);
    if (pool == nullptr) {
        pool = qostl::ObjectPool::create(0, sizeof(Value), 32, 8);
    }
    return pool != nullptr;
}

Value* ValuePool::take() {
    void* block;
    {
        qostl::qoSpinHold hold(lock);
        block = pool == nullptr ? nullptr : pool->allocate();
    }
    return block == nullptr ? nullptr : ::new (block) Value();
}

void ValuePool::release(Value* cell) {
    if (cell == nullptr) {
        return;
    }
    cell->~Value();
    qostl::qoSpinHold hold(lock);
    pool->free(cell);
}

void ValuePool::destroy() {
    qostl::qoSpinHold hold(lock);
    if (pool != nullptr) {
        pool->destroy();
        pool = nullptr;
    }
}

uint64_t ValuePool::blockCount() {
    qostl::qoSpinHold hold(lock);
    return pool == nullptr ? 0 : pool->blockCount();
}

}  // namespace vm
