// Reference counts, owner-to-target edges and the release path of gcObject.

#include "vm/gcobject.h"

#include <thread>
#include <vector>

#include "unit/vm/vm_test_support.h"

namespace vmtest {
namespace {

// The tally is shared and is not reset here, so SetUp notes the starting values and the helpers
// return what this test added.
class GcObjectTest : public VmTest {
protected:
    void SetUp() override {
        VmTest::SetUp();
        clears0 = tally().clears.load();
        frees0 = tally().frees.load();
        finalizers0 = tally().finalizers.load();
    }
    int clears() { return tally().clears.load() - clears0; }
    int frees() { return tally().frees.load() - frees0; }
    int finalizers() { return tally().finalizers.load() - finalizers0; }

    int clears0 = 0, frees0 = 0, finalizers0 = 0;
};

TEST_F(GcObjectTest, NewObjectHasOneReferenceAndIsLive) {
    TestObject* o = newObject();
    EXPECT_EQ(o->refCount(), 1);
    EXPECT_EQ(o->edgeCount(), 0);
    EXPECT_EQ(o->loadState(), STATE_LIVE);
    EXPECT_EQ(o->collector, &collector);
    releaseRef(o);
    EXPECT_EQ(frees(), 1);
}

TEST_F(GcObjectTest, ReleaseOfLastReferenceClearsAndFrees) {
    TestObject* o = newObject();
    addRef(o);
    releaseRef(o);
    EXPECT_EQ(frees(), 0);
    EXPECT_EQ(o->refCount(), 1);
    releaseRef(o);
    EXPECT_EQ(clears(), 1);
    EXPECT_EQ(frees(), 1);
}

TEST_F(GcObjectTest, ReleaseWithEdgesLeftKeepsObject) {
    TestObject* owner = newObject();
    TestObject* target = newObject();
    // The field has an owner, so storing into it makes an edge and leaves the target's reference
    // count at 1.
    owner->field.setObject(target);
    EXPECT_EQ(target->edgeCount(), 1);
    EXPECT_EQ(owner->edgeMap.edgesTo(target), 1u);

    releaseRef(target);
    EXPECT_EQ(frees(), 0) << "the edge still holds the target";
    EXPECT_EQ(target->refCount(), 0);
    EXPECT_EQ(target->edgeCount(), 1);

    // With no direct references left, the edge was the last hold. Its entry leaves the owner's map
    // in the same step.
    owner->field.clear();
    EXPECT_EQ(frees(), 1) << "removing the last edge destroys the target";
    EXPECT_EQ(owner->edgeMap.map.count(), 0u);
    releaseRef(owner);
    EXPECT_EQ(frees(), 2);
}

TEST_F(GcObjectTest, TwoEdgesFromOneOwnerAreOneMapEntry) {
    TestObject* owner = newObject();
    TestObject* target = newObject();
    uint64_t nodes = edgeNodePool().blockCount();
    // The third argument is the target being replaced; null means that nothing is. A repeated pair
    // raises the count in its existing entry, so one pool block serves both edges.
    addEdge(target, owner, nullptr);
    addEdge(target, owner, nullptr);
    EXPECT_EQ(owner->edgeMap.map.count(), 1u);
    EXPECT_EQ(owner->edgeMap.edgesTo(target), 2u);
    EXPECT_EQ(target->edgeCount(), 2);
    EXPECT_EQ(edgeNodePool().blockCount(), nodes + 1) << "edge nodes come from the edge pool";

    removeEdge(target, owner);
    EXPECT_EQ(owner->edgeMap.edgesTo(target), 1u);
    EXPECT_EQ(target->edgeCount(), 1);
    removeEdge(target, owner);
    EXPECT_EQ(owner->edgeMap.map.count(), 0u);
    EXPECT_EQ(edgeNodePool().blockCount(), nodes);
    EXPECT_EQ(frees(), 0) << "the creation reference still holds the target";
    releaseRef(target);
    releaseRef(owner);
    EXPECT_EQ(frees(), 2);
}

TEST_F(GcObjectTest, AddEdgeWithPreviousMovesTheEdge) {
    TestObject* owner = newObject();
    TestObject* oldTarget = newObject();
    TestObject* newTarget = newObject();
    addEdge(oldTarget, owner, nullptr);
    releaseRef(oldTarget);
    // The old target's one hold is the edge being replaced, so moving it destroys that object,
    // while the new target gains an edge besides its creation reference.
    addEdge(newTarget, owner, oldTarget);
    EXPECT_EQ(frees(), 1) << "the replaced target lost its last hold";
    EXPECT_EQ(newTarget->edgeCount(), 1);
    EXPECT_EQ(owner->edgeMap.edgesTo(newTarget), 1u);
    removeEdge(newTarget, owner);
    releaseRef(newTarget);
    releaseRef(owner);
    EXPECT_EQ(frees(), 3);
}

TEST_F(GcObjectTest, DropInboundHandsTheLastEdgeToTheDestroyer) {
    // When the last edge goes and no reference is left, the edge becomes a direct reference, (1,
    // 0) to (0, 1), and true makes the caller responsible for destroying. With (1, 1) the existing
    // reference still holds the object, so the answer is false and the count stays 1.
    struct Case {
        int32_t edges, refs;
        bool last;
        int32_t edgesAfter, refsAfter;
    } cases[] = {
        {1, 0, true, 0, 1},
        {2, 0, false, 1, 0},
        {1, 1, false, 0, 1},
        {3, 2, false, 2, 2},
    };
    for (const Case& c : cases) {
        TestObject* o = newObject();
        // The counts are written directly, with no owner behind them. They are put back to one
        // reference and no edges before the release, so the object is destroyed in the normal way.
        o->inboundEdges = c.edges;
        o->directRefs = c.refs;
        EXPECT_EQ(dropInbound(o), c.last) << c.edges << "," << c.refs;
        EXPECT_EQ(o->edgeCount(), c.edgesAfter);
        EXPECT_EQ(o->refCount(), c.refsAfter);
        o->inboundEdges = 0;
        o->directRefs = 1;
        releaseRef(o);
    }
}

TEST_F(GcObjectTest, ObjectClearedByCollectorIsFreedWithoutSecondClear) {
    TestObject* o = newObject();
    o->storeState(STATE_CLEARED);
    releaseRef(o);
    EXPECT_EQ(clears(), 0);
    EXPECT_EQ(frees(), 1);
}

TEST_F(GcObjectTest, ReleaseDuringClearOrFinaliserOnlyDropsTheReference) {
    for (uint16_t state : {uint16_t(STATE_CLEARING), uint16_t(STATE_FINALIZING)}) {
        TestObject* o = newObject();
        addRef(o);
        o->storeState(state);
        // Called directly although two references exist: in these states it gives up one of them
        // and leaves the work to whoever is already clearing or finalising.
        destroyObject(o);
        EXPECT_EQ(o->refCount(), 1) << state;
        EXPECT_EQ(o->loadState(), state);
        EXPECT_EQ(frees(), 0);
        o->storeState(STATE_LIVE);
        releaseRef(o);
        EXPECT_EQ(frees(), 1);
        // The start value moves up by the object just freed, so the check for 0 frees holds in the
        // second round as well.
        frees0 += 1;
    }
}

TEST_F(GcObjectTest, FinaliserRunsOnceAndMayKeepTheObject) {
    Value keeper;
    TestObject* o = newObject();
    o->storeState(STATE_FINALIZER_DUE);
    o->resurrectInto = &keeper;
    releaseRef(o);
    EXPECT_EQ(finalizers(), 1);
    EXPECT_EQ(frees(), 0) << "the finaliser stored the object";
    EXPECT_EQ(o->loadState(), STATE_LIVE);
    // keeper has no owner, so it holds the object by a direct reference, which is the one counted
    // here.
    EXPECT_EQ(o->refCount(), 1);

    o->resurrectInto = nullptr;
    // This drops the last hold, and destruction goes straight to clearing because the finaliser
    // has already run.
    keeper.clear();
    EXPECT_EQ(finalizers(), 1) << "the finaliser runs once";
    EXPECT_EQ(frees(), 1);
}

TEST_F(GcObjectTest, FinaliserThatKeepsNothingIsFollowedByDestruction) {
    TestObject* o = newObject();
    o->storeState(STATE_FINALIZER_DUE);
    releaseRef(o);
    EXPECT_EQ(finalizers(), 1);
    EXPECT_EQ(clears(), 1);
    EXPECT_EQ(frees(), 1);
}

// Each object holds the next by an edge; releasing the head destroys the chain in
// a loop, so a thread's ordinary stack is far more than it needs.
TEST_F(GcObjectTest, MillionObjectChainIsDestroyedWithoutRecursion) {
    constexpr int N = 1000000;
    uint64_t before = collector.objectCount();
    TestObject* head = newObject();
    TestObject* last = head;
    for (int i = 1; i < N; ++i) {
        TestObject* next = newObject();
        last->field.setObject(next);
        // Once its creation reference is gone, each object is held just by the one before it, so
        // the whole chain depends on the head.
        releaseRef(next);
        last = next;
    }
    EXPECT_EQ(collector.objectCount(), before + N);
    std::thread releaser([head] { releaseRef(head); });
    releaser.join();
    EXPECT_EQ(frees(), N);
    EXPECT_EQ(collector.objectCount(), before);
    EXPECT_EQ(collector.pendingCount(), 0u);
}

TEST_F(GcObjectTest, ObjectQueuedWhileAnotherDestructionRunsIsDestroyed) {
    TestObject* holder = newObject();
    // With the flag held by this thread, a release on another thread cannot destroy its object and
    // must put it in the pending list.
    ASSERT_TRUE(collector.beginDestroying(holder)) << "the test takes the destroying flag";
    TestObject* queued = newObject();
    std::thread other([queued] { releaseRef(queued); });
    other.join();
    EXPECT_EQ(collector.pendingCount(), 1u);
    EXPECT_EQ(frees(), 0);
    // The holder of the flag destroys what others queued; the flag itself stays held until
    // endDestroying.
    collector.drainPending();
    EXPECT_EQ(frees(), 1);
    collector.endDestroying();
    EXPECT_EQ(collector.pendingCount(), 0u);
    releaseRef(holder);
}

// The holder drains for the last time, then another thread queues an object,
// then the holder gives the flag back: the object must not wait for ever.
TEST_F(GcObjectTest, ObjectQueuedAfterTheHoldersLastDrainIsDestroyed) {
    TestObject* holder = newObject();
    ASSERT_TRUE(collector.beginDestroying(holder));
    collector.drainPending();
    TestObject* late = newObject();
    std::thread other([late] { releaseRef(late); });
    other.join();
    EXPECT_EQ(collector.pendingCount(), 1u) << "the flag is still held";
    // Giving back the flag must be followed by another look at the list, since no later drain is
    // promised for what arrived in between.
    collector.endDestroying();
    EXPECT_EQ(collector.pendingCount(), 0u);
    EXPECT_EQ(frees(), 1);
    releaseRef(holder);
}

// Another thread finds the flag taken; before it queues its object the holder
// gives the flag back and looks at the empty list for the last time. Only the
// queuing thread's own second try for the flag can destroy the object then.
TEST_F(GcObjectTest, ObjectQueuedAfterTheHolderLeftIsDestroyedByTheQueuingThread) {
    TestObject* holder = newObject();
    ASSERT_TRUE(collector.beginDestroying(holder));
    collector.setQueueHookForTest(
        [](Collector* c, void*) {
            // The hook removes itself first so that it runs once. It is called on the queuing
            // thread, after the failed try for the flag and before the object is in the list,
            // which fixes the order that chance would seldom give.
            c->setQueueHookForTest(nullptr, nullptr);
            c->endDestroying();
        },
        nullptr);
    TestObject* late = newObject();
    std::thread other([late] { releaseRef(late); });
    other.join();
    collector.setQueueHookForTest(nullptr, nullptr);
    EXPECT_EQ(collector.pendingCount(), 0u);
    EXPECT_EQ(frees(), 1);
    releaseRef(holder);
}

// Many threads release trees of objects at once, so destructions queue behind
// one another's flag again and again; none may be left in the pending list.
TEST_F(GcObjectTest, ConcurrentDestructionsLeaveNothingQueued) {
    constexpr int THREADS = 8;
    constexpr int ROUNDS = 2000;
    std::vector<std::thread> threads;
    for (int t = 0; t < THREADS; ++t) {
        threads.emplace_back([this] {
            for (int r = 0; r < ROUNDS; ++r) {
                TestObject* root = newObject();
                TestObject* child = newObject();
                TestObject* grandchild = newObject();
                root->field.setObject(child);
                child->field.setObject(grandchild);
                // With these two releases the child and grandchild hang on edges alone, so
                // releasing the root destroys all three.
                releaseRef(child);
                releaseRef(grandchild);
                releaseRef(root);
            }
        });
    }
    for (std::thread& t : threads) {
        t.join();
    }
    // All threads have been joined, so the counts are final: 8 * 2000 * 3 = 48000 objects.
    EXPECT_EQ(frees(), THREADS * ROUNDS * 3);
    EXPECT_EQ(collector.pendingCount(), 0u);
}

}  // namespace
}  // namespace vmtest
