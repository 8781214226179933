// Foreign threads and the end of the program: once the end-of-program wait has
// found no thread listed, no foreign thread attaches but the one running the
// stop sequence; while it waits, a foreign thread attaches only as long as a
// script thread is listed. A thread with a KeptThreadContext reuses one Context
// across its scopes, and the wait takes that Context back before teardown.
// Every loop is bounded in count and time.

#include <atomic>
#include <chrono>
#include <optional>
#include <thread>
#include <vector>

#include "exec/threads.h"
#include "unit/vm/machine_test_support.h"

namespace machinetest {

namespace {

using Clock = std::chrono::steady_clock;

class AttachRefusal : public MachineTest {
protected:
    void TearDown() override {
        // A later machine lists threads again; the fixture's own Context goes
        // back into the listing it left.
        exec::reopenThreadListing();
        if (exec::findThreadNoRef(ctx->threadId) != ctx) {
            EXPECT_TRUE(exec::registerRunningThread(ctx));
        }
        MachineTest::TearDown();
    }

    uint64_t contextBlocks() { return machine.poolSlot(POOL_CONTEXT).blockCount(); }

    // Whether a scope on a new thread (keeping its Context or not) got one.
    bool attachesFromAnotherThread(bool keep) {
        bool attached = false;
        std::thread foreign([&] {
            if (keep) {
                exec::KeptThreadContext kept;
                exec::ThreadAttachScope scope(&machine);
                attached = scope.context() != nullptr;
            } else {
                exec::ThreadAttachScope scope(&machine);
                attached = scope.context() != nullptr;
            }
        });
        foreign.join();
        return attached;
    }
};

TEST_F(AttachRefusal, AfterTheExitWaitOnlyTheStopThreadAttaches) {
    // As at the end of a run: the main thread is unlisted, then the wait.
    exec::unregisterRunningThread(ctx);
    ASSERT_TRUE(attachesFromAnotherThread(false)) << "open before the wait";
    exec::waitAllThreadsForExit();
    for (bool keep : {false, true}) {
        EXPECT_FALSE(attachesFromAnotherThread(keep)) << "keep " << keep;
    }
    {
        // The stop sequence's own attaches (finalisers during teardown).
        exec::ThreadAttachScope scope(&machine);
        ASSERT_NE(scope.context(), nullptr);
        EXPECT_TRUE(scope.created());
        EXPECT_EQ(exec::findThreadNoRef(scope.context()->threadId), scope.context());
    }
    EXPECT_EQ(exec::runningThreadCount(), 0u);
    exec::reopenThreadListing();
    EXPECT_TRUE(attachesFromAnotherThread(false)) << "a later machine lists threads again";
}

// The refusal is decided under the lock that the wait uses: no attach that
// succeeds is still under way once the wait has returned, however the two
// interleave, and the wait returns while attaches keep coming.
TEST_F(AttachRefusal, NoAttachOutlivesTheExitWait) {
    exec::unregisterRunningThread(ctx);
    constexpr int THREADS = 6;
    constexpr int ROUNDS = 200000;
    std::atomic<bool> waitReturned{false};
    std::atomic<int> lateAttaches{0};
    std::atomic<int> attaches{0};
    std::atomic<int> refusedAfter{0};
    std::atomic<int> ready{0};
    auto deadline = Clock::now() + std::chrono::seconds(20);
    std::vector<std::thread> threads;
    for (int t = 0; t < THREADS; ++t) {
        threads.emplace_back([&, t] {
            // Half the threads keep their Context between scopes.
            std::optional<exec::KeptThreadContext> kept;
            if (t % 2 == 1) {
                kept.emplace();
            }
            ready.fetch_add(1);
            for (int i = 0; i < ROUNDS && Clock::now() < deadline; ++i) {
                exec::ThreadAttachScope scope(&machine);
                if (scope.context() == nullptr) {
                    if (waitReturned.load()) {
                        refusedAfter.fetch_add(1);
                        return;
                    }
                    continue;
                }
                attaches.fetch_add(1);
                if (waitReturned.load()) {
                    lateAttaches.fetch_add(1);
                }
            }
        });
    }
    while (ready.load() != THREADS || attaches.load() < 100) {
        std::this_thread::yield();
        if (Clock::now() > deadline) {
            break;
        }
    }
    exec::waitAllThreadsForExit();
    waitReturned.store(true);
    uint64_t listedAfter = exec::runningThreadCount();
    for (std::thread& t : threads) {
        t.join();
    }
    EXPECT_GE(attaches.load(), 100);
    EXPECT_EQ(listedAfter, 0u);
    EXPECT_EQ(lateAttaches.load(), 0) << "an attach ran on after the wait returned";
    EXPECT_EQ(refusedAfter.load(), THREADS) << "every thread is refused once the wait returned";
}

// A native entry (no Context) is let in as an attach is: none is still inside
// once the wait has returned, and each thread is refused from then on, while
// the stop sequence's thread and a listed one still enter.
TEST_F(AttachRefusal, NoNativeEntryOutlivesTheExitWait) {
    {
        exec::NativeEntryScope listed;
        EXPECT_TRUE(listed.entered()) << "the fixture's listed thread";
    }
    exec::unregisterRunningThread(ctx);
    constexpr int THREADS = 6;
    constexpr int ROUNDS = 2000000;
    std::atomic<bool> waitReturned{false};
    std::atomic<int> inside{0};
    std::atomic<int> insideAfter{0};
    std::atomic<int> entries{0};
    std::atomic<int> refusedAfter{0};
    auto deadline = Clock::now() + std::chrono::seconds(20);
    std::vector<std::thread> threads;
    for (int t = 0; t < THREADS; ++t) {
        threads.emplace_back([&] {
            for (int i = 0; i < ROUNDS && Clock::now() < deadline; ++i) {
                exec::NativeEntryScope entry;
                if (!entry.entered()) {
                    if (waitReturned.load()) {
                        refusedAfter.fetch_add(1);
                        return;
                    }
                    continue;
                }
                inside.fetch_add(1);
                entries.fetch_add(1);
                if (waitReturned.load()) {
                    insideAfter.fetch_add(1);
                }
                inside.fetch_sub(1);
            }
        });
    }
    while (entries.load() < 1000 && Clock::now() < deadline) {
        std::this_thread::yield();
    }
    exec::waitAllThreadsForExit();
    int insideAtReturn = inside.load();
    waitReturned.store(true);
    for (std::thread& t : threads) {
        t.join();
    }
    EXPECT_GE(entries.load(), 1000);
    EXPECT_EQ(insideAtReturn, 0);
    EXPECT_EQ(insideAfter.load(), 0) << "an entry ran on after the wait returned";
    EXPECT_EQ(refusedAfter.load(), THREADS) << "every thread is refused once the wait returned";
    exec::NativeEntryScope stop;
    EXPECT_TRUE(stop.entered()) << "the stop sequence's thread";
}

TEST_F(AttachRefusal, WhileWaitingForeignThreadsAttachOnlyBesideAScriptThread) {
    // The test thread's Context is listed as a script thread's.
    std::atomic<bool> holdFirst{true};
    std::atomic<bool> firstAttached{false};
    std::thread first([&] {
        exec::ThreadAttachScope scope(&machine);
        firstAttached.store(scope.context() != nullptr);
        while (holdFirst.load()) {
            std::this_thread::yield();
        }
    });
    while (!firstAttached.load()) {
        std::this_thread::yield();
    }
    std::atomic<bool> waited{false};
    std::thread waiter([&] {
        exec::waitAllThreadsForExit();
        waited.store(true);
    });
    // Beside the script thread, attaches go on whether or not the wait has begun.
    EXPECT_TRUE(attachesFromAnotherThread(false));
    EXPECT_TRUE(attachesFromAnotherThread(true));
    exec::unregisterRunningThread(ctx);
    // Only an attached thread is listed now: once the wait has begun, a new
    // attach is refused, so that attaches cannot keep the wait from ending.
    bool refused = false;
    auto deadline = Clock::now() + std::chrono::seconds(20);
    while (!refused && Clock::now() < deadline) {
        refused = !attachesFromAnotherThread(false);
    }
    EXPECT_TRUE(refused);
    EXPECT_FALSE(waited.load()) << "returned while an attached thread is listed";
    holdFirst.store(false);
    first.join();
    waiter.join();
    EXPECT_TRUE(waited.load());
}

TEST_F(AttachRefusal, AKeptContextIsReusedAndTheExitWaitTakesItBack) {
    uint64_t blocks = contextBlocks();
    std::atomic<int> step{0};
    std::atomic<int> go{0};
    Context* first = nullptr;
    Context* second = nullptr;
    bool listedDuring = false;
    bool listedBetween = true;
    bool exceptionLeft = true;
    bool refusedAfterWait = false;
    std::thread worker([&] {
        exec::KeptThreadContext kept;
        exec::KeptThreadContext nested;  // a second keeper on the thread does nothing
        {
            exec::ThreadAttachScope scope(&machine);
            first = scope.context();
            if (first != nullptr) {
                listedDuring = exec::findThreadNoRef(first->threadId) == first;
                // What a scope leaves pending is not seen by the next one.
                first->exceptionPending = 1;
            }
        }
        listedBetween = first != nullptr && exec::findThreadNoRef(first->threadId) != nullptr;
        {
            exec::ThreadAttachScope scope(&machine);
            second = scope.context();
            exceptionLeft = second == nullptr || second->exceptionPending != 0;
        }
        step.store(1);
        while (go.load() == 0) {
            std::this_thread::yield();
        }
        {
            exec::ThreadAttachScope scope(&machine);
            refusedAfterWait = scope.context() == nullptr;
        }
    });
    while (step.load() == 0) {
        std::this_thread::yield();
    }
    ASSERT_NE(first, nullptr);
    EXPECT_TRUE(listedDuring);
    EXPECT_FALSE(listedBetween) << "kept Contexts are unlisted between scopes";
    EXPECT_EQ(second, first) << "the second scope reuses the kept Context";
    EXPECT_FALSE(exceptionLeft);
    EXPECT_EQ(contextBlocks(), blocks + 1) << "the kept Context lives between scopes";
    EXPECT_EQ(exec::runningThreadCount(), 1u) << "only the test thread";

    exec::unregisterRunningThread(ctx);
    exec::waitAllThreadsForExit();
    EXPECT_EQ(contextBlocks(), blocks) << "the wait takes the kept Context back";
    go.store(1);
    worker.join();
    EXPECT_TRUE(refusedAfterWait);
    EXPECT_EQ(contextBlocks(), blocks);
}

TEST_F(AttachRefusal, AKeptContextGoesWhenItsThreadEnds) {
    uint64_t blocks = contextBlocks();
    for (int round = 0; round < 3; ++round) {
        ASSERT_TRUE(attachesFromAnotherThread(true));
        EXPECT_EQ(contextBlocks(), blocks) << "round " << round;
    }
    EXPECT_EQ(exec::runningThreadCount(), 1u);
}

}  // namespace

}  // namespace machinetest
