/*
 * Serves requests below about 64 KiB from 1 MiB chunks and passes larger ones to the C runtime. A
 * small request tries the index of freed blocks first, then the free end of the current chunk, and
 * opens a new chunk last. Index entries carry their chunk's generation, so entries left behind by
 * a released chunk are recognised and dropped when a search meets them. The heap relies on the
 * manager's spin lock for allocating and freeing, while the cache counters are claimed and summed
 * with atomics alone. A heap must have started successfully before it serves anything, and the
 * manager publishes it only then.
 */
#include "foundation/heap.h"

#include <cstdlib>
#include <cstring>
#include <new>

namespace qostl {

const char qoZeroMemoryBlock[] = "QOSTL_ZERO_MEMORY";

namespace {

// Room for every chunk index the heap can ever release.
constexpr size_t RELEASED_CAPACITY = 1048576;
constexpr size_t TABLE_START_CAPACITY = 1024;

}  // namespace

qoHeap::qoHeap(int32_t mode, uint32_t granularity, uint32_t chunkIndexLimit)
    : mode_(static_cast<uint32_t>(mode)),
      granularity_(granularity <= 64 ? granularity : 0),
      chunkIndexLimit_(chunkIndexLimit < MAX_CHUNK_INDICES ? chunkIndexLimit : MAX_CHUNK_INDICES) {
    // A power of two has a single bit set: 8 & 7 is 0, so 8 rounds with mask 7, while 48 & 47 is
    // 32, so 48 rounds by division.
    if (granularity_ != 0 && (granularity_ & (granularity_ - 1)) == 0) {
        roundMask_ = granularity_ - 1;
    } else if (granularity_ != 0) {
        roundByDivision_ = true;
    }
    released_.reserve(RELEASED_CAPACITY);
}

qoHeap::~qoHeap() {
    // The chunks go back before the pool is destroyed, because in mode 1 they are returned to that
    // pool. Slots of released chunks are null.
    for (size_t i = 0; i < chunks_.size(); i++) {
        if (chunks_[i] != nullptr) {
            giveChunkMemory(chunks_[i]);
        }
    }
    if (chunkPool_ != nullptr) {
        chunkPool_->destroy();
    }
    qoCacheCounter* next;
    for (qoCacheCounter* counter = caches_.load(); counter != nullptr; counter = next) {
        next = counter->next;
        std::free(counter->memory);
        counter->~qoCacheCounter();
        std::free(counter);
    }
}

bool qoHeap::start() {
    // A negative mode was cast to unsigned, so -1 is 4294967295 here and is refused too.
    if (mode_ > 1) {
        return false;
    }
    if (mode_ == 1) {
        // Alignment 8 keeps every chunk, and so every payload, 8-byte aligned.
        chunkPool_ = ObjectPool::create(1, CHUNK_BYTES, CHUNKS_PER_FILE_REGION, 8);
        if (chunkPool_ == nullptr) {
            return false;
        }
    }
    // The chunk source, the tables and the index must all be in place before newChunk, which draws
    // on the first two at once.
    heap_ = platform::PrivateHeap::shared();
    if (!chunks_.reserve(TABLE_START_CAPACITY) || !generations_.reserve(TABLE_START_CAPACITY)) {
        return false;
    }
    if (!index_.start()) {
        return false;
    }
    return newChunk();
}

// Sizes that may round up to a large block, and granularities that are not powers
// of two.
void* qoHeap::allocateRare(uint64_t size) {
    if (granularity_ != 0) {
        if (size > UINT64_MAX - granularity_) {
            return nullptr;
        }
        // With granularity 48, a size of 100 leaves 4 over, so 44 is added and the size becomes
        // 144.
        if (size % granularity_ != 0) {
            size += granularity_ - size % granularity_;
        }
    }
    if (size + BLOCK_HEADER_BYTES >= LARGE_FROM) {
        return allocateLarge(size);
    }
    return allocateSmall(uint32_t(size));
}

void* qoHeap::allocateSmall(uint32_t n) {
    if (index_.count() != 0) {
        void* reused = findFree(n);
        if (reused != nullptr) {
            return reused;
        }
    }
    // The comparison is signed on purpose: without a current chunk bump_ equals DATA_BYTES, the
    // difference is -8, and bump never sees a null chunk.
    if (ROOM_FOR_PAYLOAD - bump_ < int64_t(n)) {
        return allocateInNewChunk(n);
    }
    return bump(n);
}

void* qoHeap::allocateLarge(uint64_t size) {
    if (size > UINT64_MAX - 16) {
        return nullptr;
    }
    auto* block = static_cast<uint64_t*>(std::malloc(size + 16));
    if (block == nullptr) {
        return nullptr;
    }
    // The marker sits in the 8 bytes right before the payload, where free looks for a small
    // block's header. The size lies in front of it, and large blocks count only in large_, not in
    // the bytes in use or reserved.
    block[0] = size;
    block[1] = LARGE_MARKER;
    storeRelaxed(large_, large_ + size);
    return block + 2;
}

void qoHeap::freeLarge(uint8_t* header) {
    // The header passed in is the marker, so the start of the runtime's block is one u64 earlier.
    uint64_t* block = reinterpret_cast<uint64_t*>(header) - 1;
    storeRelaxed(large_, large_ - block[0]);
    std::free(block);
}

int32_t qoHeap::reuseShift() const {
    if (!shiftKnown_) {
        // With 1048576 bytes reserved and 524288 in use this gives 4 + 1 = 5. The divisor is not
        // 0, since only bump clears shiftKnown_, after adding a size of at least 1 to the bytes in
        // use.
        uint64_t shift = (reserved_ - shiftInUse_) * 4 / shiftInUse_ + 1;
        shift_ = shift > INT32_MAX ? INT32_MAX : int32_t(shift);
        shiftKnown_ = true;
    }
    return shift_;
}

void* qoHeap::findFree(uint32_t n) {
    for (;;) {
        FreeSizeNode* node = index_.findExact(n);
        if (node == nullptr) {
            node = index_.findAbove(n);
            if (node == nullptr) {
                return nullptr;
            }
            // Unless much reserved space lies unused, a block far larger than the
            // request is kept for a request that fits it better.
            int32_t shift = reuseShift();
            // At shift 5 a request for 100 bytes refuses blocks of 3200 bytes or more. Above 15,
            // when the reserved bytes are at least 4.75 times those in use, a block of whatever
            // larger size is taken.
            if (shift <= 15 && node->size >= (uint64_t(n) << shift)) {
                return nullptr;
            }
        }
        FreeBlockEntry entry = index_.takeOldest(node);
        // The index may by now belong to another chunk or to none, so the chunk must not be
        // touched before the generations agree. Each failed pass has removed an entry, so the loop
        // ends.
        if (entry.generation == generations_[entry.chunkIndex]) {
            return revive(entry);
        }
        // The entry outlived its chunk; drop it and look again.
        if (index_.count() == 0) {
            return nullptr;
        }
    }
}

void* qoHeap::allocateInNewChunk(uint32_t n) {
    // At bump offset 1000000 the room is 48560: header and payload then end exactly at DATA_BYTES.
    // The rest is not added to the chunk's used bytes, so the chunk can still be released once its
    // live blocks are gone.
    int64_t room = ROOM_FOR_PAYLOAD - bump_;
    if (room > 0) {
        // The rest of the chunk becomes a free block of its own. The bump offset moves
        // to the end, so the rest is never handed out twice, even when no new chunk
        // can be opened below.
        BlockHeader rest = {uint32_t(room), uint32_t(bump_)};
        std::memcpy(currentChunk_ + CHUNK_HEADER_BYTES + bump_, &rest, sizeof(rest));
        index_.add(rest.size, {current_, rest.offset, generations_[current_]});
        bump_ = DATA_BYTES;
    }
    if (!newChunk()) {
        return nullptr;
    }
    return bump(n);
}

void qoHeap::releaseChunk(ChunkHeader* chunk) {
    uint32_t index = chunk->index;
    if (reinterpret_cast<uint8_t*>(chunk) == currentChunk_) {
        // The next small allocation that no free block serves opens a chunk.
        bump_ = DATA_BYTES;
        currentChunk_ = nullptr;
    }
    // This one step makes all the chunk's index entries stale, and the next chunk to take the
    // index keeps the raised generation.
    if (++generations_[index] == 0) {
        // The generations have come round: old entries would look current again.
        purgeChunkEntries(index);
    }
    // The shift belongs to the last bump, so a pending one must be worked out before reserved_
    // changes; newChunk does the same.
    reuseShift();
    storeRelaxed(reserved_, reserved_ - CHUNK_BYTES);
    giveChunkMemory(reinterpret_cast<uint8_t*>(chunk));
    chunks_[index] = nullptr;
    // Indices before releasedHead_ have been reused already, so a full table first makes room by
    // dropping them.
    if (released_.size() == released_.capacity() && releasedHead_ != 0) {
        released_.dropFront(releasedHead_);
        releasedHead_ = 0;
    }
    // Without room for the index it is never reused; the heap stays consistent.
    released_.push(index);
}

bool qoHeap::newChunk() {
    // The memory comes first, so that a refusal leaves the released indices as they were.
    uint8_t* memory = takeChunkMemory();
    if (memory == nullptr) {
        return false;
    }
    uint32_t index;
    if (releasedHead_ < released_.size()) {
        index = released_[releasedHead_++];
        if (releasedHead_ == released_.size()) {
            released_.clear();
            releasedHead_ = 0;
        }
        chunks_[index] = memory;
    } else {
        // The index limit applies only to new indices; a reused one needs no table growth.
        if (chunks_.size() >= chunkIndexLimit_ || !chunks_.push(memory)) {
            giveChunkMemory(memory);
            return false;
        }
        if (!generations_.push(0)) {
            // Both tables are indexed by chunk, so the push is undone to keep them the same
            // length.
            chunks_.pop();
            giveChunkMemory(memory);
            return false;
        }
        index = uint32_t(chunks_.size() - 1);
    }
    ChunkHeader header = {index, 0};
    std::memcpy(memory, &header, sizeof(header));
    reuseShift();
    storeRelaxed(reserved_, reserved_ + CHUNK_BYTES);
    // Whatever was left of the previous chunk is forgotten here, which is why allocateInNewChunk
    // indexes it beforehand.
    current_ = index;
    currentChunk_ = memory;
    bump_ = 0;
    return true;
}

uint8_t* qoHeap::takeChunkMemory() {
    if (mode_ == 0) {
        return static_cast<uint8_t*>(heap_->allocate(CHUNK_BYTES));
    }
    return static_cast<uint8_t*>(chunkPool_->allocate());
}

void qoHeap::giveChunkMemory(uint8_t* memory) {
    if (mode_ == 0) {
        heap_->free(memory, CHUNK_BYTES);
    } else {
        chunkPool_->free(memory);
    }
}

qoCacheCounter* qoHeap::claimCacheCounter() {
    qoCacheCounter* head = caches_.load(std::memory_order_acquire);
    for (qoCacheCounter* counter = head; counter != nullptr; counter = counter->next) {
        bool expected = false;
        // The plain load skips counters in use cheaply; the exchange decides between threads after
        // the same one. Its acquire pairs with the release in releaseCacheCounter, so the new
        // owner sees the zeroed bytes and the kept memory.
        if (!counter->claimed.load(std::memory_order_relaxed) &&
            counter->claimed.compare_exchange_strong(expected, true, std::memory_order_acquire)) {
            return counter;
        }
    }
    // The counter is aligned to 64 bytes, more than malloc promises.
    void* memory = std::aligned_alloc(alignof(qoCacheCounter), sizeof(qoCacheCounter));
    if (memory == nullptr) {
        return nullptr;
    }
    auto* counter = new (memory) qoCacheCounter;
    // Claimed before it is published, so no other thread can take it from the list.
    counter->claimed.store(true, std::memory_order_relaxed);
    counter->next = head;
    // A failed exchange writes the current head into counter->next, so the empty body retries with
    // the right link.
    while (!caches_.compare_exchange_weak(counter->next, counter, std::memory_order_release,
                                          std::memory_order_acquire)) {
    }
    return counter;
}

void qoHeap::releaseCacheCounter(qoCacheCounter* counter) {
    // Zeroed before the claim is dropped; afterwards the store could wipe out the next owner's
    // count.
    counter->bytes.store(0, std::memory_order_relaxed);
    counter->claimed.store(false, std::memory_order_release);
}

uint64_t qoHeap::bytesInCaches() const {
    uint64_t bytes = 0;
    for (qoCacheCounter* counter = caches_.load(std::memory_order_acquire); counter != nullptr;
         counter = counter->next) {
        bytes += counter->bytes.load(std::memory_order_relaxed);
    }
    return bytes;
}

uint64_t qoHeap::cacheCount() const {
    uint64_t count = 0;
    for (qoCacheCounter* counter = caches_.load(std::memory_order_acquire); counter != nullptr;
         counter = counter->next) {
        count += counter->claimed.load(std::memory_order_relaxed);
    }
    return count;
}

uint64_t qoHeap::liveChunkCount() const {
    uint64_t count = 0;
    for (size_t i = 0; i < chunks_.size(); i++) {
        count += chunks_[i] != nullptr;
    }
    return count;
}

// The index must name a live chunk, since a released one has a null slot.
uint32_t qoHeap::chunkUsedBytes(uint32_t chunkIndex) const {
    ChunkHeader header;
    std::memcpy(&header, chunks_[chunkIndex], sizeof(header));
    return header.used;
}

bool qoMemoryManager::init(int32_t mode, uint32_t granularity) {
    if (mode != 0 && mode != 1) {
        return false;
    }
    qoSpinHold hold(lock_);
    if (initCalled_ || heap_.load(std::memory_order_relaxed) != nullptr) {
        return false;
    }
    // Set even if the start then fails, so init cannot be tried again, though a later allocation
    // can still start the heap with its own settings. A bad mode returns earlier and leaves init
    // available.
    initCalled_ = true;
    return startLocked(mode, granularity) != nullptr;
}

// The caller holds the lock. The heap is built in malloc memory, so it ends with an explicit
// destructor call and std::free.
qoHeap* qoMemoryManager::startLocked(int32_t mode, uint32_t granularity) {
    void* memory = std::malloc(sizeof(qoHeap));
    if (memory == nullptr) {
        return nullptr;
    }
    qoHeap* heap = new (memory) qoHeap(mode, granularity);
    if (!heap->start()) {
        heap->~qoHeap();
        std::free(memory);
        return nullptr;
    }
    // The release pairs with the acquire in heap(), so readers without the lock see a fully
    // started heap.
    heap_.store(heap, std::memory_order_release);
    return heap;
}

uint64_t qoMemoryManager::bytesInUse() const {
    qoHeap* heap = this->heap();
    return heap == nullptr ? 0 : heap->bytesInUse();
}

uint64_t qoMemoryManager::bytesFree() const {
    qoHeap* heap = this->heap();
    return heap == nullptr ? 0 : heap->bytesFree();
}

// The lock is not taken, so the caller must be the manager's only user by now. Clearing
// initCalled_ lets init run again.
void qoMemoryManager::teardown() {
    qoHeap* heap = heap_.exchange(nullptr);
    if (heap != nullptr) {
        heap->~qoHeap();
        std::free(heap);
    }
    initCalled_ = false;
}

}  // namespace qostl
