// /Map and /Map/Iterator natives (map.h).

#include "classlib/map.h"

#include <atomic>
#include <bit>
#include <cmath>
#include <cstddef>
#include <new>

#include "exec/exceptions.h"
#include "exec/scriptcalls.h"
#include "foundation/memory.h"
#include "vm/class.h"
#include "vm/context.h"

namespace classlib {

// Keeps each map as a red-black tree of reference-counted nodes, ordered by KeyOrder, and answers
// the script calls on maps and their iterators. Map natives other than size, construction and
// finalising follow one path: find the peer, settle the arguments, take the map's lock, search or
// change the tree, unlock, then hand over results and release what was removed. The map holds one
// reference to each node in its tree and an iterator holds one to the node it stands on, so a
// removed node can outlive its place in the tree. Removal marks the node dead under the lock,
// which is how an iterator left on it finds out. Comparing object keys runs script code with the
// lock held, and a failure there makes the native return with the exception pending.
static_assert(offsetof(MapNode, links) == 0, "a node is reached from its tree links");

namespace {

// The number of method-index cells mapConstruct pops; it must match what is pushed before the
// constructor call, or the caller's stack is left unbalanced.
constexpr int32_t HIDDEN_ARGUMENTS = 4;

using qostl::qoMapLinks;
using qostl::qoMapTree;

// The quiet lookup: null without an exception when there is no peer. Size, construction and
// finalising use it because a missing peer is an ordinary case for them.
MapData* mapOf(vm::Value* self) {
    return static_cast<MapData*>(peerOfClass(self, MAP_CLASS, CONTAINER_PEER_FIELD));
}

// On null the exception is already raised, so callers simply return.
MapData* mapOrRaise(vm::Context* ctx, vm::Value* self) {
    return static_cast<MapData*>(peerOfClassOrRaise(ctx, self, MAP_CLASS, CONTAINER_PEER_FIELD));
}

// For a node whose last reference is gone. The memory comes from qoAlloc and the two cells were
// built by placement new, so their destructors have to be run by hand before qoFree.
void freeNode(MapNode* node) {
    node->key.clear();
    node->value.clear();
    node->key.~Value();
    node->value.~Value();
    qostl::qoFree(node);
}

// A node that has left the tree (dead), once the lock is given back: its cells
// are emptied while the map that owns them still lives, then the map's
// reference goes.
void retireNode(MapNode* node) {
    // The cells are emptied even when an iterator still refers to the node. Iterator natives test
    // alive under the lock before reading a cell, so they raise instead of returning an emptied
    // key or value.
    node->key.clear();
    node->value.clear();
    // With one iterator on the node the count goes from 2 to 1 and the memory stays until that
    // iterator lets go; with none it goes from 1 to 0 and the node is freed here.
    if (dropNodeRef(node)) {
        freeNode(node);
    }
}

// Fits retireNode to the callback that freeAll expects; the context pointer is unused.
void retireLinks(qoMapLinks* links, void*) {
    retireNode(mapNodeOf(links));
}

// The flag is written atomically because iterator natives test it before they take the map's lock.
// The node pointer is a plain write, so callers hold the lock or own an iterator not yet
// published.
void setAtEnd(MapIterator* it) {
    it->node = nullptr;
    std::atomic_ref<uint8_t>(it->atEnd).store(1, std::memory_order_relaxed);
}

// Under the lock: every node marked dead and the tree taken out of the map,
// which is left empty; the returned root is retired after unlocking.
qoMapLinks* detachTree(MapData* map) {
    // The marking needs the links intact, so it comes before the root is taken out. It is done
    // under the lock so that an iterator native entering next already finds its node dead.
    for (qoMapLinks* n = qoMapTree::leftmost(map->root); n != nullptr;
         n = qoMapTree::successor(n)) {
        mapNodeOf(n)->alive = 0;
    }
    qoMapLinks* root = map->root;
    map->root = nullptr;
    setPeerCount(map, 0);
    return root;
}

// Under the lock: the node is marked dead and unlinked; the caller retires it.
void unlinkNode(MapData* map, MapNode* node) {
    // Takes the node out of the tree but keeps the map's reference, so the node stays valid until
    // the caller passes it to retireNode.
    node->alive = 0;
    qoMapTree::unlink(&node->links, &map->root);
    // An iterator may keep this node's memory long after its former neighbours are freed, so no
    // pointers to them are left behind.
    node->links.left = nullptr;
    node->links.right = nullptr;
    node->links.parent = nullptr;
    setPeerCount(map, map->count - 1);
}

// Relies on the numeric type codes forming one unbroken range from TYPE_BYTE to TYPE_DOUBLE.
bool isNumber(uint8_t type) {
    return type >= vm::TYPE_BYTE && type <= vm::TYPE_DOUBLE;
}

// Compares instead of subtracting, so extreme values cannot overflow. The result is exactly -1, 0
// or 1, which matters because the tree walks test for c == 1 and c == -1, not just for the sign.
template <typename T>
int threeWay(T a, T b) {
    return a < b ? -1 : (a > b ? 1 : 0);
}

// Shorter first; then the first differing bytes as signed 8-bit numbers.
int compareStringsByLength(const vm::Value& a, const vm::Value& b) {
    // Length decides before content: "b" sorts before "aa" because 1 - 2 is -1, although 'b' is
    // the greater letter.
    if (a.length != b.length) {
        return static_cast<int32_t>(a.length - b.length);
    }
    const auto* x = reinterpret_cast<const int8_t*>(a.textPayload());
    const auto* y = reinterpret_cast<const int8_t*>(b.textPayload());
    // Two strings of equal length that share one payload are equal without a scan.
    if (x == y) {
        return 0;
    }
    for (uint32_t i = 0; i < a.length; ++i) {
        // Signed bytes put non-ASCII text before ASCII: 0xC3 reads as -61, so against 'a' (97) the
        // result is -158. Changing the signedness would change the iteration order scripts see.
        if (x[i] != y[i]) {
            return x[i] - y[i];
        }
    }
    return 0;
}

enum class Relation { LESS, GREATER, EQUAL };

// The key order of one native call. Keys are unshared cells: the map's own and
// the native's local copy of its argument. Once a comparison method has left an
// exception pending, every further question answers false and the caller stops.
class KeyOrder {
public:
    // Both pointers are borrowed. An object of this class lives on the stack of one native, inside
    // the scope where the map is locked.
    KeyOrder(vm::Context* ctx, const MapData* map) : ctx_(ctx), map_(map) {}

