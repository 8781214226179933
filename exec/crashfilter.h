#pragma once
// The crash filter: native faults of any thread. A fault writes the crash file
// beside the executable; on a thread that runs script code under a recovery
// point it becomes that thread's unhandled /IllegalArgumentException ("Native
// System Exception:0x%08X at %p"), reported once the thread is back at its
// recovery point, and the process ends with exit code 0. On any other thread the
// fault's line and the closing line are written and the process ends with 1.
// Once ShuttingDown is set a fault writes nothing.

#include <cstdint>

namespace vm {
class Context;
}  // namespace vm

namespace exec {

// What the path without a script thread writes last.
constexpr const char CRASH_CLOSING_LINE[] = "TIBO Will Exit, Caused by Unhandled Exception\n";

// Installs the filter for the process (a second call changes nothing) and
// prepares the calling thread; false when the system refused.
bool installCrashFilter();

// Gives a thread the runtime starts its alternate signal stack and stack bounds.
void prepareThreadForCrashes();

// Runs run(ctx) under the thread's recovery point and answers its result. A
// fault inside turns into raiseNativeFault on the way back; that does not return.
int32_t runWithCrashRecovery(vm::Context* ctx, int32_t (*run)(vm::Context*));

// The report of a fault on the calling thread, when it is listed in
// RunningThreads (it does not return then); false otherwise.
bool raiseNativeFault(uint32_t code, uint64_t address);

}  // namespace exec
