/*
 * Runs the vector natives directly against a /Vector instance and checks results, raised texts and
 * the VectorData peer behind it. SetUp makes a fresh vector in vec. Tests change it through run,
 * call and intResult, then read it back through the natives or, with elements(), straight from the
 * peer's cells, so a fault in vectorGet cannot hide one in vectorAdd. Fixed cases cover growth,
 * position limits, shared strings, reference holds and missing peers; a long random run compares
 * the natives with std::vector.
 */
#include <random>

#include "container_test_support.h"

namespace {

using containertest::ContainerTest;
using containertest::Native;
using namespace classlib;

class VectorNatives : public ContainerTest {
protected:
    void SetUp() override {
        ContainerTest::SetUp();
        makeVector(vec);
    }
    void TearDown() override {
        // The element references go back while the base fixture is still up, so this comes before
        // ContainerTest::TearDown.
        vec.clear();
        ContainerTest::TearDown();
    }

    // The elements as ints (INT64_MIN for a cell that holds no int).
    std::vector<int64_t> elements() {
        std::vector<int64_t> out;
        // A vector without a peer gives an empty list here, just as an empty vector does; a test
        // that must tell them apart looks at the peer itself. The cells the tests add come from
        // int32_t values, so INT64_MIN cannot be mistaken for one of them.
        VectorData* v = peer<VectorData>(vec, CONTAINER_PEER_FIELD);
        for (uint64_t i = 0; v != nullptr && i < v->count; ++i) {
            out.push_back(v->data[i].typeCode() == vm::TYPE_INT ? v->data[i].rawInt() : INT64_MIN);
        }
        return out;
    }
    // A failing ASSERT leaves only this helper, not the test that called it, which then goes on
    // with a shorter vector.
    void fill(std::initializer_list<int32_t> values) {
        for (int32_t v : values) {
            ASSERT_EQ(run(vectorAdd, vec, {&intCell(v)}), "");
        }
    }

