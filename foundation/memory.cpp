#include "foundation/memory.h"

#include "foundation/heap.h"
#include "foundation/threadpool.h"
#include "foundation/timer.h"

namespace qostl {

namespace {

// Constant-initialised, so it works before any static constructor has run, and never
// destroyed, so that code running in static destructors may still free.
constinit qoMemoryManager processMemory;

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
    return processMemory.allocate(size);
}

void qoFree(void* block) {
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
