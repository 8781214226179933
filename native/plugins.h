#pragma once
// The native-library services as the core calls them: the environment with
// which plug-in hooks ("TMVMain", "TMVExit") are called, the foreign-call bridge
// and the pool of Values handed to plug-ins, and the function that installs them
// into a machine (app/ calls it at start-up).
//
// This step calls the hooks with a PluginEnv that names the Context of the call;
// the TmvEnv callback interface that plug-ins use comes with the native-library
// subsystem. Foreign calls go through the bridge (native/bridge.h).

#include <cstdint>

namespace vm {
class Context;
class NativeLibraries;
class VirtualMachine;
}  // namespace vm

namespace native {

// The environment a hook receives for one call, made on the caller's stack.
struct PluginEnv {
    vm::Context* context;
};

// Destroys the pool of Values handed to plug-ins; once, at teardown.
void destroyEnvValuePool();

// The services as the core's interface (one for the process), and their
// installation as the machine's native libraries.
vm::NativeLibraries* pluginServices();
void installNativeLibraries(vm::VirtualMachine& machine);

}  // namespace native
