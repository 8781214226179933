/*
 * Checks what installing the native libraries gives a virtual machine: start and exit hooks, calls
 * to foreign functions, and destruction of the value pool. The fixture installs them on a fresh
 * machine and makes one context. The hooks and the foreign function record their calls in
 * file-level variables, which the tests reset and then compare.
 */
#include "native/plugins.h"

#include <gtest/gtest.h>

#include "native/tmvenv.h"
#include "vm/context.h"
#include "vm/globals.h"
#include "vm/services.h"
#include "vm/virtualmachine.h"

namespace {

TmvEnv seenEnv{nullptr, nullptr};
int32_t seenReason = 0;
int startCalls = 0;
int exitCalls = 0;
int foreignCalls = 0;

void startHook(void* env, int32_t reason) {
    // Copied by value, so the tests can compare the fields after the hook has returned.
    seenEnv = *static_cast<TmvEnv*>(env);
    seenReason = reason;
    ++startCalls;
}
void exitHook(void* env) {
    seenEnv = *static_cast<TmvEnv*>(env);
    ++exitCalls;
}
int64_t foreign() {
    ++foreignCalls;
    return 42;
}

class NativeInstallTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(machine.init());
        native::installNativeLibraries(machine);
        ctx = machine.newContext();
    }
    void TearDown() override {
        vm::releaseRef(ctx);
        machine.releaseRoots();
        machine.teardown();
    }
    vm::VirtualMachine machine;
    vm::Context* ctx = nullptr;
};

TEST_F(NativeInstallTest, HooksGetAnEnvironmentForTheContextOfTheCall) {
    startCalls = exitCalls = 0;
    machine.addStartHook(startHook);
    machine.addExitHook(exitHook);
    machine.runStartHooks(ctx);
    EXPECT_EQ(startCalls, 1);
    EXPECT_EQ(seenReason, 1);
    EXPECT_EQ(seenEnv.table, native::tmvEnvTable());
    EXPECT_EQ(seenEnv.context, reinterpret_cast<TmvContext*>(ctx));
    // Cleared so that the exit check cannot pass on the context left by the start hook.
    seenEnv.context = nullptr;
    machine.runExitHooks(ctx);
    EXPECT_EQ(exitCalls, 1);
    EXPECT_EQ(seenEnv.context, reinterpret_cast<TmvContext*>(ctx));
    machine.runStartHooks(ctx);
    EXPECT_EQ(startCalls, 1) << "the lists were emptied";
}

TEST_F(NativeInstallTest, InstalledForeignCallsGoThroughTheBridge) {
    foreignCalls = 0;
    vm::NativeLibraries* libraries = machine.nativeLibraries();
    ASSERT_NE(libraries, nullptr);
    EXPECT_EQ(libraries, native::pluginServices());
    EXPECT_EQ(libraries->callNativeInt(0, reinterpret_cast<void*>(foreign), 0, nullptr, nullptr),
              42);
    EXPECT_EQ(foreignCalls, 1);
}

TEST_F(NativeInstallTest, EnvValuePoolIsDestroyedOnce) {
    // The pool belongs to the runtime globals, not to the fixture's machine, and TearDown does not
    // destroy it.
    vm::ValuePool& pool = vm::runtimeGlobals().valuePool;
    ASSERT_TRUE(pool.create());
    vm::Value* cell = pool.take();
    ASSERT_NE(cell, nullptr);
    EXPECT_EQ(pool.blockCount(), 1u);
    // Destroyed with one cell still taken: the block count goes from 1 to 0.
    machine.nativeLibraries()->destroyEnvValuePool();
    EXPECT_EQ(pool.blockCount(), 0u);
    EXPECT_EQ(pool.take(), nullptr);
    // A second destroy, now through the free function, must return normally on the emptied pool.
    native::destroyEnvValuePool();
}

}  // namespace
