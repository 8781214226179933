// Containers and their iterators dying together, and used from several threads.

#include <atomic>
#include <chrono>
#include <thread>

#include "container_test_support.h"
#include "foundation/memory.h"
#include "vm/collector.h"
#include "vm/pools.h"

namespace {

using containertest::ContainerTest;
using namespace classlib;

class ContainerLifetime : public ContainerTest, public testing::WithParamInterface<bool> {
protected:
    uint64_t objects() { return machine.collector().objectCount(); }

    // A holder (a /Vector, whose add stores edges) with a list, a map and
    // iterators on both, in a cycle that runs through the map's values and the
    // iterators' "ownner" members, then only the cycle is left and collectAll
    // runs. With containersFirst the containers are finalised before the
    // iterators; otherwise the collector runs the iterators' finalisers first.
    void dieTogether(bool containersFirst) {
        vm::Value holder;
        vm::Value list;
        vm::Value map;
        makeVector(holder);
        makeList(list);
        makeMap(map);
        for (int i = 0; i < 4; ++i) {
            std::string text = "element " + std::to_string(i);
            vm::Value element;
            ASSERT_TRUE(element.setString(ctx, text.data(), text.size()));
            ASSERT_EQ(run(listAdd, list, {&element}), "");
            ASSERT_EQ(run(mapPut, map, {&intCell(i), &element}), "");
            element.clear();
        }
        ASSERT_EQ(run(mapPut, map, {&intCell(10), &holder}), "");
        ASSERT_EQ(run(vectorAdd, holder, {&list}), "");
        ASSERT_EQ(run(vectorAdd, holder, {&map}), "");
        vm::Value its[4];
        for (int i = 0; i < 4; ++i) {
            vm::Value& container = i < 2 ? list : map;
            call(i < 2 ? listIterator : mapIterator, container, {}, its[i]);
            ASSERT_EQ(takeRaised(), "");
            ASSERT_EQ(run(vectorAdd, holder, {&its[i]}), "");
        }
        // One list iterator stands on a node that is removed: dead, held only by it.
        vm::Value r;
        call(listIteratorNext, its[1], {}, r);
        r.clear();
        ASSERT_EQ(run(listRemove, list, {&its[1]}), "");
        ASSERT_EQ(run(mapPut, map, {&intCell(11), &its[2]}), "");
        ASSERT_EQ(run(mapPut, map, {&intCell(12), &its[3]}), "");
        if (containersFirst) {
            ASSERT_EQ(run(listFinalize, list), "");
            ASSERT_EQ(run(mapFinalize, map), "");
            // The map gave back its values; the holder keeps the cycle through
            // the iterators, which hold the containers.
            ASSERT_EQ(run(vectorAdd, holder, {&holder}), "");
        }
        holder.clear();
        list.clear();
        map.clear();
        for (vm::Value& it : its) {
            it.clear();
        }
        machine.collector().collectAll();
    }
};

TEST_P(ContainerLifetime, CycleThroughMapAndIteratorsIsCollectedWhole) {
    bool containersFirst = GetParam();
    dieTogether(containersFirst);  // warms the pools up
    uint64_t bytes = qostl::qoHeapBytesInUse();
    uint64_t count = objects();
    dieTogether(containersFirst);
    EXPECT_EQ(objects(), count) << "every object of the cycle was collected";
    EXPECT_EQ(qostl::qoHeapBytesInUse(), bytes) << "every peer and node was freed";
}

INSTANTIATE_TEST_SUITE_P(Order, ContainerLifetime, testing::Values(false, true),
                         [](const testing::TestParamInfo<bool>& info) {
                             return info.param ? std::string("ContainersFirst")
                                               : std::string("IteratorsFirst");
                         });

// A Context for a worker thread that runs natives as a script with a handler
// would: raises stay pending for the worker to drop.
vm::Context* workerContext(vm::VirtualMachine& machine) {
    vm::Context* ctx = machine.newContext();
    if (ctx != nullptr) {
        vm::TryFrame* outer = vm::TryFrame::create();
        outer->depth = 0;
        ctx->currentTryFrame = outer;
        ctx->nestingDepth = 1;
    }
    return ctx;
}

void dropRaised(vm::Context* ctx) {
    ctx->pendingException.clear();
    ctx->exceptionPending = 0;
}

// Writers change one list and one map while walkers make, walk and drop
// iterators on both and one thread keeps running collectAll; afterwards the heap
// and the objects are back at their baseline.
TEST_F(ContainerTest, ThreadsShareAListAndAMapWithIterators) {
    auto round = [&](int iterations) {
        vm::Value list;
        vm::Value map;
        makeList(list);
        makeMap(map);
        std::atomic<int> running{0};
        std::atomic<bool> stop{false};
        auto writer = [&](int seed) {
            vm::Context* own = workerContext(machine);
            for (int i = 0; i < iterations; ++i) {
                vm::Value k;
                k.setInt((i * 7 + seed) % 64);
                vm::Value v;
                v.setInt(i);
                vm::Value r;
                classlib::listAdd(own, &list, &v, 1, &r);
                vm::Value kv[2];
                kv[0].assign(k);
                kv[1].assign(v);
                classlib::mapPut(own, &map, kv, 2, &r);
                if (i % 3 == 0) {
                    classlib::listPollHead(own, &list, nullptr, 0, &r);
                    classlib::mapRemoveKey(own, &map, kv, 1, &r);
                }
                dropRaised(own);
                r.clear();
                kv[0].clear();
                kv[1].clear();
            }
            vm::releaseRef(own);
            running.fetch_sub(1);
        };
        auto walker = [&]() {
            vm::Context* own = workerContext(machine);
            while (running.load() > 0) {
                vm::Value it;
                classlib::listIterator(own, &list, nullptr, 0, &it);
                vm::Value r;
                for (int n = 0; n < 20; ++n) {
                    classlib::listIteratorNext(own, &it, nullptr, 0, &r);
                    if (own->exceptionPending != 0) {
                        dropRaised(own);
                        break;
                    }
                }
                vm::Value mit;
                classlib::mapIterator(own, &map, nullptr, 0, &mit);
                for (int n = 0; n < 20; ++n) {
                    classlib::mapIteratorGetValue(own, &mit, nullptr, 0, &r);
                    classlib::mapIteratorNext(own, &mit, nullptr, 0, &r);
                    if (own->exceptionPending != 0) {
                        dropRaised(own);
                        break;
                    }
                }
                r.clear();
                it.clear();
                mit.clear();
            }
            vm::releaseRef(own);
        };
        running.store(2);
        std::thread threads[] = {
            std::thread(writer, 1), std::thread(writer, 2), std::thread(walker),
            std::thread(walker), std::thread([&] {
                while (!stop.load()) {
                    machine.collector().collectAll();
                    std::this_thread::sleep_for(std::chrono::microseconds(200));
                }
            })};
        for (int i = 0; i < 4; ++i) {
            threads[i].join();
        }
        stop.store(true);
        threads[4].join();
        ListData* d = peer<ListData>(list, CONTAINER_PEER_FIELD);
        auto polls = static_cast<uint64_t>((iterations + 2) / 3);
        EXPECT_EQ(d->count, 2 * (static_cast<uint64_t>(iterations) - polls));
        list.clear();
        map.clear();
        machine.collector().collectAll();
    };
    auto poolBlocks = [&] {
        uint64_t blocks = 0;
        for (uint32_t kind = 0; kind < vm::POOL_KIND_COUNT; ++kind) {
            blocks += machine.poolSlot(static_cast<vm::PoolKind>(kind)).blockCount();
        }
        return blocks;
    };
    // The first rounds warm the pools, the collector's queues and the thread
    // Contexts' blocks up to the workload's size. A leak grows the heap in every
    // round; buffers that grew once under contention do not, so the check is that
    // some round ends where the one before it ended.
    round(1500);
    round(1500);
    uint64_t count = machine.collector().objectCount();
    uint64_t blocks = poolBlocks();
    uint64_t bytes = qostl::qoHeapBytesInUse();
    bool steady = false;
    for (int attempt = 0; attempt < 3 && !steady; ++attempt) {
        round(1500);
        uint64_t after = qostl::qoHeapBytesInUse();
        steady = after == bytes;
        bytes = after;
        EXPECT_EQ(machine.collector().objectCount(), count);
        EXPECT_EQ(poolBlocks(), blocks);
    }
    EXPECT_TRUE(steady) << "the heap grew in every round";
}

}  // namespace
