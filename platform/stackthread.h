#pragma once
// A thread with a stack of a chosen size, run to its end: for work that must
// prove it does not recurse deeply (the release of long object chains).

#include <cstdint>

namespace platform {

// Runs fn(arg) on a new thread whose stack holds stackBytes (at least the
// system's minimum) and waits for it to end. False when the thread could not be
// started; fn has not run then.
bool runOnStack(uint64_t stackBytes, void (*fn)(void*), void* arg);

}  // namespace platform
