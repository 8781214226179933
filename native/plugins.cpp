/*
 * Adapts the core's native-library interface to the free functions of this namespace: a single
 * object, handed out by pointer, forwards foreign calls to the bridge and runs plug-in hooks with
 * an interface bound to the given Context.
 */
#include "native/plugins.h"

#include "native/bridge.h"
#include "native/tmvenv.h"
#include "vm/globals.h"
#include "vm/services.h"
#include "vm/virtualmachine.h"

namespace native {

namespace {

class PluginServices final : public vm::NativeLibraries {
public:
    // The interface lives on this stack for the call; while the hook runs its
    // Context counts as the thread's own.
    void callStartHook(vm::Context* ctx, vm::PluginStartHook hook, int32_t reason) override {
        TmvEnv env = makeTmvEnv(ctx);
        // Restores the previous hook Context on leaving, so a hook nested in another gives the
        // outer one its Context back. Without it, isOwnContext would reject a Context that is
        // neither attached nor listed for this thread.
        HookScope scope(ctx);
        hook(&env, reason);
    }
    void callExitHook(vm::Context* ctx, vm::PluginExitHook hook) override {
        TmvEnv env = makeTmvEnv(ctx);
        HookScope scope(ctx);
        hook(&env);
    }
    int64_t callNativeInt(uint8_t convention, void* function, int32_t argc,
                          const uint8_t* parameterCodes, vm::Value* firstArgument) override {
        // The qualifier selects the free function; the bare name would find this member and
        // recurse.
        return native::callNativeInt(convention, function, argc, parameterCodes, firstArgument);
    }
    double callNativeDouble(uint8_t convention, void* function, int32_t argc,
                            const uint8_t* parameterCodes, vm::Value* firstArgument) override {
        return native::callNativeDouble(convention, function, argc, parameterCodes, firstArgument);
    }
    void destroyEnvValuePool() override { native::destroyEnvValuePool(); }
};

PluginServices services;

}  // namespace

void destroyEnvValuePool() {
    vm::runtimeGlobals().valuePool.destroy();
}

vm::NativeLibraries* pluginServices() {
    return &services;
}

void installNativeLibraries(vm::VirtualMachine& machine) {
    machine.setNativeLibraries(&services);
}

}  // namespace native
