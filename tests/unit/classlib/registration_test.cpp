/*
 * Installs the class library into a bare machine and checks what the machine then gets from it:
 * its classes, its way to standard output and its JSON node count, which is 0 here both from the
 * library and in the machine's statistics.
 */
#include "classlib/registration.h"

#include <gtest/gtest.h>

#include "exec/nativeregistry.h"
#include "exec/threads.h"
#include "vm/context.h"
#include "vm/globals.h"
#include "vm/pools.h"
#include "vm/services.h"
#include "vm/virtualmachine.h"

namespace {

TEST(ClassLibraryInstall, InstalledLibraryRegistersTheClassesAndWritesStandardOutput) {
    vm::VirtualMachine machine;
    ASSERT_TRUE(machine.init());
    EXPECT_EQ(machine.classLibrary(), nullptr);
    classlib::installClassLibrary(machine);
    vm::ClassLibrary* library = machine.classLibrary();
    ASSERT_NE(library, nullptr);
    EXPECT_EQ(library, classlib::builtinClassLibrary());
    vm::Context* ctx = machine.newContext();
    library->registerBuiltinClasses(&machine, ctx);
    EXPECT_EQ(machine.classList().size(), 63u);
    EXPECT_EQ(library->jsonNodeBytes(), 0u);
    library->closeScriptPipes(&machine);

    testing::internal::CaptureStdout();
    int32_t written = library->stdoutWrite("warning:not align to 32 bytes\n");
    int32_t none = library->stdoutWrite("");
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "warning:not align to 32 bytes\n");
    // The count is in bytes and takes in the newline: 29 characters of text and one for the line
    // end.
    EXPECT_EQ(written, 30);
    EXPECT_EQ(none, 0);

    vm::MemoryStats stats{};
    machine.getMemoryStats(stats);
    EXPECT_EQ(stats.jsonNodeBytes, 0u);
    vm::releaseRef(ctx);
    machine.releaseRoots();
    machine.teardown();
    // Read after teardown, so a block still counted here is a context or class that was not given
    // back.
    EXPECT_EQ(machine.poolSlot(vm::POOL_CONTEXT).blockCount(), 0u);
    EXPECT_EQ(machine.poolSlot(vm::POOL_CLASS).blockCount(), 0u);
    exec::clearNativeRegistry();
    vm::runtimeGlobals().valuePool.destroy();
}

}  // namespace
