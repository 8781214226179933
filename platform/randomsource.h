#pragma once
// The system's non-deterministic random source.

#include <cstdint>

namespace platform {

// Four bytes from the kernel's random source: getrandom(2), or /dev/urandom when
// that call is not available. Should both fail, the monotonic clock mixed with a
// per-process counter, so that no two calls share a fixed value.
uint32_t randomUint32();

}  // namespace platform
