// The process-wide globals: their start-up state, the preallocated exceptions, and
// their lifetime at the end of the process.

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <thread>

#include "exec/exceptions.h"
#include "unit/vm/vm_test_support.h"

namespace vmtest {
namespace {

using GlobalsTest = VmTest;

TEST_F(GlobalsTest, StartUpStateIsEmpty) {
    RuntimeGlobals& g = runtimeGlobals();
    EXPECT_EQ(&g, &runtimeGlobals());
    EXPECT_TRUE(g.preallocated.divByZero.isNull());
    EXPECT_TRUE(g.preallocated.arrayStore.isNull());
    EXPECT_TRUE(g.programArguments.isNull());
    EXPECT_EQ(g.classTable.size, 0u);
    EXPECT_EQ(g.nativeStubItems.size, 0u);
    EXPECT_EQ(g.nativeRegistry.count(), 0u);
    EXPECT_EQ(g.programArgumentTexts.size, 0u);
    EXPECT_EQ(g.pipeRecords.size, 0u);
    EXPECT_EQ(g.timerService, nullptr);
    EXPECT_EQ(g.valuePool.pool, nullptr);
    EXPECT_EQ(g.rcpPool.pool, nullptr);
    EXPECT_TRUE(g.edgeNodePool.exists()) << "made by the Collector's initialisation";
    EXPECT_EQ(g.runningThreads.count(), 1u) << "the test's own Context";
    EXPECT_EQ(exec::findThreadNoRef(ctx->threadId), ctx);
}

TEST_F(GlobalsTest, PreallocatedOutOfMemoryIsRaisedAsTheSameInstance) {
    Object* instance = preallocatedExceptions().outOfMemory.objectPayload();
    ASSERT_NE(instance, nullptr);
    exec::throwOutOfMemory(ctx);
    EXPECT_EQ(ctx->pendingException.objectPayload(), instance);
    clearPending();
    exec::throwOutOfMemory(ctx);
    EXPECT_EQ(ctx->pendingException.objectPayload(), instance);
    EXPECT_EQ(pendingClass(), wellKnownClasses().outOfMemoryException);
    clearPending();
}

TEST_F(GlobalsTest, RaisersMakeANewInstanceEachTime) {
    exec::throwNullPointer(ctx);
    Object* first = ctx->pendingException.objectPayload();
    EXPECT_EQ(pendingClass(), wellKnownClasses().nullPointerException);
    addRef(first);
    exec::throwNullPointer(ctx);
    EXPECT_NE(ctx->pendingException.objectPayload(), first);
    releaseRef(first);
    exec::throwClassCast(ctx);
    EXPECT_EQ(pendingClass(), wellKnownClasses().classCastException);
    clearPending();
}

// A script may end the process through the standard exit while another thread
// sleeps on the RunningThreads condition (a join). The globals are not torn down
// under it, so the exit ends the process at once instead of waiting for a
// condition nobody will signal. A watchdog turns a hang into a failure.
TEST(GlobalsLifetimeDeathTest, ExitWhileAThreadWaitsOnTheGlobals) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            std::atomic<bool> waiting{false};
            std::thread joiner([&waiting] {
                RuntimeGlobals& g = runtimeGlobals();
                g.runningThreadsCondition.acquire();
                waiting = true;
                for (;;) {
                    g.runningThreadsCondition.wait();
                }
            });
            joiner.detach();
            std::thread watchdog([] {
                std::this_thread::sleep_for(std::chrono::seconds(10));
                std::_Exit(2);
            });
            watchdog.detach();
            while (!waiting) {
            }
            // Let the joiner reach its wait.
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
            std::exit(0);
        },
        ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace vmtest
