// The machine's pools, new-object operations, memory statistics and teardown.

#include <vector>

#include "unit/vm/machine_test_support.h"

namespace machinetest {
namespace {

class MachinePoolsTest : public MachineTest {};

TEST_F(MachinePoolsTest, NewObjectsCarryOneReferenceTheirGenerationAndTheStamp) {
    // Generation 0 is the usual one; 3 shows that new objects take the collector's current setting
    // and not a fixed value.
    struct Case {
        int32_t generation;
    } cases[] = {{0}, {3}};
    for (const Case& c : cases) {
        machine.collector().setAllocationGeneration(c.generation);
        // Read before the allocations, so the objects are compared with the stamp in force when
        // they were made.
        uint8_t stamp = machine.collector().markStamp();
        Array* array = machine.newArray();
        Closesure* closesure = machine.newClosesure();
        for (gcObject* object :
             {static_cast<gcObject*>(array), static_cast<gcObject*>(closesure)}) {
            EXPECT_EQ(object->refCount(), 1);
            EXPECT_EQ(object->generation, c.generation);
            EXPECT_EQ(object->markStamp(), stamp);
            EXPECT_EQ(object->collector, &machine.collector());
        }
        EXPECT_EQ(array->kind(), KIND_ARRAY);
        EXPECT_EQ(closesure->kind(), KIND_CLOSESURE);
        // The tests own the single reference that a new object starts with and must give it back.
        releaseRef(array);
        releaseRef(closesure);
    }
    // Restores the usual generation for whatever the machine still allocates.
    machine.collector().setAllocationGeneration(0);
}

TEST_F(MachinePoolsTest, MemoryStatsCountBlocksAndArrayStorage) {
    MemoryStats before{};
    machine.getMemoryStats(before);
    Array* ints = machine.newArray();
    // Nine integers of 4 bytes need 36 bytes, but the statistics below count 40 for this array.
    ints->initWithCount(ctx, TYPE_INT, 9);
    Context* other = machine.newContext();
    TinyNode* tiny = newTiny();
    MemoryStats during{};
    machine.getMemoryStats(during);
    EXPECT_EQ(during.arrayBlocks, before.arrayBlocks + 1);
    EXPECT_EQ(during.contextBlocks, before.contextBlocks + 1);
    EXPECT_EQ(during.closesureBlocks, before.closesureBlocks + 2) << "a Context's two stacks";
    EXPECT_EQ(during.objectBlocks, before.objectBlocks + 1);
    EXPECT_EQ(during.arrayStorageBytes, before.arrayStorageBytes + 40);
    EXPECT_GT(during.heapBytesInUse, 0u);
    releaseRef(ints);
    releaseRef(other);
    releaseRef(tiny);
    MemoryStats after{};
    // Blocks given back to a pool no longer count as in use, so each figure returns to where it
    // started.
    machine.getMemoryStats(after);
    EXPECT_EQ(after.arrayBlocks, before.arrayBlocks);
    EXPECT_EQ(after.contextBlocks, before.contextBlocks);
    EXPECT_EQ(after.closesureBlocks, before.closesureBlocks);
    EXPECT_EQ(after.objectBlocks, before.objectBlocks);
    EXPECT_EQ(after.arrayStorageBytes, before.arrayStorageBytes);
}

TEST(MachineTeardownTest, TeardownLeavesEveryPoolWithNoBlockInUse) {
    // The tally is shared by all tests, and the exact number of frees is checked at the end.
    nodeTally().reset();
    VirtualMachine machine;
    ASSERT_TRUE(machine.init());
    EXPECT_EQ(currentMachine(), &machine);
    {
        // Attaches this thread for the block only, so the thread's Context is already gone when
        // teardown runs.
        exec::ThreadAttachScope scope(&machine);
        Context* ctx = scope.context();
        ASSERT_NE(ctx, nullptr);
        // Roots, a global cell, cycles, a Context nobody runs, arrays and
        // closesures: everything must be gone after releaseRoots and teardown.
        auto* rooted = machine.newPooled<TestNode>(POOL_CLASS);
        machine.addRoot(rooted);
        releaseRef(rooted);
        auto* ring = machine.newPooled<TestNode>(POOL_CLASS);
        // The two nodes refer to each other, so neither count can reach zero by itself even after
        // the root is dropped.
        rooted->link.setObject(ring);
        ring->link.setObject(rooted);
        releaseRef(ring);
        Value global;
        machine.addGlobalCell(&global);
        EXPECT_TRUE(global.isShared());
        Array* array = machine.newArray();
        array->initWithCount(ctx, TYPE_OBJECT, 4);
        global.setObject(array);
        releaseRef(array);
        Context* idle = machine.newContext();
        auto* holder = machine.newPooled<TestNode>(POOL_CLASS);
        // Builds a chain in which each link is the sole owner of the next: global cell, array,
        // holder, idle Context. Clearing the global cell has to bring down all of it.
        holder->holdRaw(idle);
        releaseRef(idle);
        Value cell;
        cell.setObject(holder);
        array->setElement(ctx, 0, cell);
        cell.clear();
        releaseRef(holder);
        // Each node refers to itself and has no other owner, so reference counting alone never
        // frees it; that is left to the collector.
        for (int i = 0; i < 500; ++i) {
            auto* self = machine.newPooled<TestNode>(POOL_CLASS);
            self->link.setObject(self);
            releaseRef(self);
        }
        // Runs while global is still in scope, because the machine writes to the registered cell
        // to clear it.
        machine.releaseRoots();
        EXPECT_TRUE(global.isNull()) << "global cells are cleared";
    }
    machine.teardown();
    MemoryStats stats{};
    machine.getMemoryStats(stats);
    EXPECT_EQ(stats.objectBlocks, 0u);
    EXPECT_EQ(stats.arrayBlocks, 0u);
    EXPECT_EQ(stats.classBlocks, 0u);
    EXPECT_EQ(stats.instanceBlocks, 0u);
    EXPECT_EQ(stats.contextBlocks, 0u);
    EXPECT_EQ(stats.closesureBlocks, 0u);
    EXPECT_EQ(machine.collector().objectCount(), 0u);
    // The 500 self-referring nodes plus rooted, ring and holder, each freed exactly once.
    EXPECT_EQ(nodeTally().frees.load(), 503);
    EXPECT_EQ(currentMachine(), nullptr);
}

}  // namespace
}  // namespace machinetest