    bool less(vm::Value& left, vm::Value& right) { return ask(left, right, Relation::LESS); }
    bool greater(vm::Value& left, vm::Value& right) { return ask(left, right, Relation::GREATER); }
    bool equal(vm::Value& left, vm::Value& right) { return ask(left, right, Relation::EQUAL); }
    bool aborted() const { return aborted_; }

    // What orderOf answers besides -1, 0 and 1: neither less, greater nor equal
    // (two NaNs, null keys), or a question for the key class's methods.
    static constexpr int UNORDERED = 2;
    // Must be tested before the result is used as an order, since its value would otherwise pass
    // for "greater".
    static constexpr int ASK_METHOD = 3;

    // The order of two keys that need no script call, in one comparison.
    static int orderOf(vm::Value& left, vm::Value& right) {
        uint8_t lt = left.typeCode();
        uint8_t rt = right.typeCode();
        // Keys of different types, unless both are numbers, are ordered by type code alone, so a
        // map with mixed keys keeps such types in separate runs and never calls a script method to
        // compare them.
        if (lt != rt && !(isNumber(lt) && isNumber(rt))) {
            return threeWay(lt, rt);
        }
        uint64_t a = left.payload;
        uint64_t b = right.payload;
        switch (lt) {
            case vm::TYPE_BYTE:
                // Byte keys compare unsigned, so 200 comes after 100. String bytes, by contrast,
                // compare signed.
                return threeWay(static_cast<uint8_t>(a), static_cast<uint8_t>(b));
            case vm::TYPE_CHAR:
                return threeWay(static_cast<uint16_t>(a), static_cast<uint16_t>(b));
            case vm::TYPE_SHORT:
                return threeWay(static_cast<int16_t>(a), static_cast<int16_t>(b));
            case vm::TYPE_INT:
                return threeWay(static_cast<int32_t>(a), static_cast<int32_t>(b));
            case vm::TYPE_LONG:
                return threeWay(static_cast<int64_t>(a), static_cast<int64_t>(b));
            case vm::TYPE_DOUBLE:
                return orderDoubles(std::bit_cast<double>(a), std::bit_cast<double>(b));
            case vm::TYPE_BOOL:
                // Only the low byte of the payload carries the boolean; false sorts before true.
                return threeWay((a & 0xff) != 0, (b & 0xff) != 0);
            case vm::TYPE_MARKER:
                return threeWay(static_cast<int32_t>(a), static_cast<int32_t>(b));
            case vm::TYPE_STRING: {
                int c = compareStringsByLength(left, right);
                // Reduces the difference to -1, 0 or 1. A raw -158 would fail the c == -1 test in
                // mapPut and send the key to the wrong side.
                return c < 0 ? -1 : (c > 0 ? 1 : 0);
            }
            case vm::TYPE_OBJECT:
                // Two objects have no built-in order; the caller asks the key class's methods
                // through a KeyOrder instance.
                return ASK_METHOD;
            default:
                return UNORDERED;
        }
    }

private:
    // Expects a real order. ask filters out UNORDERED first, because 2 would count as greater
    // here.
    static bool answer(int order, Relation relation) {
        switch (relation) {
            case Relation::LESS:
                return order < 0;
            case Relation::GREATER:
                return order > 0;
            default:
                return order == 0;
        }
    }

