/*
 * Checks HandlerLists, which keeps one list of crash handlers and one list for each signal code
 * from 1 to 5. Each list takes an object at most once and holds one reference to it, so an
 * expected refCount is the test's own reference plus one for each list or snapshot that has the
 * object. Every test works on the fixture's lists member, which is emptied at the end of the test.
 */
#include "vm/handlerlists.h"

#include "vm_test_support.h"

namespace {

using namespace vmtest;

class HandlerListsTest : public VmTest {
protected:
    // Objects still listed, such as b in the snapshot test, are let go before the base teardown
    // runs.
    void TearDown() override {
        lists.releaseAll();
        VmTest::TearDown();
    }
    HandlerLists lists;
};

TEST_F(HandlerListsTest, EachListHoldsAnObjectOnceWithOneReference) {
    TestObject* h = newObject();
    EXPECT_TRUE(lists.addCrashHandler(h));
    EXPECT_FALSE(lists.addCrashHandler(h));
    EXPECT_TRUE(lists.addSignalHandler(1, h));
    EXPECT_FALSE(lists.addSignalHandler(1, h));
    EXPECT_TRUE(lists.addSignalHandler(4, h));
    // One from newObject, one from the crash list, one each from signals 1 and 4; the refused adds
    // took none.
    EXPECT_EQ(h->refCount(), 4);
    EXPECT_EQ(lists.crashHandlerCount(), 1u);
    EXPECT_EQ(lists.signalHandlerCount(1), 1u);
    EXPECT_TRUE(lists.hasSignalHandler(4, h));
    EXPECT_FALSE(lists.hasSignalHandler(2, h));
    EXPECT_TRUE(lists.removeSignalHandler(4, h));
    EXPECT_FALSE(lists.removeSignalHandler(4, h));
    EXPECT_EQ(h->refCount(), 3);
    releaseRef(h);
}

TEST_F(HandlerListsTest, SignalCodesOutsideOneToFiveAreRefused) {
    TestObject* h = newObject();
    for (int32_t code : {0, 6, -1}) {
        EXPECT_FALSE(lists.addSignalHandler(code, h)) << code;
        EXPECT_FALSE(lists.removeSignalHandler(code, h)) << code;
        EXPECT_EQ(lists.signalLock(code), nullptr) << code;
        HandlerSnapshot snap;
        EXPECT_FALSE(lists.snapshotSignalHandlers(code, snap)) << code;
    }
    EXPECT_EQ(h->refCount(), 1);
    releaseRef(h);
}

TEST_F(HandlerListsTest, SnapshotHoldsItsObjectsWhileTheListChanges) {
    TestObject* a = newObject();
    TestObject* b = newObject();
    ASSERT_TRUE(lists.addSignalHandler(2, a));
    ASSERT_TRUE(lists.addSignalHandler(2, b));
    // The list is now the sole owner of both objects, so removing one would end it if the snapshot
    // held no reference.
    releaseRef(a);
    releaseRef(b);
    uint64_t objects = collector.objectCount();
    {
        HandlerSnapshot snap;
        ASSERT_TRUE(lists.snapshotSignalHandlers(2, snap));
        ASSERT_EQ(snap.size(), 2u);
        EXPECT_EQ(snap.at(0), a);
        EXPECT_EQ(snap.at(1), b);
        // What a handler may do while the others wait their turn: remove one.
        EXPECT_TRUE(lists.removeSignalHandler(2, a));
        EXPECT_EQ(collector.objectCount(), objects);
        // The remaining reference is the snapshot's.
        EXPECT_EQ(a->refCount(), 1);
    }
    EXPECT_EQ(collector.objectCount(), objects - 1);
    EXPECT_EQ(lists.signalHandlerCount(2), 1u);
}

TEST_F(HandlerListsTest, ReleaseAllEmptiesEveryList) {
    TestObject* h = newObject();
    lists.addCrashHandler(h);
    for (int32_t code = 1; code <= 5; ++code) {
        lists.addSignalHandler(code, h);
    }
    // 1 of the test + 1 crash list + 5 signal lists.
    EXPECT_EQ(h->refCount(), 7);
    lists.releaseAll();
    EXPECT_EQ(h->refCount(), 1);
    EXPECT_EQ(lists.crashHandlerCount(), 0u);
    for (int32_t code = 1; code <= 5; ++code) {
        EXPECT_EQ(lists.signalHandlerCount(code), 0u);
    }
    releaseRef(h);
}

}  // namespace
