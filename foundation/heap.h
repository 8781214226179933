#pragma once
// The chunked heap behind qoAlloc and qoFree, and the memory manager that guards it.
//
// A chunk is 1 MiB:
//   +0  u32 chunk index      +4  u32 used bytes (size + 8 over its live blocks)
//   +8  data area: small blocks, each an 8-byte header followed by its payload
// A small block's header holds its size (u32, after rounding) and its offset
// (u32, from the start of the data area), so a payload leads to its chunk without a
// search. A large block comes from the C runtime with {u64 size, u64 all ones} in
// front; a small header can never be all ones, since its size is below 65,528.

#include <atomic>
#include <cstdint>
#include <cstring>

#include "foundation/heapindex.h"
#include "foundation/heaptable.h"
#include "foundation/locks.h"
#include "foundation/objectpool.h"
#include "platform/memory.h"

namespace qostl {

// The address that stands for every zero-byte allocation.
extern const char qoZeroMemoryBlock[];

// The payload bytes of the free small blocks that one thread keeps in its cache in
// front of a heap: blocks the heap has handed out that are not in use. Its thread
// writes it; any thread may read it. A line of its own keeps the writes of one thread
// off the lines of the others.
struct alignas(64) qoCacheCounter {
    std::atomic<uint64_t> bytes{0};
    std::atomic<bool> claimed{false};
    // Set before the counter is published and never changed after.
    qoCacheCounter* next = nullptr;
    // The cache's own memory, from the C runtime, kept with the counter for the next
    // thread that claims it; the heap frees it with the counter.
    void* memory = nullptr;
};

class qoHeap {
public:
    static constexpr uint64_t CHUNK_BYTES = 1048576;
    static constexpr int64_t CHUNK_HEADER_BYTES = 8;
    static constexpr int64_t BLOCK_HEADER_BYTES = 8;
    static constexpr int64_t DATA_BYTES = CHUNK_BYTES - CHUNK_HEADER_BYTES;
    // The largest payload that fits in an empty chunk.
    static constexpr int64_t ROOM_FOR_PAYLOAD = DATA_BYTES - BLOCK_HEADER_BYTES;
    // A request whose size plus its header reaches this is a large block.
    static constexpr uint64_t LARGE_FROM = 65536;
    static constexpr uint32_t MAX_CHUNK_INDICES = 1048575;
    static constexpr uint64_t LARGE_MARKER = ~uint64_t(0);
    // Chunks of a file-backed heap come 512 to a temporary-file region.
    static constexpr uint64_t CHUNKS_PER_FILE_REGION = 512;

    // Mode 0 takes chunks from the private heap, mode 1 from a file-backed pool. A
    // granularity above 64 means none. The chunk index limit is there for tests.
    qoHeap(int32_t mode, uint32_t granularity, uint32_t chunkIndexLimit = MAX_CHUNK_INDICES);
    // Gives back every chunk and table; the process's heap is never destroyed.
    ~qoHeap();
    qoHeap(const qoHeap&) = delete;
    qoHeap& operator=(const qoHeap&) = delete;

    // Makes the tables and opens the first chunk; false when any of it fails.
    bool start();

    // Size at least 1. Null when no chunk can be opened or the C runtime refuses a
    // large block; the heap stays consistent either way.
    inline void* allocate(uint64_t size);
    inline void free(void* payload);

    // Drops every index entry of the chunk index.
    void purgeChunkEntries(uint32_t chunkIndex) { index_.purgeChunk(chunkIndex); }

    // Size at least 1 and already rounded, below LARGE_FROM - 8: a free block of exactly
    // that size, or one bumped in the current chunk. Null when neither is there; no
    // chunk is opened and no larger block is taken.
    inline void* allocateExact(uint32_t size);