    bool ask(vm::Value& left, vm::Value& right, Relation relation) {
        // Once aborted, no more script code runs. A false answer therefore proves nothing until
        // the caller has looked at aborted().
        if (aborted_) {
            return false;
        }
        int order = orderOf(left, right);
        if (order == ASK_METHOD) {
            return callComparison(left, right, relation);
        }
        return order != UNORDERED && answer(order, relation);
    }

    // NaN orders after every other double; two NaNs are neither less, greater
    // nor equal, so each NaN stays an entry of its own that no lookup finds.
    static int orderDoubles(double a, double b) {
        // With NaN last, every number, infinity included, sorts before it. Zero and negative zero
        // compare equal and so share one entry.
        bool an = std::isnan(a);
        bool bn = std::isnan(b);
        if (an && bn) {
            return UNORDERED;
        }
        if (an || bn) {
            return an ? 1 : -1;
        }
        return threeWay(a, b);
    }

    // Calls the left key's method with the right key as its one argument. This happens while the
    // calling native holds the map's lock.
    bool callComparison(vm::Value& left, vm::Value& right, Relation relation) {
        int32_t index = relation == Relation::LESS      ? map_->lessIndex
                        : relation == Relation::GREATER ? map_->greaterIndex
                                                        : map_->equalIndex;
        // A script method must not be started on top of a pending exception, so the question is
        // dropped and the whole operation counts as aborted.
        if (ctx_ == nullptr || ctx_->exceptionPending != 0) {
            aborted_ = true;
            return false;
        }
        if (!ctx_->pushLocal(right)) {
            exec::throwOutOfMemory(ctx_);
            aborted_ = true;
            return false;
        }
        vm::Value result;
        int32_t status = exec::callScriptMethodByIndex(ctx_, left, index, 1, &result);
        // Any result other than a boolean counts as false. The answer is read before clear()
        // empties the cell.
        bool yes = result.typeCode() == vm::TYPE_BOOL && (result.payload & 0xff) != 0;
        result.clear();
        // Both are checked: a call that did not return normally and one that left an exception
        // pending each make the answer worthless.
        if (status != exec::CALL_RETURNED || ctx_->exceptionPending != 0) {
            aborted_ = true;
            return false;
        }
        return yes;
    }

    vm::Context* ctx_;
    // Supplies the method indices for less, greater and equal that mapConstruct stored.
    const MapData* map_;
    // Never reset, so one failed comparison ends the whole search.
    bool aborted_ = false;
};

// The node whose key equals the key; null when absent (or aborted).
MapNode* findNode(KeyOrder& order, MapData* map, vm::Value& key) {
    // Callers hold the lock. Null means either "absent" or "aborted", so a caller that reports
    // absence has to check order.aborted() first.
    qoMapLinks* n = map->root;
    while (n != nullptr) {
        MapNode* node = mapNodeOf(n);
        // The node's key is on the left, so 1 means the node is greater and the search goes left:
        // node 5 against key 3 gives 1. mapPut compares the other way round and tests for -1.
        int c = KeyOrder::orderOf(node->key, key);
        if (c == KeyOrder::ASK_METHOD) {
            // An object key costs up to two script calls per level. A failure in equal needs no
            // check of its own: greater then answers false at once and the check below it catches
            // both.
            if (order.equal(node->key, key)) {
                return node;
            }
            c = order.greater(node->key, key) ? 1 : -1;
            if (order.aborted()) {
                return nullptr;
            }
        } else if (c == 0) {
            return node;
        }
        // An unordered pair goes right, the same side mapPut chooses for it.
        n = c == 1 ? n->left : n->right;
    }
    return nullptr;
}

// The nearest entry at or above (ascending) or at or below the key, strictly
// beyond it with strict; null when there is none.
MapNode* findNearest(KeyOrder& order, MapData* map, vm::Value& key, bool strict, bool ascending) {
    // The nearest qualifying node so far. With keys 10, 20, 30, root 20 and an ascending search
    // from 15, node 20 becomes best, the walk goes left to 10, which does not qualify, then right
    // to nothing, and 20 is the answer.
    MapNode* best = nullptr;
    qoMapLinks* n = map->root;
    while (n != nullptr) {
        MapNode* node = mapNodeOf(n);
        if (order.equal(node->key, key)) {
            if (!strict) {
                return node;
            }
            // A strict search steps past the equal entry towards the side that holds the
            // candidates. Strictly above 20 in the example, the walk goes right and finds 30.
            n = ascending ? n->right : n->left;
            continue;
        }
        // A false from equal may be a failed call, so this comes before any decision based on it.
        if (order.aborted()) {
            return nullptr;
        }
        bool beyond = ascending ? order.greater(node->key, key) : order.less(node->key, key);
        if (order.aborted()) {
            return nullptr;
        }
        if (beyond) {
            // Replaces best only by a node nearer to the key. For object keys this is one more
            // script call, with its own abort check.
            bool better = best == nullptr || (ascending ? order.greater(best->key, node->key)
                                                        : order.less(best->key, node->key));
            if (order.aborted()) {
                return nullptr;
            }
            if (better) {
                best = node;
            }
            // This node qualifies; anything nearer lies on the side towards the key, so the walk
            // turns back that way.
            n = ascending ? n->left : n->right;
        } else {
            n = ascending ? n->right : n->left;
        }
    }
    return order.aborted() ? nullptr : best;
}

// A key argument as a cell no other thread writes: an unshared argument cell in
// place (it belongs to this thread's frame), a shared one through a local copy.
class KeyArg {
public:
    KeyArg(vm::Value* args, int32_t argc, int32_t i) {
        // A missing argument leaves cell_ on the untouched local_, so callers treat it like a null
        // key.
        if (argc <= i) {
            return;
        }
        // Another thread could write a shared cell while the tree is being searched, and the key
        // would change between two comparisons. The copy fixes its value for the whole native.
        if (args[i].isShared()) {
            local_.assign(args[i]);
        } else {
            cell_ = &args[i];
        }
    }
    ~KeyArg() { local_.clear(); }
    // A copied KeyArg could hold a cell_ that points into the source's local_, so copying is ruled
    // out.
    KeyArg(const KeyArg&) = delete;
    KeyArg& operator=(const KeyArg&) = delete;

