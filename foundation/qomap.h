#pragma once
// Ordered maps: a red-black tree of nodes that each hold a key and a value, one
// template instance per key and value type, and the multimap built on it.
//
// Node layout, the same for every instance:
//   +0  u8  colour (0 red, 1 black)   +8  parent   +16 left   +24 right
//   +32 the key, then the value
// A set is a map whose value is qoMapNoValue, which takes no room in the node.
//
// Like the other foundation containers a map is a plain record: it frees nothing
// on its own and its holder destroys it explicitly with destroy(). Keys and values
// are copied deeply into the nodes. Nothing inside locks; holders lock around it.

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <new>
#include <type_traits>

#include "foundation/memory.h"
#include "foundation/qolist.h"
#include "foundation/qomaptree.h"
#include "foundation/qostring.h"
#include "foundation/qovector.h"

namespace qostl {

// The value of a set's nodes.
struct qoMapNoValue {};

// The less-than and equality that place and find keys. Integer keys compare with
// the sign of their type; pointer keys compare as unsigned addresses. Other key
// types (qoString) bring their own specialisation.
template <class K>
struct qoMapKeyOrder {
    static bool less(const K& a, const K& b) {
        if constexpr (std::is_pointer_v<K>) {
            return reinterpret_cast<uintptr_t>(a) < reinterpret_cast<uintptr_t>(b);
        } else {
            static_assert(std::is_integral_v<K> || std::is_enum_v<K>,
                          "qoMap key type needs a qoMapKeyOrder specialisation");
            return a < b;
        }
    }
    static bool equal(const K& a, const K& b) { return a == b; }
};

template <class K, class V>
struct qoMapNode : qoMapLinks {
    K key;
    [[no_unique_address]] V value;
};

// How keys and values are copied into, assigned in and destroyed out of raw node
// memory: the element rules of qoVector (byte copies, deep copies through
// initCopy and destroy, or C++ copies), plus assignment for overwrites. An empty
// type (a set's value) may share its address with the key, so nothing touches it.
template <class T>
struct qoMapSlot {
    // False when a deep copy got no block; the slot then holds nothing to destroy.
    static bool construct(T* at, const T& from) {
        if constexpr (std::is_empty_v<T>) {
            return true;
        } else {
            return qoVectorElement<T>::copy(at, from);
        }
    }
    static void destroy(T& slot) {
        if constexpr (!std::is_empty_v<T>) {
            qoVectorElement<T>::destroy(&slot);
        }
    }
    // False when the copy got no block; the slot then keeps its old content.
    static bool assign(T& to, const T& from) {
        if constexpr (std::is_empty_v<T>) {
            return true;
        } else if constexpr (requires {
                                 { to.assign(from) } -> std::same_as<bool>;
                             }) {
            return to.assign(from);
        } else if constexpr (requires { to.assign(from); }) {
            to.assign(from);
            return true;
        } else {
            to = from;
            return true;
        }
    }
};

// A list lives in its node and never moves: a copy is an empty list that receives
// every value of the other, and an assignment appends the new values before it
// drops the old ones, so a list that cannot grow keeps its old values.
template <>
struct qoMapSlot<qoList> {
    static bool construct(qoList* at, const qoList& from) {
        new (at) qoList();
        return at->appendAll(from);
    }
    static void destroy(qoList& slot) { slot.destroy(); }
    static bool assign(qoList& to, const qoList& from) {
        if (&to == &from) {
            return true;
        }
        uint64_t old = to.count;
        if (!to.appendAll(from)) {
            return false;
        }
        for (uint64_t i = 0; i < old; ++i) {
            to.erase(to.begin());
        }
        return true;
    }
};

// Strings order by length first, then by their bytes taken as unsigned values.
// compare gives both answers in one pass: negative, 0 or positive.
template <>
struct qoMapKeyOrder<qoString> {
    static bool less(const qoString& a, const qoString& b) { return a.lessThan(b); }
    static bool equal(const qoString& a, const qoString& b) { return a.equals(b); }
    static int compare(const qoString& a, const qoString& b) {
        if (a.length != b.length) {
            return a.length < b.length ? -1 : 1;
        }
        return a.length == 0 ? 0 : std::memcmp(a.data, b.data, a.length);
    }
};

template <class K, class V>
class qoMapIterator {
public:
    using Node = qoMapNode<K, V>;

    qoMapIterator() = default;
    // atEnd is set exactly when there is no node.
    explicit qoMapIterator(Node* node) : node(node), atEnd(node == nullptr) {}