    // The counters may be read by any thread without the lock. Blocks in the threads'
    // caches count as free, not in use. The counters are read one after the other, so
    // while blocks move between a cache and the heap a value may be momentarily off.
    uint64_t bytesInUse() const {
        uint64_t cached = bytesInCaches();
        uint64_t handedOut = loadRelaxed(inUse_);
        return handedOut > cached ? handedOut - cached : 0;
    }
    uint64_t bytesFree() const {
        uint64_t inUse = bytesInUse();
        uint64_t reserved = loadRelaxed(reserved_);
        return reserved > inUse ? reserved - inUse : 0;
    }
    uint64_t bytesInLargeBlocks() const { return loadRelaxed(large_); }
    uint64_t bytesReserved() const { return loadRelaxed(reserved_); }

    // A counter for a thread's cache, a released one again when there is one; null
    // when the C runtime refuses. Counters live as long as the heap, so that readers
    // walk them without a lock.
    qoCacheCounter* claimCacheCounter();
    // Its cache is empty: the counter reads 0.
    void releaseCacheCounter(qoCacheCounter* counter);
    uint64_t bytesInCaches() const;
    // Counters claimed and not released: the threads that have a cache now.
    uint64_t cacheCount() const;

    int32_t mode() const { return static_cast<int32_t>(mode_); }
    uint32_t granularity() const { return granularity_; }
    uint32_t currentChunk() const { return current_; }
    int64_t bumpOffset() const { return bump_; }
    // ((bytes reserved - bytes in use) * 4) / bytes in use + 1, as of the last block
    // placed at the bump offset; 1 before any.
    int32_t reuseShift() const;
    uint64_t chunkTableSize() const { return chunks_.size(); }
    uint64_t liveChunkCount() const;
    uint32_t generation(uint32_t chunkIndex) const { return generations_[chunkIndex]; }
    uint8_t* chunkAt(uint32_t chunkIndex) const { return chunks_[chunkIndex]; }
    uint32_t chunkUsedBytes(uint32_t chunkIndex) const;
    const FreeBlockIndex& index() const { return index_; }
    const ObjectPool* chunkPool() const { return chunkPool_; }

private:
    struct ChunkHeader {
        uint32_t index;
        uint32_t used;
    };
    struct BlockHeader {
        uint32_t size;
        uint32_t offset;
    };
    static_assert(sizeof(ChunkHeader) == CHUNK_HEADER_BYTES);
    static_assert(sizeof(BlockHeader) == BLOCK_HEADER_BYTES);

    static uint64_t loadRelaxed(const uint64_t& counter) {
        return std::atomic_ref<uint64_t>(const_cast<uint64_t&>(counter))
            .load(std::memory_order_relaxed);
    }
    static void storeRelaxed(uint64_t& counter, uint64_t value) {
        std::atomic_ref<uint64_t>(counter).store(value, std::memory_order_relaxed);
    }

    void* allocateRare(uint64_t size);
    void* allocateSmall(uint32_t size);
    void* allocateLarge(uint64_t size);
    void freeLarge(uint8_t* header);
    inline void* bump(uint32_t size);
    void* allocateInNewChunk(uint32_t size);
    inline void* revive(const FreeBlockEntry& entry);
    void* findFree(uint32_t size);
    bool newChunk();
    void releaseChunk(ChunkHeader* chunk);
    uint8_t* takeChunkMemory();
    void giveChunkMemory(uint8_t* memory);

