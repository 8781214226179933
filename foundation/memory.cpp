// Interim: replaced by the chunked heap.
#include "foundation/memory.h"

#include <cstdlib>

namespace qostl {

static const char zeroMemory[] = "QOSTL_ZERO_MEMORY";

bool qoMemoryInit(int32_t, uint32_t, bool, bool) { return true; }
void* qoAlloc(uint64_t size) { return size == 0 ? (void*)zeroMemory : std::malloc(size); }
void qoFree(void* block) {
    if (block != zeroMemory) std::free(block);
}
uint64_t qoHeapBytesInUse() { return 0; }
uint64_t qoHeapBytesFree() { return 0; }

}  // namespace qostl
