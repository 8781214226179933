/*
 * Hands out Value cells and takes them back, keeping beside the block pool a hash table of the
 * addresses now out. take enters a cell in the table; freeValue and release first remove it there,
 * so an address that is not listed never gets as far as the block pool. One spin lock guards both,
 * and insertLive, eraseLive and findSlot rely on their caller to hold it.
 */
#include "vm/valuepool.h"

#include <new>

#include "foundation/memory.h"
#include "vm/value.h"

namespace vm {

namespace {

constexpr uint64_t FIRST_CAPACITY = 64;

uint64_t slotOf(uintptr_t address, uint64_t capacity) {
    // Cells are 8-aligned and 32 bytes apart within a region.
    uint64_t h = (static_cast<uint64_t>(address) >> 3) * 0x9E3779B97F4A7C15ull;
    return (h >> 32) & (capacity - 1);
}

}  // namespace

bool ValuePool::create() {
    qostl::qoSpinHold hold(lock);
    if (pool == nullptr) {
        pool = qostl::ObjectPool::create(0, sizeof(Value), 32, 8);
    }
    return pool != nullptr;
}

// Linear probing: gives the slot that holds the address, or the free slot that ends the probe. The
// capacity must not be 0, and without a free slot a missing address would loop forever.
uint64_t ValuePool::findSlot(uintptr_t address) const {
    uint64_t i = slotOf(address, liveCapacity);
    while (live[i] != 0 && live[i] != address) {
        i = (i + 1) & (liveCapacity - 1);
    }
    return i;
}

bool ValuePool::insertLive(uintptr_t address) {
    // The table stays at most half full, so a probe always ends at a free slot.
    if ((liveCount + 1) * 2 > liveCapacity) {
        // With 64 slots the 33rd address gives 66 > 64 and doubles the table to 128. The old
        // addresses are probed in afresh, since a slot depends on the capacity.
        uint64_t capacity = liveCapacity == 0 ? FIRST_CAPACITY : liveCapacity * 2;
        auto* table = static_cast<uintptr_t*>(qostl::qoAlloc(capacity * sizeof(uintptr_t)));
        if (table == nullptr) {
            return false;
        }
        for (uint64_t i = 0; i < capacity; ++i) {
            table[i] = 0;
        }
        uintptr_t* old = live;
        uint64_t oldCapacity = liveCapacity;
        live = table;
        liveCapacity = capacity;
        for (uint64_t i = 0; i < oldCapacity; ++i) {
            if (old[i] != 0) {
                live[findSlot(old[i])] = old[i];
            }
        }
        if (old != nullptr) {
            qostl::qoFree(old);
        }
    }
    live[findSlot(address)] = address;
    ++liveCount;
    return true;
}

bool ValuePool::eraseLive(uintptr_t address) {
    // Address 0 marks a free slot, so a search for it would seem to succeed.
    if (liveCapacity == 0 || address == 0) {
        return false;
    }
    uint64_t hole = findSlot(address);
    if (live[hole] != address) {
        return false;
    }
    live[hole] = 0;
    --liveCount;
    // Backward shift: entries after the hole that probed past it move into it.
    uint64_t mask = liveCapacity - 1;
    // An entry moves unless its home lies after the hole. With hole 10 and i 12, home 11 gives 1
    // >= 2 and stays, home 10 gives 2 >= 2 and moves; the mask keeps distances right across the
    // table's end.
    for (uint64_t i = (hole + 1) & mask; live[i] != 0; i = (i + 1) & mask) {
        uint64_t home = slotOf(live[i], liveCapacity);
        if (((i - home) & mask) >= ((i - hole) & mask)) {
            live[hole] = live[i];
            live[i] = 0;
            hole = i;
        }
    }
    return true;
}

Value* ValuePool::take() {
    void* block;
    {
        qostl::qoSpinHold hold(lock);
        block = pool == nullptr ? nullptr : pool->allocate();
        // An unlisted cell could never be given back, so its block returns at once.
        if (block != nullptr && !insertLive(reinterpret_cast<uintptr_t>(block))) {
            pool->free(block);
            block = nullptr;
        }
    }
    return block == nullptr ? nullptr : ::new (block) Value();
}

bool ValuePool::isLive(const Value* cell) {
    qostl::qoSpinHold hold(lock);
    return liveCapacity != 0 && cell != nullptr &&
           live[findSlot(reinterpret_cast<uintptr_t>(cell))] == reinterpret_cast<uintptr_t>(cell);
}

bool ValuePool::freeValue(Value* cell) {
    {
        // Claimed under the lock: of two threads freeing one cell, one wins.
        qostl::qoSpinHold hold(lock);
        if (pool == nullptr || !eraseLive(reinterpret_cast<uintptr_t>(cell))) {
            return false;
        }
    }
    // Cleared with no lock held: the release may run a finaliser.
    cell->clear();
    cell->~Value();
    // The block goes back last, so take cannot hand the address out during the clearing. destroy
    // may have run meanwhile, hence the second test.
    qostl::qoSpinHold hold(lock);
    if (pool != nullptr) {
        pool->free(cell);
    }
    return true;
}

void ValuePool::release(Value* cell) {
    if (cell == nullptr) {
        return;
    }
    qostl::qoSpinHold hold(lock);
    if (pool != nullptr && eraseLive(reinterpret_cast<uintptr_t>(cell))) {
        cell->~Value();
        pool->free(cell);
    }
}

void ValuePool::destroy() {
    qostl::qoSpinHold hold(lock);
    if (pool != nullptr) {
        pool->destroy();
        pool = nullptr;
    }
    if (live != nullptr) {
        qostl::qoFree(live);
    }
    // Back to the empty state, from which create can start anew.
    live = nullptr;
    liveCapacity = 0;
    liveCount = 0;
}

uint64_t ValuePool::blockCount() {
    qostl::qoSpinHold hold(lock);
    return pool == nullptr ? 0 : pool->blockCount();
}

}  // namespace vm