    uint32_t mode_;
    // Released chunk indices, oldest first from releasedHead_ on.
    HeapTable<uint32_t> released_;
    uint64_t releasedHead_ = 0;
    FreeBlockIndex index_;
    HeapTable<uint8_t*> chunks_;
    HeapTable<uint32_t> generations_;
    ObjectPool* chunkPool_ = nullptr;
    uint32_t current_ = 0;
    int64_t bump_ = DATA_BYTES;
    uint64_t inUse_ = 0;
    uint64_t large_ = 0;
    uint64_t reserved_ = 0;
    uint32_t granularity_;
    platform::PrivateHeap* heap_ = nullptr;
    // The reuse shift is worked out from the bytes in use at the last bump and the
    // bytes reserved only when a search needs it, so that the bump path does no
    // division; a change of the bytes reserved works it out first.
    mutable int32_t shift_ = 1;
    mutable bool shiftKnown_ = true;
    uint64_t shiftInUse_ = 0;
    // The current chunk, null once it has been released.
    uint8_t* currentChunk_ = nullptr;
    // Granularity - 1 when it is a power of two, so that rounding needs no division;
    // other granularities round by division.
    uint64_t roundMask_ = 0;
    bool roundByDivision_ = false;
    uint32_t chunkIndexLimit_;
    std::atomic<qoCacheCounter*> caches_ = nullptr;
};

inline void* qoHeap::allocate(uint64_t size) {
    if (size >= LARGE_FROM || roundByDivision_) {
        return allocateRare(size);
    }
    // With granularity 0 the mask is 0 and the size stays as it is.
    size = (size + roundMask_) & ~roundMask_;
    if (size + BLOCK_HEADER_BYTES >= LARGE_FROM) {
        return allocateLarge(size);
    }
    uint32_t n = static_cast<uint32_t>(size);
    if (index_.count() != 0) {
        // An exact size always serves, since the reuse shift is at least 1.
        FreeSizeNode* node = index_.findExact(n);
        if (node != nullptr) {
            FreeBlockEntry entry = index_.takeOldest(node);
            if (entry.generation == generations_[entry.chunkIndex]) {
                return revive(entry);
            }
        }
        if (index_.count() != 0) {
            void* reused = findFree(n);
            if (reused != nullptr) {
                return reused;
            }
        }
    }
    if (ROOM_FOR_PAYLOAD - bump_ < int64_t(n)) {
        return allocateInNewChunk(n);
    }
    return bump(n);
}

inline void* qoHeap::allocateExact(uint32_t n) {
    while (index_.count() != 0) {
        FreeSizeNode* node = index_.findExact(n);
        if (node == nullptr) {
            break;
        }
        FreeBlockEntry entry = index_.takeOldest(node);
        if (entry.generation == generations_[entry.chunkIndex]) {
            return revive(entry);
        }
    }
    // Without a current chunk the bump offset stands at the end of the data area.
    if (ROOM_FOR_PAYLOAD - bump_ < int64_t(n)) {
        return nullptr;
    }
    return bump(n);
}

inline void* qoHeap::bump(uint32_t n) {
    uint8_t* header = currentChunk_ + CHUNK_HEADER_BYTES + bump_;
    BlockHeader block = {n, uint32_t(bump_)};
    std::memcpy(header, &block, sizeof(block));
    reinterpret_cast<ChunkHeader*>(currentChunk_)->used += n + BLOCK_HEADER_BYTES;
    uint64_t inUse = inUse_ + n;
    storeRelaxed(inUse_, inUse);
    bump_ += n + BLOCK_HEADER_BYTES;
    shiftInUse_ = inUse;
    shiftKnown_ = false;
    return header + BLOCK_HEADER_BYTES;
}

// A block found in the index is live again. Its header keeps its full size.
inline void* qoHeap::revive(const FreeBlockEntry& entry) {
    uint8_t* chunk = chunks_[entry.chunkIndex];
    uint8_t* header = chunk + CHUNK_HEADER_BYTES + entry.headerOffset;
    BlockHeader block;
    std::memcpy(&block, header, sizeof(block));
    reinterpret_cast<ChunkHeader*>(chunk)->used += block.size + BLOCK_HEADER_BYTES;
    storeRelaxed(inUse_, inUse_ + block.size);
    return header + BLOCK_HEADER_BYTES;
}

inline void qoHeap::free(void* payload) {
    uint8_t* header = static_cast<uint8_t*>(payload) - BLOCK_HEADER_BYTES;
    uint64_t marker;
    std::memcpy(&marker, header, sizeof(marker));
    if (marker == LARGE_MARKER) {
        freeLarge(header);
        return;
    }
    BlockHeader block;
    std::memcpy(&block, header, sizeof(block));
    uint8_t* chunkBytes = header - block.offset - CHUNK_HEADER_BYTES;
    auto* chunk = reinterpret_cast<ChunkHeader*>(chunkBytes);
    storeRelaxed(inUse_, inUse_ - block.size);
    chunk->used -= block.size + BLOCK_HEADER_BYTES;
    if (chunk->used == 0) {
        releaseChunk(chunk);
        return;
    }
    int64_t end = int64_t(block.offset) + block.size + BLOCK_HEADER_BYTES;
    if (chunkBytes == currentChunk_ && end == bump_) {
        bump_ = block.offset;
        return;
    }
    // Without room for an entry the block stays unused until its chunk is released.
    index_.add(block.size, {chunk->index, block.offset, generations_[chunk->index]});
}

// The process's entry to a heap: the spin lock that serialises every call, and the
// heap, started by init or, when an allocation comes first, by that allocation with
// the runtime's settings (mode 0, granularity 8). The process-wide manager behind
// qoAlloc lives in static storage and is never torn down; the threads' caches of
// free blocks in front of it fill and drain through allocateMany and freeMany.
class qoMemoryManager {
public:
    constexpr qoMemoryManager() = default;

