/*
 * Carves equal blocks out of large regions and keeps freed ones in a single list threaded through
 * their payloads. The inline allocate in the header takes the head of that list, then bumps
 * through the current region, and comes here only when both are used up. The index stamped in
 * front of each payload leads free back to the region's record. A region's free blocks stay
 * adjacent in the list, so its whole run can be cut out by relinking two ends. start must run
 * before an allocation can succeed, because it sets the heap that openRegion draws on.
 */
#include "foundation/objectpool.h"

#include <cassert>
#include <cstdlib>
#include <cstring>
#include <new>

namespace qostl {

namespace {

// Blocks larger than this cannot be pooled: the geometry would overflow.
constexpr uint64_t MAX_BLOCK_SIZE = uint64_t(1) << 40;

}  // namespace

// Constant-initialised, so other static initialisers can use the slot before any dynamic
// initialisation has run.
constinit ObjectPoolSlot GlobalBlockPool{nullptr, {}};

ObjectPool::ObjectPool(int32_t mode, uint64_t blockSize, uint64_t countPerRegion,
                       uint32_t alignment, uint64_t regionEntryLimit)
    : mode_(static_cast<uint32_t>(mode)),
      stride_(0),
      lastStart_(-1),
      pad_(0),
      bump_(0),
      regionSize_(0),
      blocksPerRegion_(0),
      regionEntryLimit_(regionEntryLimit),
      valid_(false) {
    // Each early return leaves bump_ at 0 above lastStart_ at -1, so allocate goes to openRegion,
    // which fails on the null heap_.
    if ((mode != 0 && mode != 1) || alignment == 0 || blockSize > MAX_BLOCK_SIZE) {
        return;
    }
    // A free block keeps an 8-byte link in its payload, hence the minimum.
    uint64_t size = blockSize < 8 ? 8 : blockSize;
    size = (size + alignment - 1) / alignment * alignment;
    // The payload follows a 4-byte index: alignment 8 gives pad 4, 16 gives 12, and 4 gives 0.
    // With 64-byte blocks at alignment 8 the stride is 64 + 4 + 4 = 72.
    pad_ = 4 % alignment == 0 ? 0 : alignment - 4 % alignment;
    stride_ = size + pad_ + 4;
    if (mode == 0) {
        regionSize_ = HEAP_REGION_SIZE;
    } else {
        // Dividing instead of multiplying keeps the check from overflowing; the product stays
        // within 2^62, so it also fits the signed lastStart_.
        if (countPerRegion == 0 || countPerRegion > (uint64_t(1) << 62) / stride_) {
            return;
        }
        regionSize_ = countPerRegion * stride_;
    }
    blocksPerRegion_ = regionSize_ / stride_;
    if (blocksPerRegion_ == 0) {
        return;
    }
    // The highest offset at which a whole block still fits. For stride 72 in mode 0 it is 1048544
    // - 72 = 1048472, and the last of the 14563 blocks starts at 1048464.
    lastStart_ = static_cast<int64_t>(regionSize_ - stride_);
#if defined(__SANITIZE_ADDRESS__)
    requested_ = blockSize;
#endif
    // With no current region the bump offset lies past the end, so that the next
    // allocation tries to open one.
    bump_ = regionSize_;
    valid_ = true;
}

ObjectPool::~ObjectPool() {
    releaseAllRegions();
}

ObjectPool* ObjectPool::create(int32_t mode, uint64_t blockSize, uint64_t countPerRegion,
                               uint32_t alignment) {
    void* memory = std::malloc(sizeof(ObjectPool));
    if (memory == nullptr) {
        return nullptr;
    }
    ObjectPool* pool = new (memory) ObjectPool(mode, blockSize, countPerRegion, alignment);
    if (!pool->valid()) {
        pool->destroy();
        return nullptr;
    }
    pool->start();
    return pool;
}

// The record was built by placement new in malloc memory, so it needs an explicit destructor call
// and std::free rather than delete.
void ObjectPool::destroy() {
    this->~ObjectPool();
    std::free(this);
}

bool ObjectPool::start() {
    if (!valid_) {
        return false;
    }
    heap_ = platform::PrivateHeap::shared();
    // Growth is retried on demand, so a refused reservation is not a failure.
    regions_.reserve(1024);
    released_.reserve(1024);
    return openRegion();
}

uint8_t* ObjectPool::blocksOf(uint32_t index) const {
    if (mode_ == 0) {
        return static_cast<uint8_t*>(regions_[index]) + REGION_HEAD_BYTES;
    }
    return static_cast<uint8_t*>(static_cast<MappedRegion*>(regions_[index])->mapping.view);
}

void* ObjectPool::allocateFromNewRegion() {
    if (!openRegion()) {
        return nullptr;
    }
    uint8_t* block = currentBlocks_;
    uint32_t index = static_cast<uint32_t>(current_);
    std::memcpy(block, &index, sizeof(index));
    bump_ = stride_;
    handedOut_++;
    markHandedOut(block + 4 + pad_);
    return block + 4 + pad_;
}

// The validity check also guards the modulo, since an invalid pool can have 0 blocks per region;
// number is then left untouched. Otherwise it is written even if the allocation fails. Frees lower
// the count, so numbers can repeat.
void* ObjectPool::allocateWithIndex(uint64_t* number) {
    if (!valid_) {
        return nullptr;
    }
    *number = (handedOut_ + 1) % blocksPerRegion_;
    return allocate();
}

// The run is cut first because its links lie in the region's own blocks, which releasing would
// take away. The current region is kept and bumped from the start again.
void ObjectPool::regionWhollyFree(uint32_t index, RegionHead* region) {
    cutRun(region);
    if (index == current_) {
        bump_ = 0;
    } else {
        releaseRegion(index);
    }
}

// With runs A1 A2, B1 B2, C1 in the list, cutting B links A2 to C1 and makes A2 the previous block
// of C's region. A missing neighbour means the pool's head or tail moves instead.
void ObjectPool::cutRun(RegionHead* region) {
    uint8_t* before = region->prev;
    uint8_t* after = nextOf(region->last);
    if (before != nullptr) {
        setNext(before, after);
    } else {
        freeHead_ = after;
    }
    if (after != nullptr) {
        headOf(regionIndexOf(after))->prev = before;
    } else {
        freeTail_ = before;
    }
    // A null first tells linkFree that the region has no run in the list.
    std::memset(region, 0, sizeof(*region));
}

bool ObjectPool::openRegion() {
    if (heap_ == nullptr) {
        return false;
    }
    bool reuse = !released_.empty();
    // A released index needs no new table entry, so the limit does not apply to it.
    if (!reuse && regions_.size() >= regionEntryLimit_) {
        return false;
    }
    void* slot;
    uint8_t* blocks;
    if (mode_ == 0) {
        slot = heap_->allocate(HEAP_REGION_BYTES);
        if (slot == nullptr) {
            return false;
        }
        blocks = static_cast<uint8_t*>(slot) + REGION_HEAD_BYTES;
    } else {
        auto* record = static_cast<MappedRegion*>(heap_->allocate(sizeof(MappedRegion)));
        if (record == nullptr) {
            return false;
        }
        record->mapping = platform::FileMapping();
        if (!platform::createTempFileMapping(regionSize_, &record->mapping)) {
            heap_->free(record, sizeof(MappedRegion));
            return false;
        }
        slot = record;
        blocks = static_cast<uint8_t*>(record->mapping.view);
    }
    std::memset(slot, 0, sizeof(RegionHead));
    uint32_t index;
    if (reuse) {
        // Taken only once the memory is in hand, so a failure above leaves the index available.
        index = released_.pop();
        regions_[index] = slot;
    } else {
        if (!regions_.push(slot)) {
            if (mode_ == 0) {
                heap_->free(slot, HEAP_REGION_BYTES);
            } else {
                auto* record = static_cast<MappedRegion*>(slot);
                // The mapping is described inside the record, so it is closed before the record is
                // freed.
                platform::closeFileMapping(&record->mapping);
                heap_->free(record, sizeof(MappedRegion));
            }
            return false;
        }
        index = static_cast<uint32_t>(regions_.size() - 1);
    }
    current_ = index;
    currentBlocks_ = blocks;
    bump_ = 0;
    return true;
}

void ObjectPool::releaseRegion(uint32_t index) {
#if defined(__SANITIZE_ADDRESS__)
    // The memory goes back clean, for whoever is handed it next.
    ASAN_UNPOISON_MEMORY_REGION(blocksOf(index), regionSize_);
#endif
    if (mode_ == 0) {
        heap_->free(regions_[index], HEAP_REGION_BYTES);
    } else {
        auto* record = static_cast<MappedRegion*>(regions_[index]);
        platform::closeFileMapping(&record->mapping);
        heap_->free(record, sizeof(MappedRegion));
    }
    // Null marks the entry as released, so releaseAllRegions does not free it twice.
    regions_[index] = nullptr;
    // Without room for the index it is never reused; the pool stays consistent.
    released_.push(index);
}

void ObjectPool::releaseAllRegions() {
    for (size_t i = 0; i < regions_.size(); i++) {
        if (regions_[i] != nullptr) {
            releaseRegion(static_cast<uint32_t>(i));
        }
    }
    regions_.clear();
    released_.clear();
}

// Every payload handed out earlier becomes invalid. The bump offset is put past the end before
// openRegion, so if that fails the next allocation tries again.
void ObjectPool::reset() {
    releaseAllRegions();
    freeHead_ = freeTail_ = nullptr;
    handedOut_ = 0;
    current_ = NO_REGION;
    currentBlocks_ = nullptr;
    bump_ = regionSize_;
    openRegion();
}

uint64_t ObjectPool::liveRegionCount() const {
    uint64_t count = 0;
    for (size_t i = 0; i < regions_.size(); i++) {
        count += regions_[i] != nullptr;
    }
    return count;
}

// Walks the whole list, so the cost grows with its length; blocks not yet reached by the bump
// offset are not counted.
uint64_t ObjectPool::freeListLength() const {
    uint64_t count = 0;
    for (const uint8_t* block = freeHead_; block != nullptr; block = nextOf(block)) {
        count++;
    }
    return count;
}

// An existing pool is kept as it is and the arguments are ignored.
bool ObjectPoolSlot::create(int32_t mode, uint64_t blockSize, uint64_t countPerRegion,
                            uint32_t alignment) {
    if (pool == nullptr) {
        pool = ObjectPool::create(mode, blockSize, countPerRegion, alignment);
    }
    return pool != nullptr;
}

bool ObjectPoolSlot::createLocked(int32_t mode, uint64_t blockSize, uint64_t countPerRegion,
                                  uint32_t alignment) {
    // Held across both test and creation, so two threads cannot each find the slot empty and
    // create a pool.
    qoSpinHold hold(lock);
    return create(mode, blockSize, countPerRegion, alignment);
}

bool ensureGlobalPool() {
    // The count of 32 has no effect in mode 0, where the region size is fixed.
    return GlobalBlockPool.createLocked(0, 64, 32, 8);
}

}  // namespace qostl
