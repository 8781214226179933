/*
 * Checks the red-black tree map, and the set and multimap that share its tree, against the
 * standard containers and against the tree's own rules. The codecs turn random numbers into keys
 * and name the reference key type and order, so one driver serves integers and strings; after each
 * change it walks the nodes directly to check the tree. Fixed cases then cover key order, node
 * identity, iterators, allocation hooks and failed allocations. HookLog keeps its counters in
 * statics that outlive a test, so a test that installs the hooks has to reset it first.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <functional>
#include <iterator>
#include <map>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/qomap.h"

namespace qostl {
namespace {

// Walks a subtree, checking parent links, the red rule, equal black heights and the
// key order against the bounds inherited from above. Returns the black height, or -1
// after recording a failure.
template <class Map>
int checkSubtree(const typename Map::Node* node, const typename Map::Node* parent,
                 const typename Map::Node* low, const typename Map::Node* high, uint64_t& nodes,
                 int depth, int& maxDepth, std::string& why) {
    using Node = typename Map::Node;
    using Order = typename Map::KeyOrder;
    // An empty subtree has height 1, like the black null leaf of the red-black rules. A childless
    // black node therefore returns 2 and a childless red one 1.
    if (node == nullptr) {
        return 1;
    }
    ++nodes;
    // The root is at depth 1, so maxDepth is the number of nodes on the longest path.
    maxDepth = std::max(maxDepth, depth);
    if (node->parent != parent) {
        why = "parent link is wrong";
        return -1;
    }
    if (node->colour != qoMapLinks::RED && node->colour != qoMapLinks::BLACK) {
        why = "colour is neither red nor black";
        return -1;
    }
    // The bounds are the nearest ancestors on either side, not just the parent: under root 20 with
    // left child 10, a right child of 10 must lie above 10 and below 20. Null means no bound on
    // that side, and the strict comparison refuses equal keys too.
    if ((low != nullptr && !Order::less(low->key, node->key)) ||
        (high != nullptr && !Order::less(node->key, high->key))) {
        why = "keys are out of order";
        return -1;
    }
    auto* left = static_cast<const Node*>(node->left);
    auto* right = static_cast<const Node*>(node->right);
    if (node->colour == qoMapLinks::RED &&
        ((left != nullptr && left->colour == qoMapLinks::RED) ||
         (right != nullptr && right->colour == qoMapLinks::RED))) {
        why = "red node has a red child";
        return -1;
    }
    // Going left, this node becomes the upper bound and the lower one is inherited; going right it
    // is the other way round.
    int leftHeight = checkSubtree<Map>(left, node, low, node, nodes, depth + 1, maxDepth, why);
    // The reason was recorded where the failure was found, so it is passed up unchanged.
    if (leftHeight < 0) {
        return -1;
    }
    int rightHeight = checkSubtree<Map>(right, node, node, high, nodes, depth + 1, maxDepth, why);
    if (rightHeight < 0) {
        return -1;
    }
    if (leftHeight != rightHeight) {
        why = "black heights differ";
        return -1;
    }
    // Both heights are equal here, so either serves; only a black node adds to it.
    return leftHeight + (node->colour == qoMapLinks::BLACK ? 1 : 0);
}

template <class Map>
::testing::AssertionResult isValidRedBlackTree(const Map& map) {
    std::string why;
    if (map.root() != nullptr) {
        if (map.root()->colour != qoMapLinks::BLACK) {
            return ::testing::AssertionFailure() << "root is red";
        }
    } else if (map.count() != 0) {
        return ::testing::AssertionFailure() << "no root but count " << map.count();
    }
    uint64_t nodes = 0;
    int maxDepth = 0;
    if (checkSubtree<Map>(map.root(), nullptr, nullptr, nullptr, nodes, 1, maxDepth, why) < 0) {
        return ::testing::AssertionFailure() << why;
    }
    // The walk counts the nodes that can be reached, so a lost subtree or a counter that missed a
    // change shows up here.
    if (nodes != map.count()) {
        return ::testing::AssertionFailure() << nodes << " nodes but count " << map.count();
    }
    // Implied by the rules above; stated so a lookup's path length is checked too.
    if (maxDepth > 2 * std::log2(double(nodes) + 1) + 1e-9) {
        // For 7 nodes the limit is 2 * log2(8) = 6, and the small addend keeps rounding from
        // failing a tree that is exactly at it.
        return ::testing::AssertionFailure() << "depth " << maxDepth << " for " << nodes;
    }
    return ::testing::AssertionSuccess();
}

// Holders that destroy the plain records they wrap, so a failed assertion leaks nothing.
template <class Record>
struct Scoped : Record {
    // The this-> is needed because Record is a template parameter, and a bare name would not be
    // looked up in such a base.
    ~Scoped() { this->destroy(); }
};

class ScopedString {
public:
    // The length is passed along, so bytes after a NUL belong to the string as well.
    explicit ScopedString(std::string_view text) { s_.initFromBytes(text.data(), text.size()); }
    ~ScopedString() { s_.destroy(); }
    // A member-by-member copy would leave two holders destroying the same string, so copying is
    // ruled out.
    ScopedString(const ScopedString&) = delete;
    ScopedString& operator=(const ScopedString&) = delete;
    // Lets a holder stand wherever a key is expected. The reference is good only as long as the
    // holder lives, which for a temporary is the end of the full expression.
    operator const qoString&() const { return s_; }
    qoString& get() { return s_; }

private:
    qoString s_;
};

std::string text(const qoString& s) {
    // Uses the stored length, so a NUL inside the text does not cut it short.
    return std::string(s.data, s.length);
}

// The map order of strings written independently of qoString: length first, then
// the bytes as unsigned values.
struct LengthThenBytes {
    bool operator()(const std::string& a, const std::string& b) const {
        if (a.size() != b.size()) {
            return a.size() < b.size();
        }
        // The sizes are equal by now. memcmp compares bytes as unsigned, so 0x80 comes after 0x7f
        // whatever the sign of char.
        return std::memcmp(a.data(), b.data(), a.size()) < 0;
    }
};

// How a key type is drawn from a random number, held for a call and read back for
// comparison with the std:: reference, whose key and order the codec also names.
template <class K, class Less = std::less<K>>
struct IntegerCodec {
    using Key = K;
    using Ref = K;
    using RefLess = Less;
    static Ref make(uint64_t r) {
        if constexpr (std::is_same_v<K, int32_t>) {
            // The low 32 bits of the product are read as signed, so r = 1 gives 2654435761, which
            // becomes -1640531535. The multiplier is odd, so different numbers below 2^32 give
            // different keys.
            return int32_t(uint32_t(r * 2654435761u));
        } else {
            return K(r * 0x9E3779B97F4A7C15ull);  // spreads over both signs, or the high half
        }
    }
    static K hold(Ref r) { return r; }
    static Ref back(const K& k) { return k; }
};

// Short keys over bytes that probe the order: NUL, the sign bit, the top byte.
struct StringCodec {
    using Key = qoString;
    using Ref = std::string;
    using RefLess = LengthThenBytes;
    static Ref make(uint64_t r) {
        static const char alphabet[] = {'a', 'b', '\0', '\x7f', '\x80', '\xff'};
        std::string out;
        // r % 5 is the length, 0 to 4, and r / 5 is read in base six, one digit a byte. r = 14 has
        // length 4 and bits 2, giving a NUL and then three 'a'. Every multiple of 5 gives the
        // empty string, so different numbers may give the same key.
        for (uint64_t length = r % 5, bits = r / 5; length > 0; --length, bits /= 6) {
            out.push_back(alphabet[bits % 6]);
        }
        return out;
    }
    // The holder is built directly in the caller's variable, which is why a type that cannot be
    // copied can be returned here.
    static ScopedString hold(const Ref& r) { return ScopedString(r); }
    static Ref back(const qoString& k) { return text(k); }
};

// Walks both containers side by side, so a wrong order fails as surely as a wrong value. Returning
// a result instead of asserting in here leaves it to the caller whether to stop.
template <class Codec, class Map, class Ref>
::testing::AssertionResult sameContents(const Map& map, const Ref& ref) {
    if (map.count() != ref.size()) {
        return ::testing::AssertionFailure() << "count " << map.count() << " vs " << ref.size();
    }
    // Equal counts do not make the end checks needless: a broken successor link could still end
    // the iteration early or carry it past the last key.
    auto it = map.begin();
    for (const auto& [key, value] : ref) {
        if (it == map.end()) {
            return ::testing::AssertionFailure() << "iteration ended early";
        }
        if (!(Codec::back(it.key()) == key) || !(it.value() == value)) {
            return ::testing::AssertionFailure() << "iteration differs";
        }
        ++it;
    }
    if (!(it == map.end())) {
        return ::testing::AssertionFailure() << "iteration runs past the last key";
    }
    return ::testing::AssertionSuccess();
}

struct RandomCase {
    uint64_t seed;
    int steps;
    // Keys are made from numbers below this, so it also limits how many different keys a run can
    // hold.
    uint64_t keyRange;
} randomCases[] = {
    {1, 4000, 64},       // small key range: overwrites and erasures of present keys dominate
    {2, 6000, 1000},     // mid-sized trees with deep rebalancing
    {3, 6000, 1 << 20},  // sparse keys: mostly fresh inserts, erasures mostly miss
    {4, 3000, 8},        // tiny trees: the root, one and two nodes over and over
};

// Random inserts, overwrites, erasures by key and by node, lookups, floor and ceiling,
// checked step by step against std::map and the red-black rules. The first half of
// the steps mostly inserts, the second mostly erases, and the rest is erased at the end.
template <class Codec>
void runAgainstStdMap(const RandomCase& c) {
    SCOPED_TRACE(::testing::Message() << "seed " << c.seed << " range " << c.keyRange);
    Scoped<qoMap<typename Codec::Key, uint64_t>> map;
    std::map<typename Codec::Ref, uint64_t, typename Codec::RefLess> ref;
    std::mt19937_64 rng(c.seed);
    for (int step = 0; step < c.steps; ++step) {
        SCOPED_TRACE(::testing::Message() << "step " << step);
        typename Codec::Ref refKey = Codec::make(rng() % c.keyRange);
        auto held = Codec::hold(refKey);
        // For strings this binds to the record inside held through its conversion operator, so
        // held must live as long as key is used. For integers it names the value itself.
        const typename Codec::Key& key = held;
        uint64_t value = rng();
        unsigned insertPercent = step < c.steps / 2 ? 65 : 30;
        // One roll picks the action: below insertPercent it inserts, from there to 89 it erases,
        // and the last ten look up. That makes 65, 25 and 10 in the first half and 30, 60 and 10
        // in the second.
        unsigned roll = unsigned(rng() % 100);
        if (roll < insertPercent) {
            if (rng() % 4 == 0) {
                // With false an existing value is kept, which is also what emplace does on the
                // reference, so the two agree on a repeated key.
                auto* node = map.insertUnique(key, value, false);
                ASSERT_NE(node, nullptr);
                ref.emplace(refKey, value);
                EXPECT_EQ(node->value, ref.at(refKey));
            } else {
                auto it = map.insert(key, value);
                ASSERT_FALSE(it == map.end());
                EXPECT_EQ(Codec::back(it.key()), refKey);
                // On this path a repeated key takes the new value on both sides.
                ref[refKey] = value;
            }
        } else if (roll < 90) {
            auto found = ref.find(refKey);
            // About half the erasures of present keys go by node. An absent key has no node to
            // hand over, so it goes through eraseKey, which must then return false.
            if (rng() % 2 == 0 && found != ref.end()) {
                auto* node = map.findNode(key);
                ASSERT_NE(node, nullptr);
                map.eraseNode(node);
            } else {
                EXPECT_EQ(map.eraseKey(key), found != ref.end());
            }
            ref.erase(refKey);
        } else {
            auto found = ref.find(refKey);
            EXPECT_EQ(map.contains(key), found != ref.end());
            EXPECT_EQ(map.find(key) == map.end(), found == ref.end());
            // lower_bound gives the first key not below refKey, which is exactly the ceiling.
            auto atOrAbove = ref.lower_bound(refKey);
            auto ceiling = map.ceiling(key);
            ASSERT_EQ(ceiling == map.end(), atOrAbove == ref.end());
            if (atOrAbove != ref.end()) {
                EXPECT_EQ(Codec::back(ceiling.key()), atOrAbove->first);
            }
            // upper_bound gives the first key above refKey, so the entry before it is the floor:
            // with 10, 20 and 30, asking for 25 finds 30 and steps back to 20. If it is the first
            // entry, or the map is empty, there is no floor.
            auto above = ref.upper_bound(refKey);
            auto floor = map.floor(key);
            ASSERT_EQ(floor == map.end(), above == ref.begin());
            if (above != ref.begin()) {
                EXPECT_EQ(Codec::back(floor.key()), std::prev(above)->first);
            }
        }
        ASSERT_TRUE(isValidRedBlackTree(map));
        ASSERT_EQ(map.count(), ref.size());
        // The rules and the count are checked on each step, so the trace names the step that broke
        // them; the walk over all keys and values runs on every 64th.
        if (step % 64 == 0) {
            ASSERT_TRUE(sameContents<Codec>(map, ref));
        }
    }
    ASSERT_TRUE(sameContents<Codec>(map, ref));
    while (!ref.empty()) {
        // Victims come from random positions, so the tree shrinks through every size down to empty
        // in no regular order.
        auto victim = std::next(ref.begin(), rng() % ref.size());
        auto held = Codec::hold(victim->first);
        ASSERT_TRUE(map.eraseKey(held));
        ref.erase(victim);
        ASSERT_TRUE(isValidRedBlackTree(map));
    }
    EXPECT_EQ(map.root(), nullptr);
    EXPECT_EQ(map.count(), 0u);
}

// Both widths draw keys of either sign, so an order that compared them as unsigned would put the
// negative ones last and disagree with the reference.
TEST(MapRandom, SignedKeysMatchStdMap) {
    for (const RandomCase& c : randomCases) {
        runAgainstStdMap<IntegerCodec<int64_t>>(c);
        runAgainstStdMap<IntegerCodec<int32_t>>(c);
    }
}

// The codec also fills the high half of the unsigned range, which a signed comparison would
// wrongly sort before the low half.
TEST(MapRandom, UnsignedKeysMatchStdMap) {
    for (const RandomCase& c : randomCases) {
        runAgainstStdMap<IntegerCodec<uint64_t>>(c);
    }
}

TEST(MapRandom, StringKeysMatchStdMap) {
    for (const RandomCase& c : randomCases) {
        runAgainstStdMap<StringCodec>(c);
    }
}

// Ascending and descending runs are the inputs that unbalance a plain search tree.
TEST(MapRandom, SortedInsertsAndErasuresStayBalanced) {
    Scoped<qoMap<uint64_t, uint64_t>> map;
    for (uint64_t i = 0; i < 2048; ++i) {
        map.insert(i, i);
    }
    ASSERT_TRUE(isValidRedBlackTree(map));
    // Removes the even keys and leaves the 1024 odd ones.
    for (uint64_t i = 0; i < 2048; i += 2) {
        ASSERT_TRUE(map.eraseKey(i));
        ASSERT_TRUE(isValidRedBlackTree(map));
    }
    // Takes the odd keys from 2047 down to 1501, which is (2047 - 1501) / 2 + 1 = 274 of them, the
    // number subtracted below.
    for (uint64_t i = 2047; i > 1500; i -= 2) {
        ASSERT_TRUE(map.eraseKey(i));
        ASSERT_TRUE(isValidRedBlackTree(map));
    }
    EXPECT_EQ(map.count(), 1024u - 274u);
}

template <class Map>
auto keysOf(const Map& map) {
    // Strips the const and reference from what key() returns, so the vector holds the keys
    // themselves. The tests use this for integers and pointers and read string keys through text
    // instead.
    std::vector<std::remove_cvref_t<decltype(map.begin().key())>> keys;
    for (auto it = map.begin(); !(it == map.end()); ++it) {
        keys.push_back(it.key());
    }
    return keys;
}

TEST(MapKeyOrder, IntegerKeysFollowTheirSign) {
    Scoped<qoMap<int64_t, int>> signed64;
    Scoped<qoMap<int32_t, int>> signed32;
    Scoped<qoMap<uint64_t, int>> unsigned64;
    Scoped<qoMap<const void*, int>> pointers;
    for (int64_t k : {int64_t(1), int64_t(-1), INT64_MIN, INT64_MAX, int64_t(0)}) {
        signed64.insert(k, 0);
    }
    for (int32_t k : {1, -1, INT32_MIN, INT32_MAX, 0}) {
        signed32.insert(k, 0);
    }
    // 2^63 and the all-ones value would come first as signed numbers; here they must come last.
    for (uint64_t k : {uint64_t(1), ~uint64_t(0), uint64_t(1) << 63, uint64_t(0)}) {
        unsigned64.insert(k, 0);
    }
    std::vector<const void*> addresses = {reinterpret_cast<const void*>(uintptr_t(16)),
                                          reinterpret_cast<const void*>(uintptr_t(1) << 63),
                                          reinterpret_cast<const void*>(~uintptr_t(0) - 15)};
    // addresses is already in ascending order and doubles as the expected result, so the keys go
    // in out of order.
    for (int i : {2, 0, 1}) {
        pointers.insert(addresses[i], 0);
    }
    EXPECT_EQ(keysOf(signed64), (std::vector<int64_t>{INT64_MIN, -1, 0, 1, INT64_MAX}));
    EXPECT_EQ(keysOf(signed32), (std::vector<int32_t>{INT32_MIN, -1, 0, 1, INT32_MAX}));
    EXPECT_EQ(keysOf(unsigned64), (std::vector<uint64_t>{0, 1, uint64_t(1) << 63, ~uint64_t(0)}));
    EXPECT_EQ(keysOf(pointers), addresses);
}

TEST(MapKeyOrder, StringsOrderByLengthThenUnsignedBytes) {
    using namespace std::string_literals;
    struct Case {
        std::string smaller, larger;
    } cases[] = {
        {"a", "bb"},      {"bb", "ccc"},    {"zz", "aaa"},      {"abc", "abd"}, {"", "\x01"},
        {"\x7f", "\x80"}, {"\x80", "\xff"}, {"a\0b"s, "a\0c"s},  // bytes after a NUL still count
        {"ab"s, "a\0b"s},  // a NUL inside makes the string longer, not shorter
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.smaller) + " < " +
                     ::testing::PrintToString(c.larger));
        Scoped<qoSet<qoString>> set;
        // The larger string goes in first, so finding the smaller one at the front is due to the
        // order and not to the insertion.
        set.insert(ScopedString(c.larger));
        set.insert(ScopedString(c.smaller));
        // Two entries also show that neither string was taken as equal to the other.
        ASSERT_EQ(set.count(), 2u);
        EXPECT_EQ(text(set.begin().key()), c.smaller);
        EXPECT_TRUE(set.contains(ScopedString(c.smaller)));
        EXPECT_TRUE(set.contains(ScopedString(c.larger)));
    }
    Scoped<qoSet<qoString>> set;
    // The second "a" must find the first one and add nothing.
    for (const char* key : {"bb", "a", "ccc", "a"}) {
        set.insert(ScopedString(key));
    }
    std::vector<std::string> keys;
    for (auto it = set.begin(); !(it == set.end()); ++it) {
        keys.push_back(text(it.key()));
    }
    EXPECT_EQ(keys, (std::vector<std::string>{"a", "bb", "ccc"}));
}

TEST(MapInsert, ExistingKeyOverwritesValueAndKeepsNode) {
    Scoped<qoMap<int32_t, uint64_t>> map;
    // The node itself is under test: inserting 5 again has to come back to this very one.
    auto* node = map.insert(5, 1).node;
    map.insert(3, 0);
    map.insert(8, 0);
    auto again = map.insert(5, 2);
    EXPECT_EQ(again.node, node);
    EXPECT_EQ(map.count(), 3u);
    EXPECT_EQ(node->value, 2u);
    // The last argument decides what happens to the value of an existing key: false keeps the 2,
    // true replaces it with 4.
    EXPECT_EQ(map.insertUnique(5, 3, false), node);
    EXPECT_EQ(node->value, 2u);
    EXPECT_EQ(map.insertUnique(5, 4, true), node);
    EXPECT_EQ(node->value, 4u);
}

TEST(MapInsert, StringKeysAreCopiedIntoTheNode) {
    Scoped<qoMap<qoString, uint64_t>> map;
    ScopedString key("alpha");
    auto* node = map.insert(key, 1).node;
    ASSERT_NE(node, nullptr);
    // The node has its own bytes, so changing the caller's string below cannot alter a key in
    // place and break the order of the tree.
    EXPECT_NE(node->key.data, static_cast<const qoString&>(key).data);
    key.get().assignCString("omega");
    EXPECT_EQ(text(node->key), "alpha");
    EXPECT_TRUE(map.contains(ScopedString("alpha")));
    EXPECT_FALSE(map.contains(key));
    EXPECT_EQ(map.insert(ScopedString("alpha"), 2).node, node);
    EXPECT_EQ(text(node->key), "alpha");
    EXPECT_EQ(node->value, 2u);
}

TEST(MapErase, AbsentKeyChangesNothingAndLastKeyEmptiesTree) {
    Scoped<qoMap<int64_t, int>> map;
    EXPECT_FALSE(map.eraseKey(1));
    map.insert(1, 10);
    map.insert(2, 20);
    auto* root = map.root();
    // A miss must not restructure anything, so the root stays the same node.
    EXPECT_FALSE(map.eraseKey(3));
    EXPECT_EQ(map.count(), 2u);
    EXPECT_EQ(map.root(), root);
    EXPECT_TRUE(map.eraseKey(2));
    EXPECT_TRUE(map.eraseKey(1));
    EXPECT_EQ(map.root(), nullptr);
    EXPECT_EQ(map.count(), 0u);
    EXPECT_TRUE(map.begin() == map.end());
    map.insert(7, 70);  // an emptied map is usable again
    EXPECT_EQ(map.begin().value(), 70);
}

TEST(MapErase, NodeWithTwoChildrenLeavesOtherNodesInPlace) {
    Scoped<qoMap<int64_t, int>> map;
    // Remembers which node holds each key. An erase that copied the successor's key into the
    // victim's node and freed the successor's node instead would leave a key at a new address, and
    // the loop below would report it.
    std::map<int64_t, const void*> addresses;
    for (int64_t k = 1; k <= 31; ++k) {
        addresses[k] = map.insert(k, int(k)).node;
    }
    for (int64_t victim : {16, 8, 24, 12}) {
        SCOPED_TRACE(victim);
        auto* node = map.findNode(victim);
        ASSERT_NE(node, nullptr);
        // The case under test needs both children, so the shape is asserted before each erasure.
        ASSERT_TRUE(node->left != nullptr && node->right != nullptr);
        auto successor = map.find(victim);
        ++successor;
        map.eraseNode(node);
        addresses.erase(victim);
        ASSERT_TRUE(isValidRedBlackTree(map));
        EXPECT_EQ(successor.key(), victim + 1);  // an iterator to the successor survives
        EXPECT_EQ(successor.value(), int(victim + 1));
        for (const auto& [key, address] : addresses) {
            EXPECT_EQ(map.findNode(key), address) << key;
        }
        std::vector<int64_t> expected;
        for (const auto& entry : addresses) {
            expected.push_back(entry.first);
        }
        EXPECT_EQ(keysOf(map), expected);
    }
}

TEST(MapLookup, FloorAndCeilingFindNearestKeys) {
    Scoped<qoMap<int64_t, int>> map;
    for (int64_t k : {20, 10, 30}) {
        map.insert(k, 0);
    }
    // Stands for no answer; it is not among the keys, so it cannot be mistaken for one.
    const int64_t none = -1;
    struct Case {
        int64_t key, floor, ceiling;
    } cases[] = {
        {20, 20, 20}, {25, 20, 30}, {5, none, 10}, {35, 30, none},
        {10, 10, 10}, {30, 30, 30}, {11, 10, 20},  {INT64_MIN, none, 10},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.key);
        auto floor = map.floor(c.key);
        auto ceiling = map.ceiling(c.key);
        EXPECT_EQ(floor == map.end() ? none : floor.key(), c.floor);
        EXPECT_EQ(ceiling == map.end() ? none : ceiling.key(), c.ceiling);
    }
    Scoped<qoMap<int64_t, int>> empty;
    EXPECT_TRUE(empty.floor(0) == empty.end());
    EXPECT_TRUE(empty.ceiling(0) == empty.end());
}

TEST(MapIterator, EndsCompareEqualAndStayPut) {
    Scoped<qoMap<uint64_t, int>> map;
    EXPECT_TRUE(map.begin() == map.end());
    EXPECT_TRUE(map.begin().atEnd);
    map.insert(1, 10);
    map.insert(2, 20);
    qoMapIterator<uint64_t, int> nodeless;
    nodeless.atEnd = 0;  // a node-less iterator equals exactly the iterators at their end
    EXPECT_TRUE(nodeless == map.end());
    EXPECT_FALSE(nodeless == map.begin());
    EXPECT_FALSE(map.begin() == nodeless);

    auto it = map.begin();
    // it++ hands back the old position, so old stays on key 1 while it moves on to 2.
    auto old = it++;
    EXPECT_EQ(old.key(), 1u);
    EXPECT_EQ(it.key(), 2u);
    EXPECT_EQ((++it).atEnd, 1);
    EXPECT_TRUE(it == map.end());
    // A step taken at the end must leave the iterator there and not follow its null node.
    ++it;
    EXPECT_TRUE(it == map.end());
    EXPECT_EQ(it.node, nullptr);

    // An iterator that carries a node and the end flag is at its end too.
    qoMapIterator<uint64_t, int> flagged(map.root());
    flagged.atEnd = 1;
    EXPECT_TRUE(flagged == map.end());
    EXPECT_FALSE(flagged == map.begin());
}

// Hooks with no context of their own: counts and a budget in statics.
struct HookLog {
    static inline int allocations = 0;
    static inline int frees = 0;
    static inline int budget = 0;  // allocations left before the hook fails
    static inline std::vector<uint8_t> colours;
    static inline std::vector<uint64_t> sizes;

    // The budget counts down and only zero makes the hook fail, so 40 allows exactly 40 nodes and
    // -1 sets no limit within a test.
    static void reset(int allowed) {
        allocations = frees = 0;
        budget = allowed;
        colours.clear();
        sizes.clear();
    }
    // The unnamed second argument goes unused. The size and colour are logged, so a test can check
    // what the tree asked for.
    static void* allocate(uint64_t bytes, const void*, uint8_t colour) {
        if (budget == 0) {
            // Null is how the hook reports failure, and nothing is logged for it, so allocations
            // counts successes only.
            return nullptr;
        }
        --budget;
        ++allocations;
        colours.push_back(colour);
        sizes.push_back(bytes);
        return qoAlloc(bytes);
    }
    static void release(void* node) {
        ++frees;
        qoFree(node);
    }
};

TEST(MapHooks, NodesComeFromTheHooksAndGoBackToThem) {
    using Map = qoMap<qoString, uint64_t>;
    HookLog::reset(-1);
    {
        // The inner scope destroys the map before the totals are read, so the node still in it is
        // counted among the frees.
        Scoped<Map> map;
        ASSERT_TRUE(map.setNodeHooks(&HookLog::allocate, &HookLog::release));
        for (const char* key : {"m", "c", "x", "a", "e"}) {
            map.insert(ScopedString(key), 0);
        }
        // New hooks on a filled map could hand nodes from one allocator to the release of another,
        // hence the refusal.
        EXPECT_FALSE(map.setNodeHooks(&HookLog::allocate, &HookLog::release));  // not empty
        EXPECT_TRUE(map.eraseKey(ScopedString("c")));
        EXPECT_EQ(HookLog::frees, 1);
        map.clear();
        EXPECT_EQ(map.count(), 0u);
        EXPECT_EQ(map.root(), nullptr);
        map.insert(ScopedString("again"), 1);
    }
    // Five keys and "again" make six allocations. One erase, four nodes in the clear and one in
    // the final destroy make six frees.
    EXPECT_EQ(HookLog::allocations, 6);
    EXPECT_EQ(HookLog::frees, 6);
    EXPECT_EQ(HookLog::sizes, std::vector<uint64_t>(6, sizeof(Map::Node)));
    // The first node of a tree becomes its black root, every later one starts red.
    EXPECT_EQ(HookLog::colours, (std::vector<uint8_t>{1, 0, 0, 0, 0, 1}));
}

TEST(MapHooks, FailedAllocationLeavesTreeUnchanged) {
    // The budget runs out while keys from 0 to 99 are still being drawn, so from then on new keys
    // fail and known ones go on being overwritten.
    HookLog::reset(40);
    Scoped<qoMap<uint64_t, uint64_t>> map;
    ASSERT_TRUE(map.setNodeHooks(&HookLog::allocate, &HookLog::release));
    std::map<uint64_t, uint64_t> ref;
    std::mt19937_64 rng(7);
    int failures = 0;
    for (int i = 0; i < 200; ++i) {
        uint64_t key = rng() % 100;
        auto it = map.insert(key, i);
        if (it == map.end()) {
            ++failures;
            // A failed insert must concern a key the map did not hold, and must leave no trace of
            // it.
            EXPECT_FALSE(ref.count(key));
            EXPECT_FALSE(map.contains(key));
        } else {
            ref[key] = i;
        }
        ASSERT_TRUE(isValidRedBlackTree(map));
        ASSERT_TRUE(sameContents<IntegerCodec<uint64_t>>(map, ref));
    }
    EXPECT_GT(failures, 0);
    EXPECT_EQ(map.count(), 40u);
    // An existing key needs no node, so it is still overwritten.
    uint64_t present = ref.begin()->first;
    EXPECT_FALSE(map.insert(present, 999) == map.end());
    EXPECT_EQ(map.findNode(present)->value, 999u);
}

TEST(MapSet, KeysAloneWithoutDuplicates) {
    // Even an empty value type takes up a byte as an ordinary member, and alignment would round
    // that up, so the sizes match only if a set's node spends no room on a value.
    static_assert(sizeof(qoSet<uint64_t>::Node) == sizeof(qoMapLinks) + sizeof(uint64_t));
    Scoped<qoSet<uint64_t>> set;
    for (uint64_t k : {5, 3, 5, 9, 3}) {
        // A repeated key yields the position of the one already there, not the end, so the end can
        // only mean a failure.
        EXPECT_FALSE(set.insert(k) == set.end());
    }
    EXPECT_EQ(keysOf(set), (std::vector<uint64_t>{3, 5, 9}));
    EXPECT_TRUE(set.eraseKey(5));
    EXPECT_FALSE(set.contains(5));
    EXPECT_EQ(keysOf(set), (std::vector<uint64_t>{3, 9}));
}

// Walks a multimap from an iterator to its end.
template <class K>
std::vector<void*> valuesFrom(qoMultiMapIterator<K> it, const qoMultiMap<K>& multi) {
    std::vector<void*> values;
    // The guard stops the walk after 2^20 values, so an iterator that never reaches its end fails
    // the comparison instead of hanging the test.
    for (int guard = 0; !(it == multi.endIterator()) && guard < 1 << 20; ++guard) {
        values.push_back(it.postIncrement().value());
    }
    return values;
}

// The result is a number in the form of a pointer; it is stored and compared but must not be
// dereferenced.
void* tag(uintptr_t n) {
    return reinterpret_cast<void*>(n);
}

TEST(MultiMap, ValuesFollowKeyOrderThenInsertionOrder) {
    Scoped<qoMultiMap<uint64_t>> multi;
    void* a = tag(0xA);
    void* b = tag(0xB);
    void* c = tag(0xC);
    EXPECT_TRUE(multi.begin() == multi.endIterator());
    auto atA = multi.insert(2, a);
    multi.insert(1, b);
    auto atC = multi.insert(2, c);
    // total counts values and count counts distinct keys, so the second value under key 2 raises
    // only the first.
    EXPECT_EQ(multi.total(), 3u);
    EXPECT_EQ(multi.count(), 2u);
    EXPECT_EQ(valuesFrom(multi.begin(), multi), (std::vector<void*>{b, a, c}));
    // Iterators from insertion stay within their key.
    EXPECT_EQ(valuesFrom(atC, multi), (std::vector<void*>{c}));
    EXPECT_EQ(valuesFrom(atA, multi), (std::vector<void*>{a, c}));
    EXPECT_EQ(valuesFrom(multi.find(1), multi), (std::vector<void*>{b}));
    EXPECT_TRUE(multi.find(3) == multi.endIterator());

    auto it = atC;
    EXPECT_EQ(it.postIncrement().value(), c);
    EXPECT_TRUE(it == multi.endIterator());
    it.postIncrement();  // at the end nothing moves
    EXPECT_TRUE(it == multi.endIterator());
    EXPECT_FALSE(atA == atC);
    // find lands on the first value of the key, here a, which was inserted before c.
    EXPECT_TRUE(multi.find(2) == atA);

    EXPECT_FALSE(multi.eraseKey(3));
    EXPECT_EQ(multi.total(), 3u);
    // Erasing a key drops all its values at once: both a and c go, and the total falls from 3 to
    // 1.
    EXPECT_TRUE(multi.eraseKey(2));
    EXPECT_EQ(multi.total(), 1u);
    EXPECT_EQ(multi.count(), 1u);
    EXPECT_EQ(valuesFrom(multi.begin(), multi), (std::vector<void*>{b}));
}

TEST(MultiMap, FailedNodeAllocationChangesNothing) {
    // The budget covers one tree node. The second value under key 1 is still accepted after it is
    // spent, so the values' own storage does not come from these hooks.
    HookLog::reset(1);
    Scoped<qoMultiMap<uint64_t>> multi;
    ASSERT_TRUE(multi.setNodeHooks(&HookLog::allocate, &HookLog::release));
    EXPECT_FALSE(multi.insert(1, tag(1)) == multi.endIterator());
    EXPECT_TRUE(multi.insert(2, tag(2)) == multi.endIterator());
    // The refused insert must not have raised the total.
    EXPECT_EQ(multi.total(), 1u);
    EXPECT_FALSE(multi.contains(2));
    EXPECT_FALSE(multi.insert(1, tag(3)) == multi.endIterator());  // the key's node exists
    EXPECT_EQ(multi.total(), 2u);
    EXPECT_EQ(valuesFrom(multi.begin(), multi), (std::vector<void*>{tag(1), tag(3)}));
}

// Random inserts and key erasures against std::multimap: the running total, the
// whole iteration, each key's own iteration and the tree of keys after every step.
template <class Codec>
void runMultiMapAgainstStd(const RandomCase& c) {
    SCOPED_TRACE(::testing::Message() << "seed " << c.seed << " range " << c.keyRange);
    Scoped<qoMultiMap<typename Codec::Key>> multi;
    std::multimap<typename Codec::Ref, void*, typename Codec::RefLess> ref;
    std::mt19937_64 rng(c.seed);
    for (int step = 0; step < c.steps; ++step) {
        SCOPED_TRACE(::testing::Message() << "step " << step);
        typename Codec::Ref refKey = Codec::make(rng() % c.keyRange);
        auto held = Codec::hold(refKey);
        const typename Codec::Key& key = held;
        // Inserts stay the more frequent action in both halves, because an erasure drops a whole
        // key with all the values gathered under it.
        unsigned insertPercent = step < c.steps / 2 ? 80 : 55;
        if (rng() % 100 < insertPercent) {
            // step + 1 makes each value distinct and not null, so a wrong order among the values
            // of one key can be seen.
            void* value = tag(step + 1);
            auto it = multi.insert(key, value);
            ASSERT_FALSE(it == multi.endIterator());
            EXPECT_EQ(it.value(), value);
            // std::multimap places an equal key after those already there, which is the insertion
            // order that the iteration has to show.
            ref.emplace(refKey, value);
        } else {
            // The reference returns how many entries it removed, so anything but zero means the
            // key was there.
            EXPECT_EQ(multi.eraseKey(key), ref.erase(refKey) != 0);
        }
        ASSERT_TRUE(isValidRedBlackTree(multi.map()));
        ASSERT_EQ(multi.total(), ref.size());
        if (step % 50 == 0) {
            std::vector<void*> expected;
            for (const auto& entry : ref) {
                expected.push_back(entry.second);
            }
            ASSERT_EQ(valuesFrom(multi.begin(), multi), expected);
            // For an absent key this range is empty, and find must then return the end, from which
            // the walk collects nothing either.
            auto range = ref.equal_range(refKey);
            std::vector<void*> ofKey;
            for (auto at = range.first; at != range.second; ++at) {
                ofKey.push_back(at->second);
            }
            ASSERT_EQ(valuesFrom(multi.find(key), multi), ofKey);
        }
    }
}

TEST(MultiMap, RandomOperationsMatchStdMultimap) {
    for (const RandomCase& c : randomCases) {
        runMultiMapAgainstStd<IntegerCodec<uint64_t>>(c);
        runMultiMapAgainstStd<StringCodec>(c);
    }
}

}  // namespace
}  // namespace qostl