    // Starts the heap once; false when it has been started before, when the mode is
    // neither 0 nor 1 (nothing is created then) or when the heap could not start.
    bool init(int32_t mode, uint32_t granularity);

    void* allocate(uint64_t size) {
        if (size == 0) {
            return const_cast<char*>(qoZeroMemoryBlock);
        }
        qoSpinHold hold(lock_);
        qoHeap* heap = heap_.load(std::memory_order_relaxed);
        if (heap == nullptr) {
            heap = startLocked(0, 8);
            if (heap == nullptr) {
                return nullptr;
            }
        }
        return heap->allocate(size);
    }

    void free(void* block) {
        if (block == nullptr || block == qoZeroMemoryBlock) {
            return;
        }
        qoSpinHold hold(lock_);
        qoHeap* heap = heap_.load(std::memory_order_relaxed);
        if (heap != nullptr) {
            heap->free(block);
        }
    }

    // Up to count blocks under one hold of the lock, for a size at least 1 that has
    // already been rounded and is below 65,528: the first as allocate gives it (it may
    // be larger), the rest of exactly that size, from the index or the current chunk.
    // Returns how many; 0 when the first could not be had.
    uint32_t allocateMany(uint64_t size, void** blocks, uint32_t count) {
        qoSpinHold hold(lock_);
        qoHeap* heap = heap_.load(std::memory_order_relaxed);
        if (heap == nullptr) {
            heap = startLocked(0, 8);
            if (heap == nullptr) {
                return 0;
            }
        }
        blocks[0] = heap->allocate(size);
        if (blocks[0] == nullptr) {
            return 0;
        }
        uint32_t n = 1;
        while (n < count && (blocks[n] = heap->allocateExact(uint32_t(size))) != nullptr) {
            n++;
        }
        return n;
    }

    // One block of exactly the size, as allocateExact gives it; null when the heap has
    // not started.
    void* allocateExact(uint64_t size) {
        qoSpinHold hold(lock_);
        qoHeap* heap = heap_.load(std::memory_order_relaxed);
        return heap == nullptr ? nullptr : heap->allocateExact(uint32_t(size));
    }

    // Frees every block under one hold of the lock; none may be null or the zero block.
    void freeMany(void* const* blocks, uint32_t count) {
        qoSpinHold hold(lock_);
        qoHeap* heap = heap_.load(std::memory_order_relaxed);
        for (uint32_t i = 0; i < count; i++) {
            heap->free(blocks[i]);
        }
    }

    uint64_t bytesInUse() const;
    uint64_t bytesFree() const;
    qoHeap* heap() const { return heap_.load(std::memory_order_acquire); }

    // Destroys the heap of a manager that tests made; never used on the process's.
    void teardown();

private:
    qoHeap* startLocked(int32_t mode, uint32_t granularity);

    qoSpinLock lock_;
    bool initCalled_ = false;
    std::atomic<qoHeap*> heap_ = nullptr;
};

}  // namespace qostl
