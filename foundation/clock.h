#pragma once
// The runtime's clocks, sleep, and thread and process ids.

#include <cstdint>

namespace qostl {

// Milliseconds of a counter c ticking at f per second, split so that the
// product never overflows: (c / f) * 1000 + ((c mod f) * 1000) / f.
constexpr int64_t counterToMillis(int64_t counter, int64_t frequency) {
    return (counter / frequency) * 1000 +
           int64_t(uint64_t(counter % frequency) * 1000 / uint64_t(frequency));
}

// Milliseconds since an arbitrary start; never goes backwards, not even when the
// system time is changed.
int64_t monotonicMillis();

// Milliseconds since 1970-01-01 00:00:00 UTC, from one reading of the real-time clock.
int64_t wallClockMillis();

void sleepMillis(uint32_t millis);
uint32_t currentThreadId();
uint32_t currentProcessId();

}  // namespace qostl
