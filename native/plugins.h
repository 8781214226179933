#pragma once
// The native-library services as the core calls them: the hooks of plug-ins
// ("TMVMain", "TMVExit") called with a TmvEnv (native/tmvenv.h) built on the
// stack for the call, the foreign-call bridge (native/bridge.h) and the pool of
// Values handed to plug-ins, and the function that installs them into a machine
// (app/ calls it at start-up).

#include <cstdint>

namespace vm {
class Context;
class NativeLibraries;
class VirtualMachine;
}  // namespace vm

namespace native {

// Destroys the pool of Values handed to plug-ins; once, at teardown.
void destroyEnvValuePool();

// The services as the core's interface (one for the process), and their
// installation as the machine's native libraries.
vm::NativeLibraries* pluginServices();
void installNativeLibraries(vm::VirtualMachine& machine);

}  // namespace native
