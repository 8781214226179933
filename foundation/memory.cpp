#include "foundation/memory.h"

#include <cstdlib>
#include <cstring>

#include "foundation/heap.h"
#include "foundation/threadpool.h"
#include "foundation/timer.h"

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/asan_interface.h>
#endif

namespace qostl {

namespace {

// Constant-initialised, so it works before any static constructor has run, and never
// destroyed, so that code running in static destructors may still free.
constinit qoMemoryManager processMemory;

#if defined(__SANITIZE_ADDRESS__)
// AddressSanitizer is told which bytes of the heap's chunks are in use: a block's
// payload is addressable while it is handed out, its unused tail and a freed
// block's payload are not, so that overruns and uses after free are reported as
// for malloc. The heap's own words (chunk and block headers, the bump space it
// writes headers into) stay addressable. This lock serialises every call into the
// heap, so that the marks follow the heap's state; the manager's own lock is then
// uncontended. Blocks in a thread's cache stay poisoned; the cache marks a block it
// hands out or takes in without the lock, since the block's chunk cannot be released
// meanwhile.
constinit qoSpinLock poisonLock;

struct SmallHeader {
    uint32_t size;
    uint32_t offset;
};

// The payload size behind a block header, and whether it is a large block.
uint64_t blockSize(const uint8_t* payload, bool* large) {
    uint64_t marker;
    std::memcpy(&marker, payload - qoHeap::BLOCK_HEADER_BYTES, sizeof(marker));
    *large = marker == qoHeap::LARGE_MARKER;
    if (*large) {
        uint64_t size;
        std::memcpy(&size, payload - 2 * qoHeap::BLOCK_HEADER_BYTES, sizeof(size));
        return size;
    }
    SmallHeader header;
    std::memcpy(&header, payload - qoHeap::BLOCK_HEADER_BYTES, sizeof(header));
    return header.size;
}

// The next block placed at the bump offset gets its header there.
void unpoisonBumpHeader() {
    if (qoHeap* heap = processMemory.heap()) {
        uint32_t chunk = heap->currentChunk();
        if (chunk < heap->chunkTableSize() && heap->chunkAt(chunk) != nullptr &&
            heap->bumpOffset() + qoHeap::BLOCK_HEADER_BYTES <= qoHeap::DATA_BYTES) {
            ASAN_UNPOISON_MEMORY_REGION(
                heap->chunkAt(chunk) + qoHeap::CHUNK_HEADER_BYTES + heap->bumpOffset(),
                qoHeap::BLOCK_HEADER_BYTES);
        }
    }
}

// The first size bytes are addressable, the rest of the block is not.
void markHandedOut(void* block, uint64_t size) {
    auto* payload = static_cast<uint8_t*>(block);
    bool large;
    uint64_t whole = blockSize(payload, &large);
    ASAN_UNPOISON_MEMORY_REGION(payload, size);
    ASAN_POISON_MEMORY_REGION(payload + size, whole - size);
}

void markCached(void* block, uint64_t size) {
    ASAN_POISON_MEMORY_REGION(block, size);
}

// Callers hold the poison lock.
void* poisonedAllocateLocked(uint64_t size) {
    unpoisonBumpHeader();
    void* payload = processMemory.allocate(size);
    if (payload != nullptr) {
        markHandedOut(payload, size);
    }
    return payload;
}

void poisonedFreeLocked(void* block) {
    auto* payload = static_cast<uint8_t*>(block);
    bool large;
    uint64_t size = blockSize(payload, &large);
    if (!large) {
        SmallHeader header;
        std::memcpy(&header, payload - qoHeap::BLOCK_HEADER_BYTES, sizeof(header));
        uint8_t* chunk =
            payload - qoHeap::BLOCK_HEADER_BYTES - header.offset - qoHeap::CHUNK_HEADER_BYTES;
        uint32_t used;
        std::memcpy(&used, chunk + 4, sizeof(used));
        if (used == header.size + qoHeap::BLOCK_HEADER_BYTES) {
            // The chunk goes back to the system, clean for whoever maps it next.
            ASAN_UNPOISON_MEMORY_REGION(chunk, qoHeap::CHUNK_BYTES);
        } else {
            ASAN_POISON_MEMORY_REGION(payload, size);
        }
    } else {
        ASAN_UNPOISON_MEMORY_REGION(payload, size);
    }
    processMemory.free(block);
}

void* heapAllocate(uint64_t size) {
    if (size == 0) {
        return processMemory.allocate(0);
    }
    qoSpinHold hold(poisonLock);
    return poisonedAllocateLocked(size);
}

void heapFree(void* block) {
    if (block == nullptr || block == qoZeroMemoryBlock) {
        return;
    }
    qoSpinHold hold(poisonLock);
    poisonedFreeLocked(block);
}

// The first block is handed out for size bytes; the others go to a cache.
uint32_t heapAllocateMany(uint64_t size, uint64_t rounded, void** blocks, uint32_t count) {
    qoSpinHold hold(poisonLock);
    blocks[0] = poisonedAllocateLocked(size);
    if (blocks[0] == nullptr) {
        return 0;
    }
    uint32_t n = 1;
    while (n < count) {
        unpoisonBumpHeader();
        blocks[n] = processMemory.allocateExact(rounded);
        if (blocks[n] == nullptr) {
            break;
        }
        markCached(blocks[n], rounded);
        n++;
    }
    return n;
}

void heapFreeMany(void* const* blocks, uint32_t count) {
    qoSpinHold hold(poisonLock);
    for (uint32_t i = 0; i < count; i++) {
        poisonedFreeLocked(blocks[i]);
    }
}
#else
void markHandedOut(void*, uint64_t) {}
void markCached(void*, uint64_t) {}

[[gnu::noinline]] void* heapAllocate(uint64_t size) {
    return processMemory.allocate(size);
}

[[gnu::noinline]] void heapFree(void* block) {
    processMemory.free(block);
}

uint32_t heapAllocateMany(uint64_t, uint64_t rounded, void** blocks, uint32_t count) {
    return processMemory.allocateMany(rounded, blocks, count);
}

void heapFreeMany(void* const* blocks, uint32_t count) {
    processMemory.freeMany(blocks, count);
}
#endif

// Each thread keeps freed small blocks by size in a cache of its own and hands them
// out again without the heap lock; the cache fills from the heap and drains to it
// several blocks under one hold of the lock. A block may be freed on any thread: it
// goes to that thread's cache. A cache is bounded in blocks per size and in bytes,
// and drains whole when its thread ends.
constexpr uint32_t CACHE_SIZES = 32;  // payloads of 8, 16, ..., 256 bytes
constexpr uint64_t CACHE_LARGEST = 256;
constexpr uint32_t CACHE_SLOTS = 512;
constexpr uint64_t CACHE_BYTES = 256 * 1024;
constexpr uint32_t REFILL_BLOCKS = 32;

struct ThreadCache {
    qoCacheCounter* counter;
    // The counter's value, kept here as well so that its thread never reads it back.
    uint64_t bytes;
    // Granularity - 1: requests round as the heap rounds them.
    uint64_t roundMask;
    uint32_t counts[CACHE_SIZES];
    // Newest last; the oldest are the first to go back to the heap.
    void* slots[CACHE_SIZES][CACHE_SLOTS];
};

enum : uint8_t { CACHE_NOT_YET, CACHE_OFF };

// Plain thread-locals, read on every call without an initialisation check. The paths
// that fill, drain or make a cache stay out of line, so that the common call is short.
constinit thread_local ThreadCache* threadCache = nullptr;
constinit thread_local uint8_t threadCacheState = CACHE_NOT_YET;

// Gives the thread's cache back when the thread ends. Frees that come later on the
// thread, from other thread-local destructors, go straight to the heap.
struct ThreadCacheOwner {
    ThreadCache* cache = nullptr;
    ~ThreadCacheOwner();
};
thread_local ThreadCacheOwner threadCacheOwner;

void setCacheBytes(ThreadCache* cache, uint64_t bytes) {
    cache->bytes = bytes;
    cache->counter->bytes.store(bytes, std::memory_order_relaxed);
}

// Returns the oldest count blocks of a size to the heap.
void drainSize(ThreadCache* cache, uint32_t index, uint32_t count) {
    if (count == 0) {
        return;
    }
    void** slots = cache->slots[index];
    uint32_t left = cache->counts[index] - count;
    // Counted out first: the blocks are no longer the cache's once the heap has them.
    setCacheBytes(cache, cache->bytes - uint64_t(count) * (uint64_t(index) + 1) * 8);
    heapFreeMany(slots, count);
    std::memmove(slots, slots + count, left * sizeof(void*));
    cache->counts[index] = left;
}

void drainAll(ThreadCache* cache) {
    for (uint32_t i = 0; i < CACHE_SIZES; i++) {
        drainSize(cache, i, cache->counts[i]);
    }
}

ThreadCacheOwner::~ThreadCacheOwner() {
    ThreadCache* owned = cache;
    threadCache = nullptr;
    threadCacheState = CACHE_OFF;
    cache = nullptr;
    if (owned != nullptr) {
        drainAll(owned);
        // The memory stays with the counter for the next thread.
        processMemory.heap()->releaseCacheCounter(owned->counter);
    }
}

// The thread's cache, made on its first call once the heap has started; null when the
// heap has not started or the thread keeps no cache (the heap's granularity is not a
// power of two from 8 to 64, or no memory could be had for it).
[[gnu::noinline]] ThreadCache* startThreadCache() {
    if (threadCacheState != CACHE_NOT_YET) {
        return nullptr;
    }
    qoHeap* heap = processMemory.heap();
    if (heap == nullptr) {
        return nullptr;
    }
    threadCacheState = CACHE_OFF;
    uint32_t granularity = heap->granularity();
    if (granularity < 8 || (granularity & (granularity - 1)) != 0) {
        return nullptr;
    }
    qoCacheCounter* counter = heap->claimCacheCounter();
    if (counter == nullptr) {
        return nullptr;
    }
    if (counter->memory == nullptr) {
        counter->memory = std::malloc(sizeof(ThreadCache));
        if (counter->memory == nullptr) {
            heap->releaseCacheCounter(counter);
            return nullptr;
        }
    }
    // The slots are read only below the counts, so they need no clearing.
    auto* cache = static_cast<ThreadCache*>(counter->memory);
    cache->counter = counter;
    cache->bytes = 0;
    cache->roundMask = granularity - 1;
    std::memset(cache->counts, 0, sizeof(cache->counts));
    threadCacheOwner.cache = cache;
    threadCache = cache;
    return cache;
}

// The size's blocks have run out: some more from the heap, the first for the caller.
[[gnu::noinline]] void* refill(ThreadCache* cache, uint32_t index, uint64_t rounded,
                               uint64_t size) {
    uint32_t want = REFILL_BLOCKS;
    if (cache->bytes + want * rounded > CACHE_BYTES) {
        want = 1;
    }
    void* blocks[REFILL_BLOCKS];
    uint32_t got = heapAllocateMany(size, rounded, blocks, want);
    if (got == 0) {
        return nullptr;
    }
    // Reversed, so that the blocks are handed out in the order the heap gave them.
    for (uint32_t i = 1; i < got; i++) {
        cache->slots[index][got - 1 - i] = blocks[i];
    }
    cache->counts[index] = got - 1;
    setCacheBytes(cache, cache->bytes + (got - 1) * rounded);
    return blocks[0];
}

// Room for one more block of the size: half of the size's blocks go back when its
// slots are full, half of every size's when the bytes would pass the bound.
[[gnu::noinline]] void makeRoom(ThreadCache* cache, uint32_t index, uint64_t size) {
    if (cache->counts[index] == CACHE_SLOTS) {
        drainSize(cache, index, CACHE_SLOTS / 2);
    }
    if (cache->bytes + size > CACHE_BYTES) {
        for (uint32_t i = 0; i < CACHE_SIZES; i++) {
            drainSize(cache, i, (cache->counts[i] + 1) / 2);
        }
    }
}

}  // namespace

bool qoMemoryInit(int32_t mode, uint32_t granularity, bool createDefaultPool,
                  bool createDefaultTimerService) {
    bool started = processMemory.init(mode, granularity);
    if (started && createDefaultPool) {
        qoDefaultPool = qoThreadPool::createForProcess(2, true);
    }
    if (started && createDefaultTimerService) {
        qoDefaultTimerService = qoTimerService::create(2);
    }
    return started;
}

void* qoAlloc(uint64_t size) {
    ThreadCache* cache = threadCache;
    // Size 0 wraps round and takes the heap's path.
    if (size - 1 < CACHE_LARGEST && cache != nullptr) {
        uint64_t rounded = (size + cache->roundMask) & ~cache->roundMask;
        uint32_t index = uint32_t(rounded >> 3) - 1;
        uint32_t count = cache->counts[index];
        if (count == 0) {
            return refill(cache, index, rounded, size);
        }
        void* block = cache->slots[index][count - 1];
        cache->counts[index] = count - 1;
        setCacheBytes(cache, cache->bytes - rounded);
        markHandedOut(block, size);
        return block;
    }
    if (cache == nullptr && size != 0 && startThreadCache() != nullptr) {
        return qoAlloc(size);
    }
    return heapAllocate(size);
}

void qoFree(void* block) {
    if (block == nullptr || block == qoZeroMemoryBlock) {
        return;
    }
    ThreadCache* cache = threadCache;
    if (cache == nullptr) {
        cache = startThreadCache();
        if (cache == nullptr) {
            heapFree(block);
            return;
        }
    }
    // The low word of a large block's marker reads as a size far above the cached ones.
    uint32_t size;
    std::memcpy(&size, static_cast<uint8_t*>(block) - qoHeap::BLOCK_HEADER_BYTES, sizeof(size));
    if (size - 1 >= CACHE_LARGEST || (size & 7) != 0) {
        heapFree(block);
        return;
    }
    uint32_t index = (size >> 3) - 1;
    if (cache->counts[index] == CACHE_SLOTS || cache->bytes + size > CACHE_BYTES) {
        makeRoom(cache, index, size);
    }
    markCached(block, size);
    cache->slots[index][cache->counts[index]++] = block;
    setCacheBytes(cache, cache->bytes + size);
}

uint64_t qoHeapBytesInUse() {
    return processMemory.bytesInUse();
}

uint64_t qoHeapBytesFree() {
    return processMemory.bytesFree();
}

qoHeap* qoProcessHeap() {
    return processMemory.heap();
}

}  // namespace qostl
