/*
 * Drives the classlib map natives directly from GoogleTest and checks the red-black tree behind
 * the map object as well as the answers it gives. The fixture owns one map; its helpers call a
 * native, turn the result or raised exception into text, and read the tree through the map's peer.
 * Fixed-example tests cover lookups, null and NaN keys, mixed key kinds, iterators, removal,
 * finalizing and the constructor's hidden stack cells. A randomized test then runs the same
 * natives beside a std::map and compares both after each step. Helpers that walk the tree also
 * check its shape, so a test that merely lists keys still catches a broken tree.
 */
#include <cmath>
#include <limits>
#include <map>
#include <memory>
#include <random>

#include "container_test_support.h"

namespace {

using containertest::ContainerTest;
using containertest::Native;
using namespace classlib;

// Expected exceptions are written as the class name, followed by a bar and the message when there
// is one.
constexpr const char INVALID[] = "/InvalidIteratorException";
constexpr const char NOT_FOUND[] = "/IllegalArgumentException|not found key";

// The red-black properties and parent links below the node; its black height, or
// -1 after a failure.
int checkSubtree(qostl::qoMapLinks* n, qostl::qoMapLinks* parent, std::vector<MapNode*>& order) {
    if (n == nullptr) {
        // A null child counts as one black level, so a lone black node returns 2 and a lone red
        // one returns 1.
        return 1;
    }
    // The caller passes the node it came from, so a link left stale by a rotation or relink shows
    // up here. EXPECT is used because the ASSERT macros need a function that returns void.
    EXPECT_EQ(n->parent, parent);
    if (n->colour == qostl::qoMapLinks::RED) {
        // A red node may not have a red child. Together with equal black heights this bounds the
        // depth of the tree.
        EXPECT_TRUE(n->left == nullptr || n->left->colour == qostl::qoMapLinks::BLACK);
        EXPECT_TRUE(n->right == nullptr || n->right->colour == qostl::qoMapLinks::BLACK);
    }
    int left = checkSubtree(n->left, n, order);
    // Appending between the two recursive calls makes the walk in-order, so the vector ends up in
    // the order the tree holds its keys.
    order.push_back(mapNodeOf(n));
    EXPECT_EQ(mapNodeOf(n)->alive, 1);
    int right = checkSubtree(n->right, n, order);
    EXPECT_EQ(left, right) << "black heights";
    // After a mismatch the left height is carried upwards, so the walk goes on and the remaining
    // nodes are still checked.
    return left + (n->colour == qostl::qoMapLinks::BLACK ? 1 : 0);
}

class MapNatives : public ContainerTest {
protected:
    void SetUp() override {
        ContainerTest::SetUp();
        makeMap(map);
    }
    void TearDown() override {
        // The map is let go before the base fixture tears down, the reverse of the order in SetUp.
        map.clear();
        ContainerTest::TearDown();
    }

    // The nodes in key order, after checking the tree's shape and count.
    std::vector<MapNode*> nodes() {
        std::vector<MapNode*> order;
        MapData* d = peer<MapData>(map, CONTAINER_PEER_FIELD);
        if (d->root != nullptr) {
            // checkSubtree accepts a red node at the top, so the rule that the root is black needs
            // its own check.
            EXPECT_EQ(d->root->colour, qostl::qoMapLinks::BLACK);
        }
        // The root is checked against a null parent. An empty map passes with a null root, an
        // empty vector and a count of 0.
        checkSubtree(d->root, nullptr, order);
        EXPECT_EQ(d->count, order.size());
        return order;
    }
    std::vector<int64_t> intKeys() {
        std::vector<int64_t> out;
        for (MapNode* n : nodes()) {
            out.push_back(static_cast<int64_t>(n->key.payload));
        }
        return out;
    }
    // A failed ASSERT here leaves only this helper; the calling test records the failure and runs
    // on.
    void put(vm::Value& key, vm::Value& value) { ASSERT_EQ(run(mapPut, map, {&key, &value}), ""); }
    void putInts(std::initializer_list<int32_t> keys) {
        for (int32_t k : keys) {
            // Each value is 100 times its key, so a result names the entry it came from: 2000 can
            // only be key 20.
            put(intCell(k), intCell(k * 100));
        }
    }
    // A result as text: an int, "null", or the raised exception.
    std::string text(Native native, vm::Value& self, std::initializer_list<vm::Value*> args) {
        vm::Value r;
        call(native, self, args, r);
        std::string raised = takeRaised();
        // An exception wins over whatever the native left in the result. For a bool just the
        // lowest payload bit is read, and a result of another type, such as an object, becomes
        // "?".
        std::string out = !raised.empty()                 ? raised
                          : r.typeCode() == vm::TYPE_INT  ? std::to_string(r.rawInt())
                          : r.typeCode() == vm::TYPE_BOOL ? ((r.payload & 1) ? "true" : "false")
                          : r.isNull()                    ? "null"
                                                          : "?";
        // The text is already built, so the result can be emptied before it goes out of scope.
        r.clear();
        return out;
    }
    void iterator(vm::Value& it) {
        call(mapIterator, map, {}, it);
        ASSERT_EQ(takeRaised(), "");
    }

