#pragma once
// Fixed-size object pools: blocks of one size carved out of large regions and taken
// back in constant time. A pool is not thread-safe; its users serialise their calls,
// as a rule with the spin lock of a slot {pool pointer, spin lock}.
//
// A region holds blocks one stride apart. Each block is laid out as
//   +0        u32 region index
//   +4        pad (0 .. alignment-1 bytes, so that the payload is aligned)
//   +4+pad    payload, handed out; while the block is free its first 8 bytes
//             hold the address of the next free block
// Mode 0 regions are 1 MiB blocks of the private heap whose first 32 bytes are the
// region record; mode 1 regions are temporary-file mappings holding blocks only,
// with the record kept apart.

#include <cassert>
#include <cstdint>
#include <cstring>

#include "foundation/heaptable.h"
#include "foundation/locks.h"
#include "platform/memory.h"

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/asan_interface.h>
#endif

namespace qostl {

class ObjectPool {
public:
    static constexpr uint64_t HEAP_REGION_BYTES = 1048576;
    static constexpr uint64_t REGION_HEAD_BYTES = 32;
    static constexpr uint64_t HEAP_REGION_SIZE = HEAP_REGION_BYTES - REGION_HEAD_BYTES;
    // The region table may grow to this many entries and no further.
    static constexpr uint64_t MAX_REGION_ENTRIES = 1048577;
    static constexpr uint64_t NO_REGION = UINT64_MAX;

    // Computes the geometry; start() opens the first region. An unknown mode, an
    // alignment of 0 or a block that does not fit a region leaves the pool invalid:
    // start() then fails and every allocation returns null.
    ObjectPool(int32_t mode, uint64_t blockSize, uint64_t countPerRegion, uint32_t alignment,
               uint64_t regionEntryLimit = MAX_REGION_ENTRIES);
    ~ObjectPool();
    ObjectPool(const ObjectPool&) = delete;
    ObjectPool& operator=(const ObjectPool&) = delete;

    // A started pool whose record comes from the C runtime heap. The pool is returned
    // even when its first region cannot be opened (allocation retries then); null
    // when the record cannot be had or the geometry is invalid.
    static ObjectPool* create(int32_t mode, uint64_t blockSize, uint64_t countPerRegion,
                              uint32_t alignment);
    // Releases every region and frees a pool made by create().
    void destroy();

    // Opens the first region; false when it cannot be opened.
    bool start();

    // Null when the free list is empty and no region can be opened.
    inline void* allocate();
    // Stores (blocks handed out + 1) modulo blocks per region in number first.
    void* allocateWithIndex(uint64_t* number);
    // Returns the block to its region's free run; a region whose blocks are all free
    // is given back, or reset when it is the current region.
    inline void free(void* payload);

    uint64_t blockCount() const { return handedOut_; }

    // Releases every region and starts afresh with one region and nothing handed out.
    void reset();

    bool valid() const { return valid_; }
    uint64_t stride() const { return stride_; }
    uint32_t pad() const { return pad_; }
    uint64_t regionSize() const { return regionSize_; }
    uint64_t blocksPerRegion() const { return blocksPerRegion_; }
    uint64_t regionTableSize() const { return regions_.size(); }
    uint64_t liveRegionCount() const;
    uint64_t currentRegion() const { return current_; }
    uint64_t bumpOffset() const { return bump_; }
    uint64_t freeListLength() const;

private:
    // The record of a region. Its previous block is the last free block of the run in
    // front of this region's run in the pool's free list (null at the head).
    struct RegionHead {
        uint8_t* prev;
        uint8_t* first;
        uint8_t* last;
        uint32_t freeCount;
    };
    static_assert(sizeof(RegionHead) == REGION_HEAD_BYTES);

    // The record of a file-backed region; the head comes first so that a table slot
    // can be read as a RegionHead in either mode.
    struct MappedRegion {
        RegionHead head;
        platform::FileMapping mapping;
    };

    RegionHead* headOf(uint32_t index) const { return static_cast<RegionHead*>(regions_[index]); }
    uint8_t* blocksOf(uint32_t index) const;
    // The link sits in the payload, which may be unaligned for alignments below 8.
    uint8_t* nextOf(const uint8_t* block) const {
        uint8_t* next;
        std::memcpy(&next, block + 4 + pad_, sizeof(next));
        return next;
    }
    void setNext(uint8_t* block, uint8_t* next) const {
        std::memcpy(block + 4 + pad_, &next, sizeof(next));
    }
    static uint32_t regionIndexOf(const uint8_t* block) {
        uint32_t index;
        std::memcpy(&index, block, sizeof(index));
        return index;
    }

    // In ASan builds a handed-out block is addressable up to the size asked for;
    // a free block is not, except for the link of a block in the free list.
    inline void markHandedOut(uint8_t* payload) const;
    inline void markFree(uint8_t* payload, bool listed) const;

    void* allocateFromNewRegion();
    bool openRegion();
    void releaseRegion(uint32_t index);
    void releaseAllRegions();
    inline void linkFree(uint8_t* block, RegionHead* region);
    void regionWhollyFree(uint32_t index, RegionHead* region);
    void cutRun(RegionHead* region);

