#pragma once
// Thread stacks: a thread with a stack of a chosen size, run to its end (for
// work that must prove it does not recurse deeply, the release of long object
// chains), and the lowest address of the calling thread's stack (for code that
// nests deeply and must stop before the stack runs out).

#include <cstdint>

namespace platform {

// Runs fn(arg) on a new thread whose stack holds stackBytes (at least the
// system's minimum) and waits for it to end. False when the thread could not be
// started; fn has not run then.
bool runOnStack(uint64_t stackBytes, void (*fn)(void*), void* arg);

// The lowest usable address of the calling thread's stack (it grows down
// towards it); 0 when the system does not tell.
uintptr_t currentStackLowest();

}  // namespace platform