    vm::Value map;
};

TEST_F(MapNatives, LookupsAndNearestKeys) {
    putInts({20, 10, 30});
    vm::Value& t = boolCell(true);
    vm::Value& f = boolCell(false);
    // The map holds 10, 20 and 30. Without strict, an equal key answers: asc from 20 gives 2000.
    // With strict it is passed over, so asc gives 3000 and desc gives 1000. From 25, asc gives
    // 3000 either way, and a search with no entry left on its side gives null.
    struct Case {
        const char* name;
        Native native;
        int32_t key;
        // Null for the natives that take just a key; otherwise the flag passed as the second
        // argument.
        vm::Value* strict;
        const char* result;
    } const cases[] = {
        {"get", mapGet, 20, nullptr, "2000"},
        {"get absent", mapGet, 25, nullptr, NOT_FOUND},
        {"contains", mapContainsKey, 30, nullptr, "true"},
        {"contains absent", mapContainsKey, 31, nullptr, "false"},
        {"asc equal", mapFindAsc, 20, &f, "2000"},
        {"asc strict", mapFindAsc, 20, &t, "3000"},
        {"asc between", mapFindAsc, 25, &f, "3000"},
        {"asc above all", mapFindAsc, 31, &f, "null"},
        {"asc strict last", mapFindAsc, 30, &t, "null"},
        {"asc below all", mapFindAsc, -5, &t, "1000"},
        {"desc strict", mapFindDesc, 20, &t, "1000"},
        {"desc equal", mapFindDesc, 30, &f, "3000"},
        {"desc between", mapFindDesc, 29, &f, "2000"},
        {"desc below all", mapFindDesc, 5, &f, "null"},
        {"desc above all", mapFindDesc, 99, &t, "3000"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        vm::Value& key = intCell(c.key);
        if (c.strict == nullptr) {
            EXPECT_EQ(text(c.native, map, {&key}), c.result);
        } else {
            EXPECT_EQ(text(c.native, map, {&key, c.strict}), c.result);
        }
    }
    // Removing an absent key is no error and changes nothing, unlike a get of the same key, which
    // raises.
    EXPECT_EQ(run(mapRemoveKey, map, {&intCell(25)}), "");
    EXPECT_EQ(intKeys(), (std::vector<int64_t>{10, 20, 30}));
    EXPECT_EQ(run(mapRemoveKey, map, {&intCell(20)}), "");
    EXPECT_EQ(intKeys(), (std::vector<int64_t>{10, 30}));
}

// Null keys: put refuses them, every lookup answers as for an absent key.
TEST_F(MapNatives, NullKeysAnswerAsAbsent) {
    putInts({1});
    vm::Value& none = nullCell();
    EXPECT_EQ(run(mapPut, map, {&none, &intCell(1)}), "/NullPointerException");
    EXPECT_EQ(text(mapGet, map, {&none}), NOT_FOUND);
    EXPECT_EQ(text(mapContainsKey, map, {&none}), "false");
    EXPECT_EQ(text(mapFindAsc, map, {&none, &boolCell(false)}), "null");
    EXPECT_EQ(text(mapFindDesc, map, {&none, &boolCell(false)}), "null");
    EXPECT_EQ(text(mapFind, map, {&none}), "null");
    EXPECT_EQ(run(mapRemoveKey, map, {&none}), "");
    // Going through intKeys also shows that the refused put left neither an entry nor a wrong
    // count behind.
    EXPECT_EQ(intKeys(), std::vector<int64_t>{1});
}

// Strings order shorter first, then by signed bytes; keys of other kinds order
// by TypeCode (a String is never read against a number); bools false first.
TEST_F(MapNatives, KeyKindsOrderByValueAndTypeCode) {
    // The values number the entries in the order they are put, so the expected list reads as a
    // permutation of that order.
    put(textCell("aa"), intCell(1));
    put(textCell("b"), intCell(2));
    put(textCell("a\x80"), intCell(3));
    put(textCell("a\x01"), intCell(4));
    put(intCell(5), intCell(5));
    put(boolCell(true), intCell(6));
    put(boolCell(false), intCell(7));
    std::vector<int64_t> values;
    for (MapNode* n : nodes()) {
        values.push_back(n->value.rawInt());
    }
    // int (4) < bool (7) < String (8); within Strings "b", then "a\x80", "a\x01", "aa".
    EXPECT_EQ(values, (std::vector<int64_t>{5, 7, 6, 2, 3, 4, 1}));
    EXPECT_EQ(text(mapGet, map, {&textCell("a\x80")}), "3");
    // The search for an int meets bool and String keys on its way and must still end in a plain
    // miss.
    EXPECT_EQ(text(mapGet, map, {&intCell(0)}), NOT_FOUND);
}

// Each NaN is an entry of its own after every other key; no lookup finds one,
// and NaNs no longer hide other keys.
TEST_F(MapNatives, NaNKeysNeverHideOtherKeys) {
    double nan = std::numeric_limits<double>::quiet_NaN();
    for (double k : {1.0, 2.0, 3.0}) {
        put(doubleCell(k), intCell(static_cast<int32_t>(k)));
    }
    // A second put with the same NaN does not replace the first, so the size below is three
    // numbers plus two NaNs.
    put(doubleCell(nan), intCell(-1));
    put(doubleCell(nan), intCell(-2));
    EXPECT_EQ(intResult(mapSize, map), 5);
    EXPECT_EQ(text(mapGet, map, {&doubleCell(3.0)}), "3");
    EXPECT_EQ(text(mapGet, map, {&doubleCell(1.0)}), "1");
    EXPECT_EQ(text(mapGet, map, {&doubleCell(nan)}), NOT_FOUND);
    EXPECT_EQ(text(mapContainsKey, map, {&doubleCell(nan)}), "false");
    // This put comes after the NaNs on purpose: an ordinary key must still find its place, here in
    // front of 1.0.
    put(doubleCell(-0.0), intCell(0));
    EXPECT_EQ(text(mapGet, map, {&doubleCell(0.0)}), "0") << "-0.0 and 0.0 are one key";
    std::vector<int64_t> values;
    for (MapNode* n : nodes()) {
        values.push_back(n->value.rawInt());
    }
    // The two NaNs stand behind the numbers in the order they were put, -1 before -2.
    EXPECT_EQ(values, (std::vector<int64_t>{0, 1, 2, 3, -1, -2}));
}

TEST_F(MapNatives, IteratorWalkAndItsEnd) {
    // An iterator made on an empty map starts at the end. There next and setValue raise an
    // argument error with a message, while getKey and getValue raise the invalid-iterator
    // exception.
    vm::Value empty;
    iterator(empty);
    EXPECT_EQ(text(mapIteratorHasNext, empty, {}), "false");
    EXPECT_EQ(text(mapIteratorHasPrevious, empty, {}), "false");
    EXPECT_EQ(text(mapIteratorNext, empty, {}),
              "/IllegalArgumentException|iterator already at end");
    EXPECT_EQ(text(mapIteratorGetKey, empty, {}), INVALID);
    EXPECT_EQ(text(mapIteratorGetValue, empty, {}), INVALID);
    EXPECT_EQ(text(mapIteratorSetValue, empty, {&intCell(1)}),
              "/IllegalArgumentException|invalid iterator");

    putInts({2, 1, 3});
    EXPECT_EQ(text(mapIteratorHasNext, empty, {}), "false") << "an end iterator stays there";
    vm::Value it;
    iterator(it);
    std::string walk;
    // Each round records key, value and hasPrevious before stepping on. The first entry has no
    // previous one, hence "1=100 false", and the other two answer true.
    while (text(mapIteratorHasNext, it, {}) == "true") {
        walk += text(mapIteratorGetKey, it, {}) + "=" + text(mapIteratorGetValue, it, {}) + " " +
                text(mapIteratorHasPrevious, it, {}) + ";";
        EXPECT_EQ(text(mapIteratorNext, it, {}), "null");
    }
    EXPECT_EQ(walk, "1=100 false;2=200 true;3=300 true;");
    // Past the last entry hasPrevious answers false even though three entries lie before it.
    EXPECT_EQ(text(mapIteratorHasPrevious, it, {}), "false");
    EXPECT_EQ(text(mapIteratorSetValue, it, {&intCell(1)}),
              "/IllegalArgumentException|invalid iterator");

    // A put on a present key replaces the value under an iterator on it.
    vm::Value at2;
    // mapFind gives an iterator object on the entry, or null when the key is absent, as the lookup
    // of 9 below shows.
    call(mapFind, map, {&intCell(2)}, at2);
    ASSERT_EQ(at2.typeCode(), vm::TYPE_OBJECT);
    // The size stays at 3 and the iterator reads 222, so the put reused the entry. The write
    // through the iterator is then seen by a get, so both ways reach the same value.
    put(intCell(2), intCell(222));
    EXPECT_EQ(intResult(mapSize, map), 3);
    EXPECT_EQ(text(mapIteratorGetValue, at2, {}), "222");
    EXPECT_EQ(run(mapIteratorSetValue, at2, {&intCell(22)}), "");
    EXPECT_EQ(text(mapGet, map, {&intCell(2)}), "22");
    EXPECT_EQ(text(mapFind, map, {&intCell(9)}), "null");
    empty.clear();
    it.clear();
    at2.clear();
}

// Removal by key or iterator leaves iterators on other entries where they are
// (the successor is relinked, never copied); one on the removed entry raises.
TEST_F(MapNatives, RemovalKeepsOtherIteratorsOnTheirEntries) {
    // In this order the keys fill three levels evenly, with 50 at the root and two children below
    // it. Removing 50 therefore takes the two-child case, in which its successor 60 moves into its
    // place.
    putInts({50, 30, 70, 20, 40, 60, 80});
    vm::Value on60;
    vm::Value on50;
    call(mapFind, map, {&intCell(60)}, on60);
    call(mapFind, map, {&intCell(50)}, on50);
    EXPECT_EQ(run(mapRemoveKey, map, {&intCell(50)}), "") << "60 is 50's successor";
    // Had the removal copied 60 into the old node and freed the other, this iterator would be left
    // on the wrong node.
    EXPECT_EQ(text(mapIteratorGetKey, on60, {}), "60");
    const Native onDead[] = {mapIteratorHasNext, mapIteratorNext, mapIteratorHasPrevious,
                             mapIteratorGetKey, mapIteratorGetValue, mapIteratorSetValue};
    for (Native n : onDead) {
        // One argument is passed to all six natives so that they fit one loop; of these, setValue
        // is the one that uses it.
        EXPECT_EQ(text(n, on50, {&intCell(0)}), INVALID);
    }
    EXPECT_EQ(run(mapRemoveIterator, map, {&on50}), INVALID);
    EXPECT_EQ(run(mapRemoveIterator, map, {&on60}), "");
    EXPECT_EQ(intKeys(), (std::vector<int64_t>{20, 30, 40, 70, 80}));
    vm::Value it;
    iterator(it);
    EXPECT_EQ(text(mapIteratorGetKey, it, {}), "20");
    // Clearing the map kills its entries just as single removals do, so an iterator that was on 20
    // now raises. The put that follows shows the emptied map can be filled again.
    EXPECT_EQ(run(mapClear, map), "");
    EXPECT_EQ(text(mapIteratorGetKey, it, {}), INVALID);
    EXPECT_EQ(intResult(mapSize, map), 0);
    putInts({1});
    EXPECT_EQ(intKeys(), std::vector<int64_t>{1});
    on60.clear();
    on50.clear();
    it.clear();
}

TEST_F(MapNatives, ForeignIteratorsAndMissingPeers) {
    putInts({1, 2});
    vm::Value other;
    makeMap(other);
    // The other map holds key 1 as well, so a removal that went by the iterator's key instead of
    // its owner would take 1 out of this map and fail the check below.
    ASSERT_EQ(run(mapPut, other, {&intCell(1), &intCell(1)}), "");
    vm::Value foreign;
    call(mapIterator, other, {}, foreign);
    vm::Value list;
    makeList(list);
    vm::Value listIt;
    call(listIterator, list, {}, listIt);
    struct Case {
        const char* name;
        vm::Value* arg;
        const char* raised;
    } const cases[] = {
        {"another map's", &foreign, INVALID},
        {"a list's", &listIt, INVALID},
        {"an int", &intCell(1), INVALID},
        {"null", &nullCell(), "/NullPointerException"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(run(mapRemoveIterator, map, {c.arg}), c.raised);
        EXPECT_EQ(intKeys(), (std::vector<int64_t>{1, 2}));
    }
    // The refused removal did not harm the foreign iterator either.
    EXPECT_EQ(text(mapIteratorGetKey, foreign, {}), "1");

    // Finalizing twice must raise nothing. Afterwards size still answers 0, while the natives
    // listed below raise a null pointer exception.
    EXPECT_EQ(run(mapFinalize, map), "");
    EXPECT_EQ(run(mapFinalize, map), "");
    EXPECT_EQ(intResult(mapSize, map), 0);
    const Native natives[] = {mapPut,  mapGet,   mapContainsKey, mapRemoveKey, mapClear,
                              mapFind, mapIterator, mapFindAsc};
    for (Native n : natives) {
        EXPECT_EQ(run(n, map, {&intCell(1), &intCell(1)}), "/NullPointerException");
    }
    foreign.clear();
    other.clear();
    listIt.clear();
    list.clear();
}

// The image pushes greater, less, equality and an unused index before calling
// the constructor: each lands in its field, and the caller's stack below them is
// as it was.
TEST_F(MapNatives, ConstructorTakesItsFourHiddenIndices) {
    vm::Value below;
    below.setInt(77);
    ASSERT_TRUE(ctx->pushLocal(below));
    // Taken with the marker cell already pushed, so getting back to this depth means that the four
    // hidden cells are gone and the marker is not.
    uint64_t depth = ctx->stackSize();
    vm::Value m;
    make("/Map", m);
    // The push order is greater, less, equality, unused. The numbers differ and are not in rising
    // order, so swapped fields would show.
    for (int32_t hidden : {12, 11, 13, 0}) {
        vm::Value cell;
        cell.setInt(hidden);
        ASSERT_TRUE(ctx->pushLocal(cell));
    }
    // The call opens an empty frame above them, as a call with no arguments does.
    ASSERT_TRUE(ctx->pushCallFrame(0));
    vm::Value r;
    classlib::mapConstruct(ctx, &m, nullptr, 0, &r);
    // The constructor hands back the object it was given.
    EXPECT_EQ(r.objectPayload(), m.objectPayload());
    r.clear();
    EXPECT_EQ(ctx->localsStack->base(), ctx->stackSize()) << "the base came back over them";
    ctx->localsStack->popFrame();
    MapData* d = peer<MapData>(m, CONTAINER_PEER_FIELD);
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(d->lessIndex, 11);
    EXPECT_EQ(d->greaterIndex, 12);
    EXPECT_EQ(d->equalIndex, 13);
    EXPECT_EQ(ctx->stackSize(), depth);
    EXPECT_EQ(ctx->localsStack->base(), 0u);
    EXPECT_EQ(ctx->stackValue(0)->rawInt(), 77);
    m.clear();
}

// Keys of one kind at a time against std::map with the same order (NaN: an entry
// no lookup finds), with iterators; after each step the red-black properties,
// the parent links and every iterator's entry hold.
class MapModel : public MapNatives, public testing::WithParamInterface<int> {};

TEST_P(MapModel, RandomOperationsMatchAStdMap) {
    // Must match the values in the INSTANTIATE_TEST_SUITE_P line at the end.
    const int kind = GetParam();  // 0 long, 1 double, 2 String
    // A fixed seed for each kind, so a failing step comes up again on the next run.
    std::mt19937 rng(240 + kind);
    auto keyCell = [&](int64_t k) -> vm::Value& {
        if (kind == 0) {
            // k is below 400 and 7919 shares no factor with 1000, so distinct k give distinct,
            // scattered keys: k = 2 gives 838.
            return longCell(k * 7919 % 1000);
        }
        if (kind == 1) {
            // Tested first, so a k divisible by both 17 and 13, such as 221, is a NaN.
            if (k % 17 == 0) {
                return doubleCell(std::numeric_limits<double>::quiet_NaN());
            }
            // Different k can meet on one key: 5 and 305 both give 1.25. k = 26 gives -0.0 and k =
            // 300 gives 0.0, so both zeros occur.
            return doubleCell(k % 13 == 0 ? -0.0 : static_cast<double>(k % 300) / 4);
        }
        // Up to three x's and then a number make keys of mixed length: k = 5 gives "x5" and k =
        // 102 gives "xx5".
        return textCell(std::string(static_cast<size_t>(k % 4), 'x') + std::to_string(k % 97));
    };
    // Model keys: the value as text for Strings (shorter first, then bytes) and as
    // a double for the others, with 0.0 for -0.0.
    struct ModelKey {
        int kind;
        double number;
        std::string text;
        bool operator<(const ModelKey& o) const {
            if (kind == 2) {
                // std::string compares bytes as unsigned, but these keys are plain ASCII, so
                // signed order would be the same.
                return text.size() != o.text.size() ? text.size() < o.text.size() : text < o.text;
            }
            return number < o.number;
        }
    };
    auto modelKey = [&](vm::Value& cell) {
        ModelKey k{kind, 0, ""};
        if (kind == 2) {
            k.text = classlibtest::textOf(cell);
        } else if (kind == 0) {
            // Exact, because the long keys stay below 1000.
            k.number = static_cast<double>(static_cast<int64_t>(cell.payload));
        } else {
            k.number = std::bit_cast<double>(cell.payload);
            // -0.0 compares equal to 0, so this turns it into plain 0.0.
            if (k.number == 0) {
                k.number = 0;
            }
        }
        return k;
    };
    auto isNaN = [&](vm::Value& cell) {
        // The kind is tested first because the payload holds the bits of a double only in the
        // double run.
        return kind == 1 && std::isnan(std::bit_cast<double>(cell.payload));
    };
    std::map<ModelKey, int32_t> model;
    // NaNs are just counted. As std::map keys they would break the strict weak ordering it relies
    // on.
    int nanEntries = 0;
    // The entry the native iterator should be on, with a null node for the end. Once dead is set
    // the node is kept, since the iterator must stay on its removed entry.
    struct ModelIterator {
        vm::Value object;
        MapNode* node = nullptr;
        bool dead = false;
    };
    // Held by pointer so that a tracked Value keeps its address when the vector grows.
    std::vector<std::unique_ptr<ModelIterator>> its;
    for (int step = 0; step < 4000; ++step) {
        // 0 to 3 put, 4 gets, 5 removes by key, 6 makes an iterator, 7 advances one, 8 removes
        // through one and 9 drops one. Puts are the most frequent so that the map grows.
        int op = static_cast<int>(rng() % 10);
        vm::Value& key = keyCell(static_cast<int64_t>(rng() % 400));
        auto value = static_cast<int32_t>(rng() % 100000);
        ModelIterator* m = its.empty() ? nullptr : its[rng() % its.size()].get();
        if (op < 4) {
            EXPECT_EQ(run(mapPut, map, {&key, &intCell(value)}), "");
            if (isNaN(key)) {
                ++nanEntries;
            } else {
                model[modelKey(key)] = value;
            }
        } else if (op == 4) {
            auto found = isNaN(key) ? model.end() : model.find(modelKey(key));
            std::string expected = found == model.end() ? NOT_FOUND : std::to_string(found->second);
            EXPECT_EQ(text(mapGet, map, {&key}), expected);
        } else if (op == 5) {
            MapNode* removed = nullptr;
            // The node has to be found before the removal, since the iterators on it are marked
            // dead by its address. Two keys are equal when neither is less than the other, and
            // NaNs match nothing.
            for (MapNode* n : nodes()) {
                if (!isNaN(key) && !isNaN(n->key) && !(modelKey(n->key) < modelKey(key)) &&
                    !(modelKey(key) < modelKey(n->key))) {
                    removed = n;
                }
            }
            EXPECT_EQ(run(mapRemoveKey, map, {&key}), "");
            if (removed != nullptr) {
                model.erase(modelKey(key));
                for (auto& mi : its) {
                    mi->dead = mi->dead || mi->node == removed;
                }
            }
        } else if (op == 6 && its.size() < 5) {
            auto made = std::make_unique<ModelIterator>();
            call(mapFind, map, {&key}, made->object);
            // The key was absent or a NaN, so take an iterator on the first entry, or at the end
            // if the map is empty.
            if (made->object.isNull()) {
                call(mapIterator, map, {}, made->object);
            }
            ASSERT_EQ(takeRaised(), "");
            made->node = peer<MapIterator>(made->object, ITERATOR_PEER_FIELD)->node;
            its.push_back(std::move(made));
        } else if (op == 7 && m != nullptr) {
            std::string raised = text(mapIteratorNext, m->object, {});
            if (m->dead) {
                EXPECT_EQ(raised, INVALID);
            } else if (m->node == nullptr) {
                EXPECT_EQ(raised, "/IllegalArgumentException|iterator already at end");
            } else {
                // Advancing does not change the tree, so the order read afterwards still tells
                // which node should come next; after the last one it is the end.
                std::vector<MapNode*> order = nodes();
                auto at = std::find(order.begin(), order.end(), m->node);
                ASSERT_NE(at, order.end());
                ++at;
                m->node = at == order.end() ? nullptr : *at;
            }
        } else if (op == 8 && m != nullptr) {
            bool ok = !m->dead && m->node != nullptr;
            // Read before the removal, which empties the node's cells.
            bool nanKey = ok && isNaN(m->node->key);
            ModelKey removedKey = ok ? modelKey(m->node->key) : ModelKey{kind, 0, ""};
            // Only whether it raised is compared: an iterator that is dead or at the end must be
            // refused, a live one accepted.
            EXPECT_EQ(run(mapRemoveIterator, map, {&m->object}) == "", ok);
            if (ok) {
                MapNode* removed = m->node;
                EXPECT_TRUE(removed->key.isNull() && removed->value.isNull());
                if (nanKey) {
                    --nanEntries;
                } else {
                    model.erase(removedKey);
                }
                // This marks m itself too, since it is among the tracked iterators.
                for (auto& mi : its) {
                    mi->dead = mi->dead || mi->node == removed;
                }
            }
        } else if (op == 9 && m != nullptr) {
            m->object.clear();
            its.erase(std::find_if(its.begin(), its.end(),
                                   [&](const auto& p) { return p.get() == m; }));
        }
        std::vector<MapNode*> order = nodes();
        // An ASSERT, because the loops below index order by the model's size.
        ASSERT_EQ(order.size(), model.size() + nanEntries) << "step " << step << " op " << op;
        auto expected = model.begin();
        for (size_t i = 0; i < model.size(); ++i, ++expected) {
            ModelKey k = modelKey(order[i]->key);
            EXPECT_FALSE(k < expected->first || expected->first < k) << "entry " << i;
            EXPECT_EQ(order[i]->value.rawInt(), expected->second);
        }
        for (size_t i = model.size(); i < order.size(); ++i) {
            EXPECT_TRUE(isNaN(order[i]->key)) << "NaNs come last";
        }
        for (auto& mi : its) {
            MapIterator* p = peer<MapIterator>(mi->object, ITERATOR_PEER_FIELD);
            EXPECT_EQ(p->node, mi->node);
            EXPECT_EQ(p->atEnd != 0, mi->node == nullptr);
            if (mi->node != nullptr) {
                // For a dead iterator this reads a node already taken out of the tree, so a
                // removed node has to outlive its removal while an iterator is on it.
                EXPECT_EQ(mi->node->alive == 0, mi->dead);
            }
        }
        // The EXPECTs above let the step finish; stopping here keeps one fault from being reported
        // again in every later step.
        if (HasFailure()) {
            FAIL() << "step " << step;
        }
    }
    for (auto& mi : its) {
        mi->object.clear();
    }
}

// Runs the whole test once for each key kind: 0 long, 1 double, 2 String.
INSTANTIATE_TEST_SUITE_P(KeyKinds, MapModel, testing::Values(0, 1, 2));

}  // namespace
