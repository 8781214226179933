// The Collector under load: threads that build and drop cycles and swap
// objects through shared cells while another thread runs full collections, and
// a million-node cycle and chain freed on a thread with a small stack. Run under
// ThreadSanitizer and AddressSanitizer too.

#include <chrono>
#include <random>
#include <thread>
#include <vector>

#include "platform/stackthread.h"
#include "unit/vm/machine_test_support.h"

namespace machinetest {
namespace {

class CollectorStressTest : public MachineTest {
public:
    using MachineTest::frees;
    using MachineTest::machine;
    using MachineTest::newTiny;
};

TEST_F(CollectorStressTest, ThreadsBuildAndDropCyclesWhileFullCollectionsRun) {
    constexpr int THREADS = 8;
    constexpr int CELLS = 32;
    constexpr int STEPS = 5000;

    // Half the shared cells lie in a holder object (their objects are edges
    // from it), half hold direct references.
    TestNode* holder = newNode();
    std::vector<Value> cells(CELLS);
    for (int i = 0; i < CELLS; ++i) {
        cells[i].setShared(true);
        if (i % 2 == 0) {
            cells[i].setOwner(holder);
        }
    }
    std::atomic<int> made{0};
    std::atomic<int> finalisable{0};
    std::atomic<bool> done{false};

    // Workers keep going until at least two collections have run, so full
    // collections always overlap their work however the threads are scheduled.
    std::atomic<int> collections{0};
    std::thread collector([&] {
        while (!done.load()) {
            machine.collectGarbage();
            collections.fetch_add(1);
            // Room for the workers between collections: the critical section is
            // not fair, and a collector that takes it back at once starves them.
            std::this_thread::sleep_for(std::chrono::microseconds(300));
        }
    });
    auto worker = [&](int seed) {
        std::mt19937 random(seed);
        auto pick = [&](int n) { return static_cast<int>(random() % n); };
        for (int step = 0; step < STEPS || collections.load() < 2; ++step) {
            Value& a = cells[pick(CELLS)];
            Value& b = cells[pick(CELLS)];
            switch (pick(6)) {
                case 0:
                case 1: {
                    // A cycle of one to three nodes, some with finalisers, built
                    // before any other thread can see it, then published.
                    int n = 1 + pick(3);
                    TestNode* nodes[3];
                    for (int i = 0; i < n; ++i) {
                        nodes[i] = machine.newPooled<TestNode>(POOL_CLASS);
                        made.fetch_add(1);
                        if (pick(3) == 0) {
                            nodes[i]->storeState(STATE_FINALIZER_DUE);
                            finalisable.fetch_add(1);
                        }
                    }
                    for (int i = 0; i < n; ++i) {
                        nodes[i]->link.setObject(nodes[(i + 1) % n]);
                    }
                    if (pick(2) == 0) {
                        a.setObject(nodes[0]);
                    }
                    for (int i = 0; i < n; ++i) {
                        releaseRef(nodes[i]);
                    }
                    break;
                }
                case 2:
                    a.moveFrom(b);
                    break;
                case 3:
                    a.assign(b);
                    break;
                case 4:
                    a.clear();
                    break;
                default: {
                    // A chain that counting alone frees.
                    TestNode* head = machine.newPooled<TestNode>(POOL_CLASS);
                    TestNode* tail = machine.newPooled<TestNode>(POOL_CLASS);
                    made.fetch_add(2);
                    head->link.setObject(tail);
                    releaseRef(tail);
                    b.setObject(head);
                    releaseRef(head);
                    break;
                }
            }
        }
    };
    std::vector<std::thread> threads;
    for (int t = 0; t < THREADS; ++t) {
        threads.emplace_back(worker, 7000 + t);
    }
    for (std::thread& t : threads) {
        t.join();
    }
    done.store(true);
    collector.join();
    EXPECT_GE(collections.load(), 2);

    for (Value& cell : cells) {
        cell.clear();
    }
    machine.collectGarbage();
    machine.collectGarbage();
    EXPECT_EQ(frees(), made.load()) << "every node was freed";
    EXPECT_EQ(clears(), made.load()) << "and cleared once";
    EXPECT_EQ(finalizers(), finalisable.load()) << "every finaliser ran once";
    EXPECT_EQ(machine.collector().pendingCount(), 0u);
    EXPECT_EQ(holder->edgeMap.map.count(), 0u);
    releaseRef(holder);
}

TEST_F(CollectorStressTest, MillionNodeCycleAndChainFreeOnASmallStack) {
    constexpr int NODES = 1000000;
    struct Job {
        CollectorStressTest* test;
        int cycleFrees = -1;
        int chainFrees = -1;
        bool attached = false;
    } job{this};
    auto run = [](void* raw) {
        auto* j = static_cast<Job*>(raw);
        CollectorStressTest* t = j->test;
        exec::ThreadAttachScope scope(&t->machine);
        j->attached = scope.context() != nullptr;
        int before = t->frees();
        // The cycle: each node holds the next, the last the first.
        TinyNode* first = t->newTiny();
        TinyNode* previous = first;
        for (int i = 1; i < NODES; ++i) {
            TinyNode* node = t->newTiny();
            previous->setNext(node);
            releaseRef(node);
            previous = node;
        }
        previous->setNext(first);
        releaseRef(first);
        t->machine.collectGarbage();
        j->cycleFrees = t->frees() - before;

        // The chain: only the head is held; its release frees all.
        before = t->frees();
        TinyNode* head = t->newTiny();
        previous = head;
        for (int i = 1; i < NODES; ++i) {
            TinyNode* node = t->newTiny();
            previous->setNext(node);
            releaseRef(node);
            previous = node;
        }
        releaseRef(head);
        j->chainFrees = t->frees() - before;
    };
    ASSERT_TRUE(platform::runOnStack(256 * 1024, run, &job));
    EXPECT_TRUE(job.attached);
    EXPECT_EQ(job.cycleFrees, NODES);
    EXPECT_EQ(job.chainFrees, NODES);
}

}  // namespace
}  // namespace machinetest