    // A node-less iterator equals whatever is at its end; otherwise node and flag decide.
    bool equals(const qoMapIterator& other) const {
        if (node == nullptr) {
            return other.atEnd != 0;
        }
        if (other.node == nullptr) {
            return atEnd != 0;
        }
        return node == other.node && atEnd == other.atEnd;
    }

    // Moves to the in-order successor; at the end nothing moves.
    qoMapIterator& increment() {
        if (!atEnd) {
            node = static_cast<Node*>(qoMapTree::successor(node));
            atEnd = node == nullptr;
        }
        return *this;
    }

    qoMapIterator& operator++() { return increment(); }
    qoMapIterator operator++(int) {
        qoMapIterator old = *this;
        increment();
        return old;
    }
    bool operator==(const qoMapIterator& other) const { return equals(other); }

    const K& key() const { return node->key; }
    V& value() const { return node->value; }
    Node& operator*() const { return *node; }
    Node* operator->() const { return node; }

    Node* node = nullptr;
    uint8_t atEnd = 1;
};

template <class K, class V, class Order = qoMapKeyOrder<K>>
class qoMap {
public:
    using Node = qoMapNode<K, V>;
    using Iterator = qoMapIterator<K, V>;
    using KeyOrder = Order;
    // Called with the node's byte count, the key being inserted and the colour the
    // node will get; returns raw memory for the node or null.
    using AllocateHook = void* (*)(uint64_t byteCount, const void* key, uint8_t colour);
    using FreeHook = void (*)(void* node);

    static_assert(alignof(Node) <= 8, "qoAlloc gives 8-byte alignment");

    constexpr qoMap() = default;
    qoMap(const qoMap&) = delete;
    qoMap& operator=(const qoMap&) = delete;
    // Hands the nodes over (no node points back at its header) and leaves the
    // source empty.
    qoMap(qoMap&& other) noexcept
        : count_(other.count_),
          root_(other.root_),
          allocateNode_(other.allocateNode_),
          freeNode_(other.freeNode_) {
        other.count_ = 0;
        other.root_ = nullptr;
    }
    qoMap& operator=(qoMap&& other) noexcept {
        if (this != &other) {
            destroy();
            count_ = other.count_;
            root_ = other.root_;
            allocateNode_ = other.allocateNode_;
            freeNode_ = other.freeNode_;
            other.count_ = 0;
            other.root_ = nullptr;
        }
        return *this;
    }

    // Empty, with the qoAlloc and qoFree hooks. Treats the record as raw: nothing
    // is freed, so a map that holds nodes is destroyed first.
    void construct() {
        count_ = 0;
        root_ = nullptr;
        allocateNode_ = &allocateWithQoAlloc;
        freeNode_ = &freeWithQoFree;
    }

    uint64_t count() const { return count_; }
    bool empty() const { return count_ == 0; }
    Node* root() const { return static_cast<Node*>(root_); }

    // Replaces the node hooks; only while the map is empty, so every node is freed
    // by the hook that matches its allocation.
    bool setNodeHooks(AllocateHook allocateNode, FreeHook freeNode) {
        if (count_ != 0 || allocateNode == nullptr || freeNode == nullptr) {
            return false;
        }
        allocateNode_ = allocateNode;
        freeNode_ = freeNode;
        return true;
    }

    // Inserts the pair or, when the key exists, overwrites the stored key and value.
    // The end iterator when no node could be allocated.
    Iterator insert(const K& key, const V& value) {
        return Iterator(insertUnique(key, value, true));
    }

    // The set form: inserts the key, or reassigns the stored one.
    Iterator insert(const K& key) requires std::is_same_v<V, qoMapNoValue> {
        return Iterator(insertUnique(key, qoMapNoValue{}, true));
    }

    // Returns the key's node: the existing one (overwritten when the flag is set)
    // or a new one. Null when a node or a copy could not be allocated; the tree
    // and the stored pairs are then unchanged.
    Node* insertUnique(const K& key, const V& value, bool overwrite) {
        qoMapLinks* parent = nullptr;
        bool toLeft = false;
        for (Node* at = root(); at != nullptr;) {
            int order = compare(key, at->key);
            if (order == 0) {
                // A copy that gets no block leaves the stored pair as it was.
                if (overwrite && (!qoMapSlot<K>::assign(at->key, key) ||
                                  !qoMapSlot<V>::assign(at->value, value))) {
                    return nullptr;
                }
                return at;
            }
            parent = at;
            toLeft = order < 0;
            at = static_cast<Node*>(toLeft ? at->left : at->right);
        }
        uint8_t colour = parent == nullptr ? qoMapLinks::BLACK : qoMapLinks::RED;
        Node* node = static_cast<Node*>(allocateNode_(sizeof(Node), &key, colour));
        if (node == nullptr) {
            return nullptr;
        }
        node->colour = colour;
        node->parent = parent;
        node->left = nullptr;
        node->right = nullptr;
        if (!qoMapSlot<K>::construct(&node->key, key)) {
            freeNode_(node);
            return nullptr;
        }
        if (!qoMapSlot<V>::construct(&node->value, value)) {
            qoMapSlot<K>::destroy(node->key);
            freeNode_(node);
            return nullptr;
        }
        ++count_;
        if (parent == nullptr) {
            root_ = node;
            return node;
        }
        (toLeft ? parent->left : parent->right) = node;
        qoMapTree::rebalanceAfterInsert(node, &root_);
        return node;
    }