    vm::Value vec;
};

TEST_F(VectorNatives, GrowsToTwiceThePlusOneAndReservesExactly) {
    // The peer is looked up once and read after each add, so the test relies on VectorData staying
    // at its address while its capacity grows.
    VectorData* v = peer<VectorData>(vec, CONTAINER_PEER_FIELD);
    ASSERT_NE(v, nullptr);
    EXPECT_EQ(intResult(containerSize, vec), 0);
    EXPECT_EQ(v->capacity, 0u);
    // A full vector grows to 2 * capacity + 1: 0, 1, 3, 7, 15. The fourth add finds 3 cells in use
    // and gets 7, which lasts until the eighth add asks for one more and gets 15.
    const uint64_t capacities[] = {1, 3, 3, 7, 7, 7, 7, 15};
    for (int32_t i = 0; i < 8; ++i) {
        // vectorAdd returns the index the element landed on, which is the size before the add.
        EXPECT_EQ(intResult(vectorAdd, vec, {&intCell(i)}), i);
        EXPECT_EQ(v->capacity, capacities[i]) << "after add " << i;
    }

    struct Case {
        int32_t capacity;
        const char* raised;
        bool hasPeer;
    } const cases[] = {
        {0, "", true},
        {5, "", true},
        {-1, "/IllegalArgumentException|prealloc size < 0", false},
        {INT32_MIN, "/IllegalArgumentException|prealloc size < 0", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.capacity);
        vm::Value other;
        make("/Vector", other);
        EXPECT_EQ(run(vectorConstructCapacity, other, {&intCell(c.capacity)}), c.raised);
        VectorData* p = peer<VectorData>(other, CONTAINER_PEER_FIELD);
        // A constructor that raised must leave no peer behind. Stopping here on a mismatch also
        // keeps the checks below from reading a wrong one.
        ASSERT_EQ(p != nullptr, c.hasPeer);
        if (p != nullptr) {
            EXPECT_EQ(p->capacity, static_cast<uint64_t>(c.capacity));
            // Capacity 0 must allocate nothing, while 5 must reserve its cells at once and
            // exactly, not rounded up to the 7 that growth would reach.
            EXPECT_EQ(p->data == nullptr, c.capacity == 0);
        }
        other.clear();
    }
}

// Every position error raises its text and changes nothing; the 64-bit test of
// start + count keeps remove(1, 2147483647) from wrapping into range.
TEST_F(VectorNatives, PositionErrorsLeaveTheVectorAsItWas) {
    fill({10, 20, 30});
    // With three elements, 3 is a valid insert position but not a valid get or remove position, so
    // insert first fails at 4. A range may end at the size: (3, 0) ends at 3 and is accepted, (2,
    // 2) would end at 4 and is not. A null raised marks the accepted case.
    struct Case {
        const char* name;
        Native native;
        int32_t a;
        int32_t b;
        const char* raised;
    } const cases[] = {
        {"insert past size", vectorInsert, 4, 0, "insert position out of size"},
        {"insert -1", vectorInsert, -1, 0, "insert position out of size"},
        {"get size", vectorGet, 3, 0, "get position out of size"},
        {"get -1", vectorGet, -1, 0, "get position out of size"},
        {"remove size", vectorRemove, 3, 0, "remove position out of size"},
        {"remove -1", vectorRemove, -1, 0, "remove position out of size"},
        {"range wraps", vectorRemoveRange, 1, INT32_MAX, "remove position out of size"},
        {"range max start", vectorRemoveRange, INT32_MAX, 1, "remove position out of size"},
        {"range past", vectorRemoveRange, 2, 2, "remove position out of size"},
        {"range start -1", vectorRemoveRange, -1, 1, "remove position out of size"},
        {"range count -1", vectorRemoveRange, 0, -1, "remove position out of size"},
        {"range empty at end", vectorRemoveRange, 3, 0, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string expected =
            c.raised == nullptr ? "" : std::string("/IllegalArgumentException|") + c.raised;
        // b is the value for insert and the count for a range; get and remove are handed it as
        // well, although a position is all they need.
        EXPECT_EQ(run(c.native, vec, {&intCell(c.a), &intCell(c.b)}), expected);
        EXPECT_EQ(elements(), (std::vector<int64_t>{10, 20, 30}));
    }
}

TEST_F(VectorNatives, InsertAtSizeAppendsAndRemoveRangeTakesTheTail) {
    fill({0, 1, 2});
    EXPECT_EQ(intResult(vectorInsert, vec, {&intCell(3), &intCell(3)}), 3);
    EXPECT_EQ(intResult(vectorInsert, vec, {&intCell(0), &intCell(-1)}), 0);
    EXPECT_EQ(elements(), (std::vector<int64_t>{-1, 0, 1, 2, 3}));
    // Start 3 plus count 2 is exactly the size of 5, the largest range that is still accepted.
    EXPECT_EQ(run(vectorRemoveRange, vec, {&intCell(3), &intCell(2)}), "");
    EXPECT_EQ(elements(), (std::vector<int64_t>{-1, 0, 1}));
    EXPECT_EQ(run(vectorRemove, vec, {&intCell(0)}), "");
    EXPECT_EQ(elements(), (std::vector<int64_t>{0, 1}));
    EXPECT_EQ(run(vectorClear, vec), "");
    EXPECT_EQ(intResult(containerSize, vec), 0);
    // Clearing gives up the storage as well as the elements, so the add that follows has to grow
    // from capacity 0 and returns index 0 again.
    EXPECT_EQ(peer<VectorData>(vec, CONTAINER_PEER_FIELD)->capacity, 0u);
    EXPECT_EQ(intResult(vectorAdd, vec, {&intCell(7)}), 0);
    EXPECT_EQ(elements(), (std::vector<int64_t>{7}));
}

TEST_F(VectorNatives, GetSharesAStringsBuffer) {
    vm::Value& text = textCell("shared text");
    ASSERT_EQ(run(vectorAdd, vec, {&text}), "");
    vm::Value got;
    call(vectorGet, vec, {&intCell(0)}, got);
    EXPECT_EQ(classlibtest::textOf(got), "shared text");
    // Equal payloads mean that the result and the stored cell point to one buffer; equal text
    // alone would also pass for a copy.
    EXPECT_EQ(got.payload, peer<VectorData>(vec, CONTAINER_PEER_FIELD)->data[0].payload);
    got.clear();
}

// add stores an edge from the vector, insert a direct reference; removing either
// gives exactly that hold back.
TEST_F(VectorNatives, AddHoldsByEdgeInsertByReference) {
    vm::Value element;
    makeList(element);
    vm::gcObject* object = element.objectPayload();
    // Counts are compared with this starting point because the element variable already has a hold
    // of its own on the list.
    int32_t edges = object->edgeCount();
    int32_t refs = object->refCount();
    ASSERT_EQ(run(vectorAdd, vec, {&element}), "");
    EXPECT_EQ(object->edgeCount(), edges + 1);
    EXPECT_EQ(object->refCount(), refs);
    ASSERT_EQ(run(vectorInsert, vec, {&intCell(0), &element}), "");
    EXPECT_EQ(object->refCount(), refs + 1);
    // The insert at 0 pushed the added cell to index 1, so this removes the one held by reference.
    // The edge must survive the shift and go only with the second remove.
    EXPECT_EQ(run(vectorRemove, vec, {&intCell(0)}), "");
    EXPECT_EQ(object->refCount(), refs);
    EXPECT_EQ(object->edgeCount(), edges + 1);
    EXPECT_EQ(run(vectorRemove, vec, {&intCell(0)}), "");
    EXPECT_EQ(object->edgeCount(), edges);
    element.clear();
}

// finalize sets "object" to 0: a second one does nothing, size gives 0 and every
// other native raises /NullPointerException, as on a vector whose constructor
// failed.
TEST_F(VectorNatives, NativesOfAVectorWithoutPeerRaiseNullPointer) {
    fill({1, 2});
    EXPECT_EQ(run(vectorFinalize, vec), "");
    EXPECT_EQ(peer<VectorData>(vec, CONTAINER_PEER_FIELD), nullptr);
    EXPECT_EQ(run(vectorFinalize, vec), "");
    vm::Value failed;
    make("/Vector", failed);
    EXPECT_NE(run(vectorConstructCapacity, failed, {&intCell(-5)}), "");
    for (vm::Value* self : {&vec, &failed}) {
        EXPECT_EQ(intResult(containerSize, *self), 0);
        const Native natives[] = {vectorAdd,    vectorInsert,      vectorGet,
                                  vectorRemove, vectorRemoveRange, vectorClear};
        for (Native n : natives) {
            // Two cells are passed to each native, whatever number it takes, so that one loop
            // serves them all.
            EXPECT_EQ(run(n, *self, {&intCell(0), &intCell(0)}), "/NullPointerException");
        }
    }
    failed.clear();
}

// A container native run on an object of another container class finds no peer
// of its own there: /NullPointerException, and the other object is unchanged.
TEST_F(VectorNatives, NativesOnAnotherClassFindNoPeer) {
    vm::Value list;
    makeList(list);
    vm::Value map;
    makeMap(map);
    ASSERT_EQ(run(listAdd, list, {&intCell(1)}), "");
    struct Case {
        const char* name;
        Native native;
        // A pointer, so that the rows share the three objects whose sizes are checked after the
        // loop.
        vm::Value* self;
    } const cases[] = {
        {"vector add on a list", vectorAdd, &list},
        {"vector get on a map", vectorGet, &map},
        {"list add on a vector", listAdd, &vec},
        {"list poll on a map", listPollHead, &map},
        {"map put on a list", mapPut, &list},
        {"map iterator next on a list", mapIteratorNext, &list},
        {"list iterator get on a map", listIteratorGet, &map},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(run(c.native, *c.self, {&intCell(0), &intCell(0)}), "/NullPointerException");
    }
    // The single element from listAdd would show a stray add or removal on the list; map and
    // vector must still be empty.
    EXPECT_EQ(intResult(containerSize, list), 1);
    EXPECT_EQ(intResult(mapSize, map), 0);
    EXPECT_EQ(intResult(containerSize, vec), 0);
    list.clear();
    map.clear();
}

// Random operations against std::vector, invalid positions included.
TEST_F(VectorNatives, RandomOperationsMatchAStdVector) {
    // The seed is fixed, so a failing step comes back when the same build runs again.
    std::mt19937 rng(24);
    std::vector<int64_t> model;
    for (int step = 0; step < 20000; ++step) {
        int op = static_cast<int>(rng() % 10);
        // Gives -1 to size + 1, which covers both sides of each limit: with 3 elements, -1 to 4.
        auto pos = static_cast<int32_t>(rng() % (model.size() + 3)) - 1;
        // Usually 0 to 3; about one time in twenty 2 is taken off, which lets in -2 and -1.
        auto n = static_cast<int32_t>(rng() % 4) - (rng() % 20 == 0 ? 2 : 0);
        auto value = static_cast<int32_t>(rng());
        bool inRange = pos >= 0 && static_cast<size_t>(pos) < model.size();
        if (op < 4) {
            EXPECT_EQ(intResult(vectorAdd, vec, {&intCell(value)}),
                      static_cast<int64_t>(model.size()));
            model.push_back(value);
        } else if (op < 6) {
            // Insert also accepts the position equal to the size, which inRange excludes.
            bool ok = pos >= 0 && static_cast<size_t>(pos) <= model.size();
            EXPECT_EQ(run(vectorInsert, vec, {&intCell(pos), &intCell(value)}) == "", ok);
            if (ok) {
                model.insert(model.begin() + pos, value);
            }
        } else if (op == 6) {
            EXPECT_EQ(run(vectorRemove, vec, {&intCell(pos)}) == "", inRange);
            if (inRange) {
                model.erase(model.begin() + pos);
            }
        } else if (op == 7) {
            // The signs are tested before the cast, since a negative sum would turn into a huge
            // size_t. With 5 elements, (4, 2) ends at 6 and must raise.
            bool ok = pos >= 0 && n >= 0 && static_cast<size_t>(pos + n) <= model.size();
            EXPECT_EQ(run(vectorRemoveRange, vec, {&intCell(pos), &intCell(n)}) == "", ok);
            if (ok) {
                model.erase(model.begin() + pos, model.begin() + pos + n);
            }
        } else if (op == 8) {
            vm::Value got;
            call(vectorGet, vec, {&intCell(pos)}, got);
            EXPECT_EQ(takeRaised() == "", inRange);
            if (inRange) {
                EXPECT_EQ(got.rawInt(), model[pos]);
            }
            // Clearing runs on about one step in 500, so the vector has time to grow large in
            // between.
            got.clear();
        } else if (rng() % 50 == 0) {
            run(vectorClear, vec);
            model.clear();
        }
        // EXPECT lets the loop run on, and once model and vector differ each later step could fail
        // too; this stops at the first one and names it.
        if (HasFailure()) {
            FAIL() << "step " << step;
        }
    }
    EXPECT_EQ(elements(), model);
}

}  // namespace