    bool isNull() const { return cell_->isNull(); }
    vm::Value& cell() { return *cell_; }

private:
    vm::Value local_;
    vm::Value* cell_ = &local_;
};

// The iterator argument of /Map/remove: its peer, or null with
// /NullPointerException (null, a finalised iterator) or /InvalidIteratorException
// (another class, another map's iterator) raised.
MapIterator* iteratorArg(vm::Context* ctx, vm::Value* self, vm::Value* arg) {
    return static_cast<MapIterator*>(iteratorPeerArg(ctx, self, arg, MAP_ITERATOR_CLASS));
}

// A new /Map/Iterator object with its peer (standing nowhere yet), made before
// the map is locked; false with the exception raised when it could not be made.
bool makeIterator(vm::Context* ctx, vm::Value& made, MapIterator*& it) {
    // Runs before the lock is taken, so neither allocation happens with the map locked. On success
    // the caller owns both the object and the raw peer, and must publish them together or free the
    // peer and clear the object.
    vm::Class* cls = builtinClass(MAP_ITERATOR_CLASS);
    if (cls == nullptr) {
        exec::throwNullPointer(ctx);
        return false;
    }
    if (!cls->newInstance(ctx, &made)) {
        return false;
    }
    it = static_cast<MapIterator*>(qostl::qoAlloc(sizeof(MapIterator)));
    if (it == nullptr) {
        made.clear();
        exec::throwOutOfMemory(ctx);
        return false;
    }
    // Neither on a node nor at the end. standOn has to settle this before the iterator is
    // published.
    it->node = nullptr;
    it->atEnd = 0;
    return true;
}

// Gives the made iterator its map and peer, and makes it the result.
void publishIterator(vm::Value* self, vm::Value& made, MapIterator* it, vm::Value* result) {
    // Called once the iterator has been stood somewhere, so scripts never see an unsettled peer.
    // The owner field is what openMap later follows to reach the map and its lock.
    made.setField(0, ITERATOR_OWNER_FIELD, self);
    setPeerIn(&made, ITERATOR_PEER_FIELD, it);
    result->assign(made);
    made.clear();
}

// Under the lock: the iterator stands on the node (one more reference), or at
// the end for none.
void standOn(MapIterator* it, MapNode* node) {
    // Does not drop a reference the iterator already has; the caller does that first. The new
    // reference must be taken under the same lock as the search, or the node could be removed and
    // freed in between.
    if (node == nullptr) {
        setAtEnd(it);
        return;
    }
    it->node = node;
    addNodeRef(node);
}

// What an iterator native works on once it is not at the end.
struct IteratorTarget {
    MapIterator* it = nullptr;
    MapData* map = nullptr;