    Node* findNode(const K& key) const {
        for (Node* at = root(); at != nullptr;) {
            int order = compare(key, at->key);
            if (order == 0) {
                return at;
            }
            at = static_cast<Node*>(order < 0 ? at->left : at->right);
        }
        return nullptr;
    }
    Iterator find(const K& key) const { return Iterator(findNode(key)); }
    bool contains(const K& key) const { return findNode(key) != nullptr; }

    bool eraseKey(const K& key) {
        Node* node = findNode(key);
        if (node == nullptr) {
            return false;
        }
        eraseNode(node);
        return true;
    }

    // Removes a node of this tree; iterators to other nodes stay valid.
    void eraseNode(Node* node) {
        qoMapTree::unlink(node, &root_);
        --count_;
        destroyNode(node, this);
    }

    // The node with an equal key, else the one with the greatest smaller key.
    Iterator floor(const K& key) const {
        Node* candidate = nullptr;
        for (Node* at = root(); at != nullptr;) {
            int order = compare(key, at->key);
            if (order == 0) {
                return Iterator(at);
            }
            if (order > 0) {
                candidate = at;  // every later candidate lies closer to the key
                at = static_cast<Node*>(at->right);
            } else {
                at = static_cast<Node*>(at->left);
            }
        }
        return Iterator(candidate);
    }

    // The node with an equal key, else the one with the least greater key.
    Iterator ceiling(const K& key) const {
        Node* candidate = nullptr;
        for (Node* at = root(); at != nullptr;) {
            int order = compare(key, at->key);
            if (order == 0) {
                return Iterator(at);
            }
            if (order < 0) {
                candidate = at;  // every later candidate lies closer to the key
                at = static_cast<Node*>(at->left);
            } else {
                at = static_cast<Node*>(at->right);
            }
        }
        return Iterator(candidate);
    }

    Node* firstNode() const { return static_cast<Node*>(qoMapTree::leftmost(root_)); }
    Iterator begin() const { return Iterator(firstNode()); }
    Iterator end() const { return Iterator(); }

    // Frees every node; the map is empty afterwards and may be used again. The
    // hooks stay.
    void clear() {
        qoMapTree::freeAll(root_, &destroyNode, this);
        root_ = nullptr;
        count_ = 0;
    }
    void destroy() { clear(); }

private:
    // Equality first, then order, as one answer: negative when a goes before b.
    static int compare(const K& a, const K& b) {
        if constexpr (requires { Order::compare(a, b); }) {
            return Order::compare(a, b);
        } else {
            return Order::equal(a, b) ? 0 : (Order::less(a, b) ? -1 : 1);
        }
    }

    static void* allocateWithQoAlloc(uint64_t byteCount, const void*, uint8_t) {
        return qoAlloc(byteCount);
    }
    static void freeWithQoFree(void* node) { qoFree(node); }

    static void destroyNode(qoMapLinks* links, void* self) {
        Node* node = static_cast<Node*>(links);
        qoMapSlot<V>::destroy(node->value);
        qoMapSlot<K>::destroy(node->key);
        static_cast<qoMap*>(self)->freeNode_(node);
    }

    uint64_t count_ = 0;
    qoMapLinks* root_ = nullptr;
    AllocateHook allocateNode_ = &allocateWithQoAlloc;
    FreeHook freeNode_ = &freeWithQoFree;
};

// A map of keys alone.
template <class K, class Order = qoMapKeyOrder<K>>
using qoSet = qoMap<K, qoMapNoValue, Order>;

// A position in a multimap: a key's node and a place in its list of values.
// singleKey keeps the iteration within that key's values; exhausted marks that no
// key follows; atEnd that the current list is used up.
template <class K>
class qoMultiMapIterator {
public:
    using Node = qoMapNode<K, qoList>;

    Node* node = nullptr;
    qoListIterator position;
    uint8_t singleKey = 0;
    uint8_t exhausted = 1;
    uint8_t atEnd = 1;

    bool isAtEnd() const { return exhausted || (singleKey && atEnd); }