    uint32_t mode_;
    uint64_t stride_;
    int64_t lastStart_;
    uint32_t pad_;
    uint64_t handedOut_ = 0;
    platform::PrivateHeap* heap_ = nullptr;
    uint8_t* freeHead_ = nullptr;
    uint8_t* freeTail_ = nullptr;
    uint64_t bump_;
    uint64_t current_ = NO_REGION;
    uint64_t regionSize_;
    uint64_t blocksPerRegion_;
    HeapTable<uint32_t> released_;
    HeapTable<void*> regions_;
    // Blocks of the current region, so that the bump path needs no table lookup.
    uint8_t* currentBlocks_ = nullptr;
    uint64_t regionEntryLimit_;
    bool valid_;
#if defined(__SANITIZE_ADDRESS__)
    uint64_t requested_ = 0;
#endif
};

inline void ObjectPool::markHandedOut(uint8_t* payload) const {
#if defined(__SANITIZE_ADDRESS__)
    uint64_t size = stride_ - pad_ - 4;
    ASAN_UNPOISON_MEMORY_REGION(payload, requested_);
    ASAN_POISON_MEMORY_REGION(payload + requested_, size - requested_);
#else
    (void)payload;
#endif
}

inline void ObjectPool::markFree(uint8_t* payload, bool listed) const {
#if defined(__SANITIZE_ADDRESS__)
    uint64_t size = stride_ - pad_ - 4;
    uint64_t link = listed ? sizeof(uint8_t*) : 0;
    ASAN_UNPOISON_MEMORY_REGION(payload, link);
    ASAN_POISON_MEMORY_REGION(payload + link, size - link);
#else
    (void)payload;
    (void)listed;
#endif
}

[[gnu::always_inline]] inline void* ObjectPool::allocate() {
    uint8_t* block = freeHead_;
    if (block != nullptr) {
        RegionHead* region = headOf(regionIndexOf(block));
        uint8_t* next = nextOf(block);
        freeHead_ = next;
        if (region->first == region->last) {
            // The head run is used up; the next run, if any, now leads the list.
            region->first = nullptr;
            region->last = nullptr;
            if (next != nullptr) {
                headOf(regionIndexOf(next))->prev = nullptr;
            } else {
                freeTail_ = nullptr;
            }
        } else {
            region->first = next;
        }
        region->freeCount--;
        handedOut_++;
        markHandedOut(block + 4 + pad_);
        return block + 4 + pad_;
    }
    if (static_cast<int64_t>(bump_) > lastStart_) {
        return allocateFromNewRegion();
    }
    block = currentBlocks_ + bump_;
    uint32_t index = static_cast<uint32_t>(current_);
    std::memcpy(block, &index, sizeof(index));
    bump_ += stride_;
    handedOut_++;
    markHandedOut(block + 4 + pad_);
    return block + 4 + pad_;
}

[[gnu::always_inline]] inline void ObjectPool::free(void* payload) {
    uint8_t* block = static_cast<uint8_t*>(payload) - pad_ - 4;
    uint32_t index = regionIndexOf(block);
    assert(index < regions_.size() && regions_[index] != nullptr);
    handedOut_--;
    if (index == current_ && block + stride_ == currentBlocks_ + bump_) {
        markFree(static_cast<uint8_t*>(payload), false);
        bump_ -= stride_;
        return;
    }
    markFree(static_cast<uint8_t*>(payload), true);
    RegionHead* region = headOf(index);
    linkFree(block, region);
    region->freeCount++;
    if (region->freeCount * stride_ == regionSize_) {
        regionWhollyFree(index, region);
    }
}

inline void ObjectPool::linkFree(uint8_t* block, RegionHead* region) {
    if (freeHead_ == nullptr) {
        setNext(block, nullptr);
        freeHead_ = freeTail_ = block;
        region->prev = nullptr;
        region->first = region->last = block;
    } else if (region->first == nullptr) {
        // A new run at the tail of the list.
        setNext(block, nullptr);
        setNext(freeTail_, block);
        region->prev = freeTail_;
        region->first = region->last = block;
        freeTail_ = block;
    } else if (region->first == region->last) {
        // Behind the run's only block, as its new last block.
        uint8_t* follower = nextOf(region->last);
        setNext(block, follower);
        setNext(region->last, block);
        region->last = block;
        if (follower != nullptr) {
            headOf(regionIndexOf(follower))->prev = block;
        } else {
            freeTail_ = block;
        }
    } else {
        // Directly behind the run's first block; the run's ends stay.
        setNext(block, nextOf(region->first));
        setNext(region->first, block);
    }
}

// A pool pointer with the spin lock that serialises every call on the pool.
struct ObjectPoolSlot {
    ObjectPool* pool;
    qoSpinLock lock;

    // Creates the pool when the slot is empty; whether the slot now holds a pool.
    bool create(int32_t mode, uint64_t blockSize, uint64_t countPerRegion, uint32_t alignment);
    // The same under the slot's spin lock.
    bool createLocked(int32_t mode, uint64_t blockSize, uint64_t countPerRegion,
                      uint32_t alignment);
};

// The process-wide pool of 64-byte blocks (mode 0, alignment 8, stride 72).
extern ObjectPoolSlot GlobalBlockPool;

// Creates the process-wide 64-byte pool once; whether it exists.
bool ensureGlobalPool();

}  // namespace qostl
