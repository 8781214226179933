#pragma once
// Clocks, sleeping and identities of the process and its threads.

#include <cstdint>

namespace platform {

// The monotonic counter and its frequency: CLOCK_MONOTONIC in nanoseconds, so 1 GHz.
int64_t performanceCounter();
int64_t performanceFrequency();

// Milliseconds since 1970-01-01 00:00:00 UTC from one reading of the real-time clock.
int64_t realTimeMillis();

void sleepMillis(uint32_t millis);

uint32_t currentThreadId();
uint32_t currentProcessId();

}  // namespace platform