    // Steps to the next value: the next in this key's list, else (unless
    // singleKey) the first of the next key's. At the end nothing moves.
    // Returns the position before the step.
    qoMultiMapIterator postIncrement() {
        qoMultiMapIterator old = *this;
        if (node == nullptr || isAtEnd()) {
            return old;
        }
        qoListIterator listEnd = node->value.endIterator();
        if (!(position == listEnd)) {
            position.postIncrement();
        }
        if (position == listEnd) {
            Node* next = static_cast<Node*>(qoMapTree::successor(node));
            if (!singleKey && next != nullptr) {
                node = next;
                position = next->value.begin();
                atEnd = 0;
            } else {
                atEnd = 1;
                if (next == nullptr) {
                    exhausted = 1;
                }
            }
        }
        return old;
    }

    // Iterators at the end are all equal; otherwise node, place and flags decide.
    bool equals(const qoMultiMapIterator& other) const {
        if (isAtEnd() && other.isAtEnd()) {
            return true;
        }
        if (node == nullptr) {
            return other.isAtEnd();
        }
        if (other.node == nullptr) {
            return isAtEnd();
        }
        return node == other.node && position == other.position && exhausted == other.exhausted &&
               atEnd == other.atEnd;
    }
    bool operator==(const qoMultiMapIterator& other) const { return equals(other); }

    const K& key() const { return node->key; }
    void* value() const { return position.value(); }
};

// A map from keys to lists of pointer values, with the number of values in all
// lists. Values of one key keep their insertion order; keys iterate in ascending
// order. Every key's list holds at least one value. A plain record like the map.
template <class K, class Order = qoMapKeyOrder<K>>
class qoMultiMap {
public:
    using Map = qoMap<K, qoList, Order>;
    using Node = typename Map::Node;
    using Iterator = qoMultiMapIterator<K>;

    constexpr qoMultiMap() = default;
    qoMultiMap(const qoMultiMap&) = delete;
    qoMultiMap& operator=(const qoMultiMap&) = delete;

    // An empty multimap over raw memory.
    void init() {
        map_.construct();
        total_ = 0;
    }

    // Appends the value to the key's list, making the key's node when it is new.
    // Returns an iterator at the new value that stays within the key, or the end
    // iterator when no node could be had (the multimap is then unchanged).
    Iterator insert(const K& key, void* value) {
        Node* node = map_.findNode(key);
        bool made = false;
        if (node == nullptr) {
            qoList none;
            node = map_.insertUnique(key, none, false);
            if (node == nullptr) {
                return endIterator();
            }
            made = true;
        }
        qoListIterator at = node->value.pushBack(value);
        if (at == node->value.endIterator()) {
            // A key without values would be a list that iteration cannot stand on.
            if (made) {
                map_.eraseNode(node);
            }
            return endIterator();
        }
        ++total_;
        Iterator it;
        it.node = node;
        it.position = at;
        it.singleKey = 1;
        it.exhausted = 0;
        it.atEnd = 0;
        return it;
    }

    // Erases the key with all its values; whether the key was there.
    bool eraseKey(const K& key) {
        Node* node = map_.findNode(key);
        if (node == nullptr) {
            return false;
        }
        total_ -= node->value.count;
        map_.eraseNode(node);
        return true;
    }

    // An iterator over the key's values alone; the end iterator for an absent key.
    Iterator find(const K& key) const {
        Node* node = map_.findNode(key);
        if (node == nullptr) {
            return endIterator();
        }
        return at(node, true);
    }
    bool contains(const K& key) const { return map_.contains(key); }

    // The first value of the first key, flags clear; the end iterator when empty.
    Iterator begin() const {
        Node* first = map_.firstNode();
        return first == nullptr ? endIterator() : at(first, false);
    }
    Iterator endIterator() const { return Iterator(); }

    // Number of keys, and of values in all lists.
    uint64_t count() const { return map_.count(); }
    uint64_t total() const { return total_; }
    // The tree of keys and their lists, for reading.
    const Map& map() const { return map_; }

    bool setNodeHooks(typename Map::AllocateHook allocateNode, typename Map::FreeHook freeNode) {
        return map_.setNodeHooks(allocateNode, freeNode);
    }

    // Frees every list and node.
    void clear() {
        map_.clear();
        total_ = 0;
    }
    void destroy() { clear(); }

private:
    static Iterator at(Node* node, bool singleKey) {
        Iterator it;
        it.node = node;
        it.position = node->value.begin();
        it.singleKey = singleKey;
        it.exhausted = 0;
        it.atEnd = 0;
        return it;
    }

    Map map_;
    uint64_t total_ = 0;
};

}  // namespace qostl