    // The iterator's peer; null with /NullPointerException raised.
    bool openIterator(vm::Context* ctx, vm::Value* self) {
        // The first step of each iterator native. The at-end test comes next and openMap after it,
        // so an iterator at the end is answered without its map.
        it = static_cast<MapIterator*>(peerOfClass(self, MAP_ITERATOR_CLASS, ITERATOR_PEER_FIELD));
        if (it == nullptr) {
            exec::throwNullPointer(ctx);
        }
        return it != nullptr;
    }
    // The owning map's peer; null with /NullPointerException raised.
    bool openMap(vm::Context* ctx, vm::Value* self) {
        map = static_cast<MapData*>(
            peerOfClass(self->fieldCell(0, ITERATOR_OWNER_FIELD), MAP_CLASS, CONTAINER_PEER_FIELD));
        if (map == nullptr) {
            exec::throwNullPointer(ctx);
        }
        return map != nullptr;
    }
};

// Under the lock: false, with /InvalidIteratorException raised, on a dead node.
bool standsOnLiveNode(vm::Context* ctx, const MapIterator* it) {
    // Needs a node to look at; an iterator at the end has none.
    if (it->node->alive == 0) {
        exec::throwInvalidIterator(ctx);
        return false;
    }
    return true;
}

}  // namespace

// Takes no lock and raises nothing: a map without a peer simply reports 0.
void mapSize(vm::Context*, vm::Value* self, vm::Value*, int32_t, vm::Value* result) {
    MapData* map = mapOf(self);
    result->setInt(map == nullptr ? 0 : static_cast<int32_t>(peerCount(map)));
}

void mapConstruct(vm::Context* ctx, vm::Value* self, vm::Value*, int32_t, vm::Value* result) {
    // The image pushes the key class's method indices below the frame: the
    // topmost is the unused fourth, then equality, less and greater. Taking them
    // moves the frame's base back over them, so the caller's stack is as it was
    // before it pushed them.
    int32_t indices[HIDDEN_ARGUMENTS] = {0, 0, 0, 0};
    // The topmost cell comes off first, which fixes the meaning of the slots: 0 is the fourth
    // index, 1 equality, 2 less, 3 greater. A cell that cannot be popped leaves its index at 0.
    for (int32_t& index : indices) {
        vm::Value cell;
        if (ctx != nullptr && ctx->popArgument(cell)) {
            index = static_cast<int32_t>(static_cast<uint32_t>(cell.payload));
        }
        cell.clear();
    }
    // A constructor call on a map that already has a peer keeps its entries and its first set of
    // indices; the hidden cells have been popped all the same.
    if (mapOf(self) == nullptr) {
        auto* map = static_cast<MapData*>(qostl::qoAlloc(sizeof(MapData)));
        if (map == nullptr) {
            exec::throwOutOfMemory(ctx);
            return;
        }
        map->count = 0;
        map->lock.init();
        map->fourthIndex = indices[0];
        map->equalIndex = indices[1];
        map->lessIndex = indices[2];
        map->greaterIndex = indices[3];
        map->root = nullptr;
        // The peer is attached last, when all its fields are filled in.
        setPeerIn(self, CONTAINER_PEER_FIELD, map);
    }
    result->assign(*self);
}

void mapPut(vm::Context* ctx, vm::Value* self, vm::Value* args, int32_t argc, vm::Value* result) {
    MapData* map = mapOrRaise(ctx, self);
    if (map == nullptr) {
        return;
    }
    KeyArg key(args, argc, 0);
    // Storing under a null key raises, while a lookup or removal with one treats the key as
    // absent.
    if (key.isNull()) {
        exec::throwNullPointer(ctx);
        return;
    }
    vm::Value none;
    vm::Value& value = argc > 1 ? args[1] : none;
    vm::gcObject* owner = self->objectPayload();
    // Declared before the guard: a replaced key and value go after the unlock.
    TakenValue oldKey;
    TakenValue oldValue;
    uint64_t count = 0;
    {
        ContainerGuard guard(ctx, map->lock);
        if (!guard.engaged()) {
            return;
        }
        KeyOrder order(ctx, map);
        qoMapLinks* parent = nullptr;
        // Points at the pointer the walk followed: the root or a child slot. When the walk ends on
        // an empty slot, the new node is hung there with no separate cases for root, left and
        // right.
        qoMapLinks** link = &map->root;
        while (*link != nullptr) {
            MapNode* node = mapNodeOf(*link);
            int c = KeyOrder::orderOf(key.cell(), node->key);
            if (c == KeyOrder::ASK_METHOD) {
                // Equality is asked first, then less; if both are false the key counts as greater.
                c = order.equal(key.cell(), node->key)  ? 0
                    : order.less(key.cell(), node->key) ? -1
                                                        : 1;
                // Nothing has been changed yet, so a failed comparison leaves the map as it was.
                if (order.aborted()) {
                    return;
                }
            }
            if (c == 0) {
                // The key is replaced together with the value. The node keeps its place and its
                // references, so iterators standing on it stay valid and the count does not
                // change.
                oldKey.take(node->key);
                oldValue.take(node->value);
                node->key.assign(key.cell());
                node->value.assign(value);
                break;
            }
            parent = *link;
            link = c == -1 ? &parent->left : &parent->right;
        }
        // Tells the two ways out of the loop apart: after a replacement the slot still holds the
        // node, and an empty slot means the key is new.
        if (*link == nullptr) {
            auto* node = static_cast<MapNode*>(qostl::qoAlloc(sizeof(MapNode)));
            if (node == nullptr) {
                guard.unlock();
                exec::throwOutOfMemory(ctx);
                return;
            }
            // A red node leaves the number of black nodes on each path unchanged; the rebalancing
            // then only has to resolve a red parent.
            node->links.colour = qoMapLinks::RED;
            node->links.parent = parent;
            node->links.left = nullptr;
            node->links.right = nullptr;
            // The map's own reference, dropped later by retireNode.
            node->refs = 1;
            node->alive = 1;
            ::new (static_cast<void*>(&node->key)) vm::Value();
            ::new (static_cast<void*>(&node->value)) vm::Value();
            // The cells are raw memory until the placement new above; assigning before it would
            // treat garbage as an old value.
            node->key.assignWithOwner(owner, key.cell());
            node->value.assignWithOwner(owner, value);
            *link = &node->links;
            qoMapTree::rebalanceAfterInsert(&node->links, &map->root);
            setPeerCount(map, map->count + 1);
        }
        // Read while still locked, so the result is the size right after this put: with three
        // entries, a new key gives 4 and a replaced one 3.
        count = map->count;
    }
    result->setInt(static_cast<int32_t>(count));
}

void mapGet(vm::Context* ctx, vm::Value* self, vm::Value* args, int32_t argc, vm::Value* result) {
    MapData* map = mapOrRaise(ctx, self);
    if (map == nullptr) {
        return;
    }
    KeyArg key(args, argc, 0);
    vm::Value found;
    // Kept apart from found because a stored value may itself be null.
    bool present = false;
    if (!key.isNull()) {
        ContainerGuard guard(ctx, map->lock);
        if (!guard.engaged()) {
            return;
        }
        KeyOrder order(ctx, map);
        MapNode* node = findNode(order, map, key.cell());
        // Returns with the comparison's own exception pending, instead of raising "not found key"
        // over it.
        if (order.aborted()) {
            return;
        }
        if (node != nullptr) {
            found.assign(node->value);
            present = true;
        }
    }
    // Reached for a null or missing key as well as for an absent one.
    if (!present) {
        exec::throwIllegalArgument(ctx, "not found key");
        return;
    }
    result->assign(found);
    found.clear();
}

// Gives the value of the nearest entry, not its key. No match and a null key both give null, which
// a script cannot tell from an entry whose value is null.
static void findNearestNative(vm::Context* ctx, vm::Value* self, vm::Value* args, int32_t argc,
                              vm::Value* result, bool ascending) {
    MapData* map = mapOrRaise(ctx, self);
    if (map == nullptr) {
        return;
    }
    KeyArg key(args, argc, 0);
    // Without a second argument the search is not strict and an equal key matches.
    bool strict = argc > 1 && (args[1].payload & 0xff) != 0;
    vm::Value found;
    if (!key.isNull()) {
        ContainerGuard guard(ctx, map->lock);
        if (!guard.engaged()) {
            return;
        }
        KeyOrder order(ctx, map);
        MapNode* node = findNearest(order, map, key.cell(), strict, ascending);
        if (order.aborted()) {
            return;
        }
        if (node != nullptr) {
            found.assign(node->value);
        }
    }
    result->assign(found);
    found.clear();
}

void mapFindAsc(vm::Context* ctx, vm::Value* self, vm::Value* args, int32_t argc,
                vm::Value* result) {
    findNearestNative(ctx, self, args, argc, result, true);
}

void mapFindDesc(vm::Context* ctx, vm::Value* self, vm::Value* args, int32_t argc,
                 vm::Value* result) {
    findNearestNative(ctx, self, args, argc, result, false);
}

void mapContainsKey(vm::Context* ctx, vm::Value* self, vm::Value* args, int32_t argc,
                    vm::Value* result) {
    MapData* map = mapOrRaise(ctx, self);
    if (map == nullptr) {
        return;
    }
    KeyArg key(args, argc, 0);
    bool present = false;
    if (!key.isNull()) {
        ContainerGuard guard(ctx, map->lock);
        if (!guard.engaged()) {
            return;
        }
        KeyOrder order(ctx, map);
        present = findNode(order, map, key.cell()) != nullptr;
        // On an aborted search false would be a guess, so the result is left unset and the
        // exception speaks.
        if (order.aborted()) {
            return;
        }
    }
    result->setBool(present);
}

// A null or absent key is no error: the map is left unchanged and nothing is raised.
void mapRemoveKey(vm::Context* ctx, vm::Value* self, vm::Value* args, int32_t argc, vm::Value*) {
    MapData* map = mapOrRaise(ctx, self);
    if (map == nullptr) {
        return;
    }
    KeyArg key(args, argc, 0);
    if (key.isNull()) {
        return;
    }
    MapNode* node = nullptr;
    {
        ContainerGuard guard(ctx, map->lock);
        if (!guard.engaged()) {
            return;
        }
        KeyOrder order(ctx, map);
        node = findNode(order, map, key.cell());
        // findNode gives null on an aborted search too, so a failed comparison removes nothing.
        if (node != nullptr) {
            unlinkNode(map, node);
        }
    }
    if (node != nullptr) {
        retireNode(node);
    }
}

void mapRemoveIterator(vm::Context* ctx, vm::Value* self, vm::Value* args, int32_t argc,
                       vm::Value*) {
    MapData* map = mapOrRaise(ctx, self);
    if (map == nullptr) {
        return;
    }
    MapIterator* it = iteratorArg(ctx, self, argc > 0 ? &args[0] : nullptr);
    if (it == nullptr) {
        return;
    }
    MapNode* node = nullptr;
    {
        ContainerGuard guard(ctx, map->lock);
        if (!guard.engaged()) {
            return;
        }
        // The end is tested first because such an iterator has no node to read. A dead node means
        // the entry was already removed, so unlinking it a second time would damage the tree.
        if (it->atEnd != 0 || it->node->alive == 0) {
            guard.unlock();
            exec::throwInvalidIterator(ctx);
            return;
        }
        node = it->node;
        unlinkNode(map, node);
    }
    // The iterator keeps its own reference, so the node goes from 2 to 1 and survives as a dead
    // node. Using that iterator again raises /InvalidIteratorException.
    retireNode(node);
}

void mapClear(vm::Context* ctx, vm::Value* self, vm::Value*, int32_t, vm::Value*) {
    MapData* map = mapOrRaise(ctx, self);
    if (map == nullptr) {
        return;
    }
    qoMapLinks* root = nullptr;
    {
        ContainerGuard guard(ctx, map->lock);
        if (!guard.engaged()) {
            return;
        }
        // Only the marking and detaching happen under the lock. The nodes are released afterwards,
        // while other threads can already fill the emptied map.
        root = detachTree(map);
    }
    qoMapTree::freeAll(root, retireLinks, nullptr);
}

void mapIterator(vm::Context* ctx, vm::Value* self, vm::Value*, int32_t, vm::Value* result) {
    MapData* map = mapOrRaise(ctx, self);
    if (map == nullptr) {
        return;
    }
    vm::Value made;
    MapIterator* it = nullptr;
    if (!makeIterator(ctx, made, it)) {
        return;
    }
    {
        ContainerGuard guard(ctx, map->lock);
        // The peer is not attached to the object yet, so it has to be freed separately.
        if (!guard.engaged()) {
            qostl::qoFree(it);
            made.clear();
            return;
        }
        // An empty map has no leftmost node, and its iterator starts at the end.
        qoMapLinks* first = qoMapTree::leftmost(map->root);
        standOn(it, first == nullptr ? nullptr : mapNodeOf(first));
    }
    publishIterator(self, made, it, result);
}

void mapFind(vm::Context* ctx, vm::Value* self, vm::Value* args, int32_t argc, vm::Value* result) {
    MapData* map = mapOrRaise(ctx, self);
    if (map == nullptr) {
        return;
    }
    KeyArg key(args, argc, 0);
    // A null key gives a null result, the same answer as an absent key.
    if (key.isNull()) {
        result->clear();
        return;
    }
    vm::Value made;
    MapIterator* it = nullptr;
    if (!makeIterator(ctx, made, it)) {
        return;
    }
    MapNode* node = nullptr;
    bool aborted = false;
    {
        ContainerGuard guard(ctx, map->lock);
        if (guard.engaged()) {
            KeyOrder order(ctx, map);
            node = findNode(order, map, key.cell());
            aborted = order.aborted();
            if (node != nullptr) {
                // Done inside the guard, so the node cannot be retired between finding it and
                // counting the reference.
                standOn(it, node);
            }
        } else {
            aborted = true;
        }
    }
    // Covers an absent key, a failed comparison and a lock that was not obtained. Only the first
    // sets a null result; the others leave it untouched.
    if (node == nullptr) {
        qostl::qoFree(it);
        made.clear();
        if (!aborted) {
            result->clear();
        }
        return;
    }
    publishIterator(self, made, it, result);
}

void mapFinalize(vm::Context*, vm::Value* self, vm::Value*, int32_t, vm::Value*) {
    MapData* map = mapOf(self);
    if (map == nullptr) {
        return;
    }
    // The peer is detached first, so a later native on this object finds none. Nodes that
    // iterators still hold are marked dead by detachTree and outlive the map's memory.
    setPeerIn(self, CONTAINER_PEER_FIELD, nullptr);
    qoMapLinks* root = detachTree(map);
    qoMapTree::freeAll(root, retireLinks, nullptr);
    qostl::qoFree(map);
}

// Asks whether there is a current entry, not one after it: an iterator on the last entry still
// answers true. A script loop therefore reads the entry first and then calls next.
void mapIteratorHasNext(vm::Context* ctx, vm::Value* self, vm::Value*, int32_t, vm::Value* result) {
    IteratorTarget target;
    if (!target.openIterator(ctx, self)) {
        return;
    }
    if (atEndOf(target.it) != 0) {
        result->setBool(false);
        return;
    }
    if (!target.openMap(ctx, self)) {
        return;
    }
    {
        ContainerGuard guard(ctx, target.map->lock);
        if (!guard.engaged() || !standsOnLiveNode(ctx, target.it)) {
            return;
        }
    }
    result->setBool(true);
}

void mapIteratorNext(vm::Context* ctx, vm::Value* self, vm::Value*, int32_t, vm::Value*) {
    IteratorTarget target;
    if (!target.openIterator(ctx, self)) {
        return;
    }
    if (atEndOf(target.it) != 0) {
        exec::throwIllegalArgument(ctx, "iterator already at end");
        return;
    }
    if (!target.openMap(ctx, self)) {
        return;
    }
    ContainerGuard guard(ctx, target.map->lock);
    if (!guard.engaged() || !standsOnLiveNode(ctx, target.it)) {
        return;
    }
    MapIterator* it = target.it;
    MapNode* node = it->node;
    // Found under the lock while the node is still linked. After the last entry there is no
    // successor and the iterator moves to the end; a further next then raises.
    qoMapLinks* next = qoMapTree::successor(&node->links);
    // The map still holds the node, so this is never the last reference.
    dropNodeRef(node);
    // The old reference is already dropped, so the pointer is cleared before standOn sets the new
    // position.
    it->node = nullptr;
    standOn(it, next == nullptr ? nullptr : mapNodeOf(next));
}

void mapIteratorHasPrevious(vm::Context* ctx, vm::Value* self, vm::Value*, int32_t,
                            vm::Value* result) {
    IteratorTarget target;
    if (!target.openIterator(ctx, self)) {
        return;
    }
    if (atEndOf(target.it) != 0) {
        result->setBool(false);
        return;
    }
    if (!target.openMap(ctx, self)) {
        return;
    }
    bool previous = false;
    {
        ContainerGuard guard(ctx, target.map->lock);
        if (!guard.engaged() || !standsOnLiveNode(ctx, target.it)) {
            return;
        }
        // Every entry but the first has a predecessor, so comparing with the leftmost node is
        // enough. An iterator at the end was answered false above.
        previous = qoMapTree::leftmost(target.map->root) != &target.it->node->links;
    }
    result->setBool(previous);
}

// getKey and getValue: the key or the value of the current entry.
static void readEntry(vm::Context* ctx, vm::Value* self, vm::Value* result, bool key) {
    IteratorTarget target;
    if (!target.openIterator(ctx, self)) {
        return;
    }
    if (atEndOf(target.it) != 0) {
        // Reading at the end raises /InvalidIteratorException, while next and setValue raise
        // /IllegalArgumentException there.
        exec::throwInvalidIterator(ctx);
        return;
    }
    if (!target.openMap(ctx, self)) {
        return;
    }
    vm::Value read;
    {
        ContainerGuard guard(ctx, target.map->lock);
        if (!guard.engaged() || !standsOnLiveNode(ctx, target.it)) {
            return;
        }
        MapNode* node = target.it->node;
        // Copied while locked, so another thread cannot replace or empty the cell halfway; the
        // result is assigned after the unlock.
        read.assign(key ? node->key : node->value);
    }
    result->assign(read);
    read.clear();
}

void mapIteratorGetKey(vm::Context* ctx, vm::Value* self, vm::Value*, int32_t, vm::Value* result) {
    readEntry(ctx, self, result, true);
}

void mapIteratorGetValue(vm::Context* ctx, vm::Value* self, vm::Value*, int32_t,
                         vm::Value* result) {
    readEntry(ctx, self, result, false);
}

void mapIteratorSetValue(vm::Context* ctx, vm::Value* self, vm::Value* args, int32_t argc,
                         vm::Value*) {
    IteratorTarget target;
    if (!target.openIterator(ctx, self)) {
        return;
    }
    if (atEndOf(target.it) != 0) {
        exec::throwIllegalArgument(ctx, "invalid iterator");
        return;
    }
    if (!target.openMap(ctx, self)) {
        return;
    }
    // Declared before the guard: the replaced value goes after the unlock.
    TakenValue replaced;
    ContainerGuard guard(ctx, target.map->lock);
    if (!guard.engaged() || !standsOnLiveNode(ctx, target.it)) {
        return;
    }
    // Changes the value in place. The key and the tree stay as they are, so no comparison is
    // needed and other iterators are unaffected.
    vm::Value& cell = target.it->node->value;
    replaced.take(cell);
    if (argc > 0) {
        cell.assign(args[0]);
    }
}

void mapIteratorFinalize(vm::Context*, vm::Value* self, vm::Value*, int32_t, vm::Value*) {
    // The iterator may hold the last reference to a node that was removed from the map, so
    // freeNode is passed along to release it.
    finalizeIterator<MapIterator>(self, MAP_ITERATOR_CLASS, freeNode);
}

}  // namespace classlib
