#pragma once
// The size of the machine's memory: no single request of the runtime can ever be
// met beyond it, so requests past it are refused before anything is committed.

#include <cstdint>

namespace platform {

// Bytes of physical memory, read from the system once and kept; 0 when the system
// does not tell.
uint64_t machineMemoryBytes();

}  // namespace platform
