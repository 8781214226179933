#include "foundation/clock.h"

#include <atomic>

#include "platform/clock.h"

namespace qostl {

namespace {
// Filled by the first reading; any thread that races to fill it writes the same value.
std::atomic<int64_t> counterFrequency{0};
}  // namespace

int64_t monotonicMillis() {
    int64_t frequency = counterFrequency.load(std::memory_order_relaxed);
    if (frequency == 0) {
        frequency = platform::performanceFrequency();
        counterFrequency.store(frequency, std::memory_order_relaxed);
    }
    return counterToMillis(platform::performanceCounter(), frequency);
}

int64_t wallClockMillis() { return platform::realTimeMillis(); }

void sleepMillis(uint32_t millis) { platform::sleepMillis(millis); }

uint32_t currentThreadId() { return platform::currentThreadId(); }

uint32_t currentProcessId() { return platform::currentProcessId(); }

}  // namespace qostl
