#pragma once
// The runtime's own native memory: qoAlloc and qoFree over one process-wide heap,
// with a cache of free small blocks per thread in front of it, so that the common
// allocation and free take no shared lock. The global operator new and delete are left
// to the C++ runtime.

#include <cstdint>

namespace qostl {

// Starts the memory manager once (mode 0: chunks from the private heap; mode 1:
// chunks from a file-backed pool), rounding every request up to a multiple of
// granularity when it is at most 64. A second call returns false and changes nothing;
// so does a call after an allocation has already started the heap with the runtime's
// settings (mode 0, granularity 8). Another mode returns false and creates nothing.
// When asked, a started heap is followed by qoDefaultPool (2 workers that may grow)
// and qoDefaultTimerService (2 workers).
bool qoMemoryInit(int32_t mode, uint32_t granularity, bool createDefaultPool,
                  bool createDefaultTimerService);

// Size 0 returns the address of the constant "QOSTL_ZERO_MEMORY", never null.
// Null when no memory could be had.
void* qoAlloc(uint64_t size);

// Null and the zero-size block are ignored; anything else must come from qoAlloc.
void qoFree(void* block);

// Bytes of small blocks in use, and bytes reserved in chunks but not in use; blocks in
// the threads' caches are not in use. Both are read without the lock, so a value may
// be momentarily stale while other threads allocate or free.
uint64_t qoHeapBytesInUse();
uint64_t qoHeapBytesFree();

class qoHeap;
// The heap behind qoAlloc, null until it has started.
qoHeap* qoProcessHeap();

}  // namespace qostl
