#include "foundation/memory.h"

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
// writes headers into) stay addressable. This lock serialises every call, so that
// the marks follow the heap's state; the manager's own lock is then uncontended.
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

void* poisonedAllocate(uint64_t size) {
    qoSpinHold hold(poisonLock);
    // The next block placed at the bump offset gets its header there.
    if (qoHeap* heap = processMemory.heap()) {
        uint32_t chunk = heap->currentChunk();
        if (chunk < heap->chunkTableSize() && heap->chunkAt(chunk) != nullptr &&
            heap->bumpOffset() + qoHeap::BLOCK_HEADER_BYTES <= qoHeap::DATA_BYTES) {
            ASAN_UNPOISON_MEMORY_REGION(
                heap->chunkAt(chunk) + qoHeap::CHUNK_HEADER_BYTES + heap->bumpOffset(),
                qoHeap::BLOCK_HEADER_BYTES);
        }
    }
    auto* payload = static_cast<uint8_t*>(processMemory.allocate(size));
    if (payload != nullptr) {
        bool large;
        uint64_t whole = blockSize(payload, &large);
        ASAN_UNPOISON_MEMORY_REGION(payload, size);
        ASAN_POISON_MEMORY_REGION(payload + size, whole - size);
    }
    return payload;
}

void poisonedFree(void* block) {
    qoSpinHold hold(poisonLock);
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
#endif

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
#if defined(__SANITIZE_ADDRESS__)
    if (size != 0) {
        return poisonedAllocate(size);
    }
#endif
    return processMemory.allocate(size);
}

void qoFree(void* block) {
#if defined(__SANITIZE_ADDRESS__)
    if (block != nullptr && block != qoZeroMemoryBlock) {
        poisonedFree(block);
        return;
    }
#endif
    processMemory.free(block);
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
