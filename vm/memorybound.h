#pragma once
// The bound on script-sized requests (frame growth, array storage): a request
// that needs more bytes than the machine has can never be met, so it is refused
// before any memory is taken or touched, instead of committing memory until the
// system stops the process.

#include <atomic>
#include <cstdint>

namespace vm {

// a * b, or UINT64_MAX when the product does not fit 64 bits.
inline uint64_t saturatingProduct(uint64_t a, uint64_t b) {
    uint64_t product;
    return __builtin_mul_overflow(a, b, &product) ? UINT64_MAX : product;
}
// a + b, or UINT64_MAX when the sum does not fit 64 bits.
inline uint64_t saturatingSum(uint64_t a, uint64_t b) {
    uint64_t sum;
    return __builtin_add_overflow(a, b, &sum) ? UINT64_MAX : sum;
}

namespace memorybound {
// The bound in force; 0 until it is first read.
extern std::atomic<uint64_t> current;
uint64_t readMachine();
}  // namespace memorybound

// The bytes a single request may need at most: the machine's physical memory
// (or the figure a test set). One load once it is known, since frames grow on
// every call.
inline uint64_t machineMemoryBound() {
    uint64_t bound = memorybound::current.load(std::memory_order_relaxed);
    return bound != 0 ? bound : memorybound::readMachine();
}
// Whether the bytes could ever be had; UINT64_MAX (an overflowed size) never.
inline bool fitsMachineMemory(uint64_t bytes) {
    return bytes != UINT64_MAX && bytes <= machineMemoryBound();
}

// Makes the machine look as large as the figure for the tests of the bound;
// 0 gives back the machine's own figure.
void setMachineMemoryBoundForTest(uint64_t bytes);

}  // namespace vm
