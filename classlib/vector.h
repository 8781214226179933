#pragma once
// The container family (/Vector, /List with its iterator, /Map with its
// iterator): what their natives share, and the /Vector peer.
//
// A container object keeps the address of its native peer as a long in one of
// its members ("object"); finalize sets that member to 0, so a second finalize
// does nothing and every later native raises /NullPointerException (size gives
// 0). Every peer begins with its element count, so one size native serves
// /Vector and /List.
//
// Elements never go while their container is locked or half-changed: a native
// takes the Values out of the container, finishes its change, unlocks, and only
// then releases them, because a release can run an element's finaliser, which may
// use the same container.

#include <atomic>
#include <cstdint>

#include "foundation/locks.h"
#include "foundation/memory.h"
#include "vm/value.h"

namespace vm {
class Class;
class Context;
class Object;
}  // namespace vm

namespace classlib {

// The index of member "object" in /Vector, /List and /Map; their iterators keep
// "ownner" at 0 and "object" at 1.
constexpr int64_t CONTAINER_PEER_FIELD = 0;
constexpr int64_t ITERATOR_OWNER_FIELD = 0;
constexpr int64_t ITERATOR_PEER_FIELD = 1;

// The class numbers of the family.
constexpr uint32_t VECTOR_CLASS = 13;
constexpr uint32_t LIST_CLASS = 14;
constexpr uint32_t LIST_ITERATOR_CLASS = 15;
constexpr uint32_t MAP_CLASS = 16;
constexpr uint32_t MAP_ITERATOR_CLASS = 17;

// The most elements a /Vector holds.
constexpr uint64_t VECTOR_MAX_ELEMENTS = 0x7fffffff;

// The peer of a /Vector: element storage from qoAlloc.
struct VectorData {
    uint64_t count;
    uint64_t capacity;
    vm::Value* data;
};

// The element count at the start of every container peer, read without a lock.
inline uint64_t peerCount(const void* peer) {
    return std::atomic_ref<uint64_t>(*static_cast<uint64_t*>(const_cast<void*>(peer)))
        .load(std::memory_order_relaxed);
}
inline void setPeerCount(void* peer, uint64_t count) {
    std::atomic_ref<uint64_t>(*static_cast<uint64_t*>(peer))
        .store(count, std::memory_order_relaxed);
}

// The peer address in the member of the object the cell holds; null when the cell
// holds no object or the member holds no address (no peer, or finalised).
void* peerIn(vm::Value* self, int64_t field);
// The same for an instance of the built-in class (or of a subclass) only, so that
// a native run on an object of another class never takes that object's peer for
// one of its own.
void* peerOfClass(vm::Value* self, uint32_t classNumber, int64_t field);
// The same, or null with /NullPointerException raised when there is none.
void* peerOfClassOrRaise(vm::Context* ctx, vm::Value* self, uint32_t classNumber, int64_t field);
// The member := the address as a long (0 for none).
void setPeerIn(vm::Value* self, int64_t field, const void* peer);

// The object an argument cell holds, null for anything else.
vm::Object* objectArg(vm::Value* cell);

// The peer of an iterator argument of a container native: null with
// /NullPointerException (a null argument, a finalised iterator) or
// /InvalidIteratorException (another class, another container's iterator) raised.
void* iteratorPeerArg(vm::Context* ctx, vm::Value* self, vm::Value* arg, uint32_t iteratorClass);

// The reference count of a /List or /Map node (its member refs), held by the
// container and by each iterator standing on the node.
template <typename Node>
void addNodeRef(Node* node) {
    std::atomic_ref<int32_t>(node->refs).fetch_add(1, std::memory_order_relaxed);
}
// Drops one reference; true when it was the last, and the caller frees the node.
template <typename Node>
bool dropNodeRef(Node* node) {
    return std::atomic_ref<int32_t>(node->refs).fetch_sub(1, std::memory_order_acq_rel) == 1;
}

// A container's lock: exclusive only, and aware of the thread that holds it, so
// that a native entered again on that thread (a key's comparison method using
// its own map) raises instead of waiting for ever.
struct ContainerLock {
    qostl::qoSrwLock lock;
    const void* holder;

    void init();
    // False, with /IllegalArgumentException "container in use by this thread"
    // raised, when the calling thread holds the lock already.
    bool enter(vm::Context* ctx);
    void leave();
};

// Holds a ContainerLock for a scope; engaged() says whether it was taken.
class ContainerGuard {
public:
    ContainerGuard(vm::Context* ctx, ContainerLock& lock) : lock_(&lock) {
        if (!lock.enter(ctx)) {
            lock_ = nullptr;
        }
    }
    ~ContainerGuard() { unlock(); }
    ContainerGuard(const ContainerGuard&) = delete;
    ContainerGuard& operator=(const ContainerGuard&) = delete;

    bool engaged() const { return lock_ != nullptr; }
    void unlock() {
        if (lock_ != nullptr) {
            lock_->leave();
            lock_ = nullptr;
        }
    }

private:
    ContainerLock* lock_;
};

// A cell's content taken out of a container: the bits move here (the owner
// along, so the release counts it right) and the container's cell is left empty
// without any release. The destructor releases what was taken.
class TakenValue {
public:
    TakenValue() = default;
    ~TakenValue() { cell_.clear(); }
    TakenValue(const TakenValue&) = delete;
    TakenValue& operator=(const TakenValue&) = delete;

    void take(vm::Value& cell) {
        cell_.clear();
        cell_.copyBits(cell);
        cell.resetKeepShared();
    }
    void release() { cell_.clear(); }

private:
    vm::Value cell_;
};

// Whether a /List or /Map iterator peer (members node and atEnd) stands past
// the end, read without the container's lock.
template <typename Iterator>
uint8_t atEndOf(const Iterator* it) {
    return std::atomic_ref<uint8_t>(const_cast<uint8_t&>(it->atEnd))
        .load(std::memory_order_relaxed);
}

// Finalises a /List or /Map iterator: its member "object" := 0, the reference to
// the node it stands on goes and the peer is freed. A node whose last reference
// this was is dead and already empty: freeing it touches nothing of the
// container, which may be gone.
template <typename Iterator, typename Node>
void finalizeIterator(vm::Value* self, uint32_t iteratorClass, void (*freeNode)(Node*)) {
    auto* it = static_cast<Iterator*>(peerOfClass(self, iteratorClass, ITERATOR_PEER_FIELD));
    if (it == nullptr) {
        return;
    }
    setPeerIn(self, ITERATOR_PEER_FIELD, nullptr);
    if (atEndOf(it) == 0 && dropNodeRef(it->node)) {
        freeNode(it->node);
    }
    qostl::qoFree(it);
}

// The built-in class of the number (null before it is registered), and whether
// an object is an instance of it or of a subclass.
vm::Class* builtinClass(uint32_t number);
// The class of a class path, looked up by name.
vm::Class* builtinClass(vm::Context* ctx, const char* path);
bool isInstanceOf(vm::Object* object, vm::Class* cls);

}  // namespace classlib
