/*
 * Multiplies the physical page count by the page size on the first call and keeps the result, even
 * a 0, for later calls.
 */
#include "platform/machinememory.h"

#include <unistd.h>

namespace platform {

namespace {

uint64_t readMachineMemory() {
    long pages = sysconf(_SC_PHYS_PAGES);
    long pageSize = sysconf(_SC_PAGESIZE);
    if (pages <= 0 || pageSize <= 0) {
        return 0;
    }
    return static_cast<uint64_t>(pages) * static_cast<uint64_t>(pageSize);
}

}  // namespace

uint64_t machineMemoryBytes() {
    static const uint64_t bytes = readMachineMemory();
    return bytes;
}

}  // namespace platform
