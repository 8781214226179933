#include "vm/memorybound.h"

#include "platform/machinememory.h"

namespace vm {

namespace memorybound {

std::atomic<uint64_t> current{0};

uint64_t readMachine() {
    uint64_t machine = platform::machineMemoryBytes();
    // A system that does not tell its memory leaves the allocator's own refusal.
    uint64_t bound = machine == 0 ? UINT64_MAX - 1 : machine;
    current.store(bound, std::memory_order_relaxed);
    return bound;
}

}  // namespace memorybound

void setMachineMemoryBoundForTest(uint64_t bytes) {
    memorybound::current.store(bytes, std::memory_order_relaxed);
}

}  // namespace vm
