// Full collections asked for by many attached threads at once, while another
// thread only allocates and frees. Run under ThreadSanitizer too.

#include <atomic>
#include <thread>
#include <vector>

#include "unit/vm/machine_test_support.h"

namespace machinetest {
namespace {

class CollectorConcurrentFullTest : public MachineTest {
public:
    using MachineTest::frees;
    using MachineTest::machine;
    using MachineTest::newTiny;
};

// Eight threads, each attached through its own scope, build a cycle and ask for
// a full collection, over and over, until the allocating thread is done (or a
// bound is reached). The allocating thread needs the critical section for every
// object; nobody waits for ever, and every object is freed once.
TEST_F(CollectorConcurrentFullTest, AllocatorFinishesWhileEightThreadsCollect) {
    constexpr int COLLECTORS = 8;
    constexpr int MAX_ROUNDS = 2000;
    constexpr int ALLOCATIONS = 3000;
    constexpr int LIVE = 5000;
    constexpr int MAX_ALLOCATIONS = 10000000;

    // A heap of live objects, so that every full collection holds the
    // section for a while.
    std::vector<TinyNode*> live;
    for (int i = 0; i < LIVE; ++i) {
        live.push_back(newTiny());
    }
    std::atomic<bool> allocatorDone{false};
    std::atomic<int> made{0};
    std::atomic<int> roundsRun{0};
    std::atomic<int> attached{0};
    std::atomic<int> ready{0};
    std::atomic<bool> go{false};

    auto collect = [&] {
        exec::ThreadAttachScope scope(&machine);
        if (scope.context() != nullptr) {
            attached.fetch_add(1);
        }
        ready.fetch_add(1);
        while (!go.load()) {
            std::this_thread::yield();
        }
        int round = 0;
        for (; round < MAX_ROUNDS && !allocatorDone.load(); ++round) {
            TestNode* a = newNode();
            TestNode* b = newNode();
            made.fetch_add(2);
            a->link.setObject(b);
            b->link.setObject(a);
            releaseRef(a);
            releaseRef(b);
            machine.collectGarbage();
            roundsRun.fetch_add(1);
        }
    };
    std::vector<std::thread> threads;
    for (int t = 0; t < COLLECTORS; ++t) {
        threads.emplace_back(collect);
    }
    std::thread allocator([&] {
        exec::ThreadAttachScope scope(&machine);
        // Everyone starts together once every thread is attached, so the
        // objects are made while full collections are asked for back to back.
        while (ready.load() < COLLECTORS) {
            std::this_thread::yield();
        }
        go.store(true);
        // At least one round of every collecting thread overlaps the objects.
        for (int i = 0; i < MAX_ALLOCATIONS && (i < ALLOCATIONS || roundsRun.load() < COLLECTORS);
             ++i) {
            TinyNode* node = newTiny();
            made.fetch_add(1);
            releaseRef(node);
        }
        allocatorDone.store(true);
    });
    allocator.join();
    for (std::thread& t : threads) {
        t.join();
    }

    EXPECT_EQ(attached.load(), COLLECTORS);
    EXPECT_GE(roundsRun.load(), COLLECTORS);
    for (TinyNode* node : live) {
        releaseRef(node);
    }
    machine.collectGarbage();
    EXPECT_EQ(frees(), made.load() + LIVE) << "every object was freed once";
    EXPECT_EQ(machine.collector().pendingCount(), 0u);
}

// A full collection asked for from a finaliser of a full collection on the same
// thread returns at once, while other threads keep asking for their own.
TEST_F(CollectorConcurrentFullTest, FullCollectionFromAFinaliserDoesNotWaitForItself) {
    constexpr int THREADS = 8;
    constexpr int ROUNDS = 40;
    std::atomic<int> made{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < THREADS; ++t) {
        threads.emplace_back([&] {
            exec::ThreadAttachScope scope(&machine);
            for (int r = 0; r < ROUNDS; ++r) {
                TestNode* a = newNode();
                TestNode* b = newNode();
                made.fetch_add(2);
                a->storeState(STATE_FINALIZER_DUE);
                a->hook = [this](Context*) { machine.collectGarbage(); };
                a->link.setObject(b);
                b->link.setObject(a);
                releaseRef(a);
                releaseRef(b);
                machine.collectGarbage();
            }
        });
    }
    for (std::thread& t : threads) {
        t.join();
    }
    machine.collectGarbage();
    machine.collectGarbage();
    EXPECT_EQ(frees(), made.load());
    EXPECT_EQ(finalizers(), THREADS * ROUNDS);
}

}  // namespace
}  // namespace machinetest
