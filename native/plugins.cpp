#include "native/plugins.h"

#include "native/bridge.h"
#include "vm/globals.h"
#include "vm/services.h"
#include "vm/virtualmachine.h"

namespace native {

namespace {

class PluginServices final : public vm::NativeLibraries {
public:
    void callStartHook(vm::Context* ctx, vm::PluginStartHook hook, int32_t reason) override {
        PluginEnv env{ctx};
        hook(&env, reason);
    }
    void callExitHook(vm::Context* ctx, vm::PluginExitHook hook) override {
        PluginEnv env{ctx};
        hook(&env);
    }
    int64_t callNativeInt(uint8_t convention, void* function, int32_t argc,
                          const uint8_t* parameterCodes, vm::Value* firstArgument) override {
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
