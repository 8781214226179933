// Eight threads assign, move and clear shared cells holding Strings and objects,
// and take and drop references and edges, all at once. At the end every count is
// back where it started. Run under ThreadSanitizer too.

#include <random>
#include <thread>
#include <vector>

#include "unit/vm/vm_test_support.h"
#include "vm/stringbuffer.h"

namespace vmtest {
namespace {

class StressTest : public VmTest {};

TEST_F(StressTest, SharedCellsUnderConcurrentAssignmentKeepEveryCount) {
    constexpr int THREADS = 8;
    constexpr int CELLS = 16;
    constexpr int OBJECTS = 8;
    constexpr int STEPS = 40000;

    // Half the cells lie inside owner objects (their objects are edges), half
    // have no owner (direct references).
    TestObject* owners[2] = {newObject(), newObject()};
    // Each object starts with the one reference the test itself holds, so no step can destroy it,
    // and a count of 1 at the end means that every hold taken by a cell or thread was given back.
    TestObject* objects[OBJECTS];
    for (TestObject*& o : objects) {
        o = newObject();
    }
    Value cells[CELLS];
    for (int i = 0; i < CELLS; ++i) {
        cells[i].setShared(true);
        // Even cells alternate between the owners: cells 0, 4, 8 and 12 get the first, cells 2, 6,
        // 10 and 14 the second.
        if (i % 2 == 0) {
            cells[i].setOwner(owners[(i / 2) % 2]);
        }
    }
    // Read before the threads start, so that only objects freed by the workers count in the
    // difference checked below.
    int frees = tally().frees.load();
    std::atomic<int> made{0};

    auto worker = [&](int seed) {
        std::mt19937 random(seed);
        auto pick = [&](int n) { return static_cast<int>(random() % n); };
        for (int step = 0; step < STEPS; ++step) {
            // Both picks can land on the same cell, so assigning or moving a cell to itself is
            // exercised too.
            Value& a = cells[pick(CELLS)];
            Value& b = cells[pick(CELLS)];
            TestObject* o = objects[pick(OBJECTS)];
            switch (pick(12)) {
                case 0:
                    a.assign(b);
                    break;
                case 1:
                    a.moveFrom(b);
                    break;
                case 2:
                    a.clear();
                    break;
                case 3:
                    a.setString(ctx, "shared text", 11);
                    break;
                case 4:
                    a.setObject(o);
                    break;
                case 5:
                    a.assignConverted(b);
                    break;
                case 6: {
                    // A fresh object whose only holds are the cells.
                    TestObject* fresh = newObject();
                    made.fetch_add(1);
                    a.setObject(fresh);
                    // Dropping the creation reference must follow setObject, or the object would
                    // die before the cell could hold it. From here on it lives until the last cell
                    // holding it is overwritten or cleared.
                    releaseRef(fresh);
                    break;
                }
                case 7: {
                    // The local cell has no owner and is visible to this thread alone. Its own
                    // hold keeps the value alive between the two assigns, even when other threads
                    // overwrite a meanwhile.
                    Value local;
                    local.assign(a);
                    b.assign(local);
                    local.clear();
                    break;
                }
                case 8:
                    addRef(o);
                    releaseRef(o);
                    break;
                case 9: {
                    TestObject* owner = owners[pick(2)];
                    // Even cells may be adding and removing edges from the same owner to the same
                    // object, so this pair competes for the same entry of the owner's edge map.
                    addEdge(o, owner, nullptr);
                    removeEdge(o, owner);
                    break;
                }
                case 10:
                    a.setInt(step);
                    break;
                // Reached for 11 alone, as pick(12) yields 0 to 11. The results are ignored: the
                // reads are there to run against concurrent writers.
                default: {
                    int32_t v;
                    a.getInt(v);
                    a.dataPointer();
                    break;
                }
            }
        }
    };
    std::vector<std::thread> threads;
    for (int t = 0; t < THREADS; ++t) {
        threads.emplace_back(worker, 1000 + t);
    }
    for (std::thread& t : threads) {
        t.join();
    }

    // The cells still hold whatever was written last. Their references and edges must go before
    // the counts can be compared with the starting state.
    for (Value& cell : cells) {
        cell.clear();
    }
    for (TestObject* o : objects) {
        EXPECT_EQ(o->refCount(), 1);
        EXPECT_EQ(o->edgeCount(), 0);
    }
    for (TestObject* owner : owners) {
        EXPECT_EQ(owner->edgeMap.map.count(), 0u);
        EXPECT_EQ(owner->refCount(), 1);
    }
    // The objects and owners are still held by the test here, so the fresh ones account for the
    // whole difference. Releasing the others before this line would break the sum.
    EXPECT_EQ(tally().frees.load(), frees + made.load()) << "every fresh object was destroyed";
    EXPECT_EQ(collector.pendingCount(), 0u);
    for (TestObject* o : objects) {
        releaseRef(o);
    }
    for (TestObject* owner : owners) {
        releaseRef(owner);
    }
}

}  // namespace
}  // namespace vmtest
