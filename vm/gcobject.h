#pragma once
// gcObject: the header at the start of every collected object, and the counting
// of holds on it.
//
// An object is held in two ways: by direct references (cells without an owner,
// native code) and by inbound edges (cells that lie inside another object). Each
// owner counts its edges per target in its EdgeMap, so that the Collector can walk
// the object graph from the objects that have direct references. When the last
// hold goes the object is destroyed; a destruction that starts while another runs
// on the same Collector is queued and done by that one, so it never recurses.
//
// Header, after the operation table: inbound edges (i32), direct references
// (i32), the EdgeMap (map and spin lock), the generation-list and all-objects
// nodes, the Collector, the survival count, the kind, the state, the unlinked
// bits, the count lock, the generation and the mark and candidate stamps.

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "foundation/locks.h"
#include "foundation/qomap.h"
#include "foundation/qovector.h"

namespace vm {

class Collector;
class Context;
class VirtualMachine;
class gcObject;

enum ObjectKind : int32_t {
    KIND_OBJECT = 0,
    KIND_CONTEXT = 1,
    KIND_CLASS = 2,
    KIND_INSTANCE = 3,
    KIND_ARRAY = 4,
    KIND_CLOSESURE = 5,
};

// Life states of an object. Bit 0 is cleared atomically by the thread that starts
// its destruction, so of several threads only one sees a live state.
enum ObjectState : uint16_t {
    STATE_FREEING = 0,
    STATE_CLEARED = 1,
    STATE_CLEARING = 2,
    STATE_LIVE = 3,
    STATE_FINALIZING = 4,
    STATE_FINALIZER_DUE = 5,
};

// The edges an owner holds: target to the number of the owner's cells (and
// attachments) that refer to it. Nodes are 48-byte blocks of the process-wide
// edge-node pool.
struct EdgeMap {
    using Map = qostl::qoMap<gcObject*, uint64_t>;

    Map map;
    qostl::qoSpinLock lock;

    EdgeMap();
    ~EdgeMap() { map.clear(); }
    EdgeMap(const EdgeMap&) = delete;
    EdgeMap& operator=(const EdgeMap&) = delete;

    // Counts one more edge to the target; false when no node could be had for a
    // new entry (the map is then unchanged).
    bool add(gcObject* target);
    // Counts one edge fewer; the last one erases the entry; an absent target
    // changes nothing.
    void remove(gcObject* target);
    // The number of edges to the target (0 when absent).
    uint64_t edgesTo(gcObject* target);
    // Appends every target whose mark stamp differs from the stamp.
    void collectUnmarked(qostl::qoVector<gcObject*>& out, uint8_t stamp);
};

class gcObject {
public:
    gcObject();
    gcObject(const gcObject&) = delete;
    gcObject& operator=(const gcObject&) = delete;

    // Gives the object's block back to its kind's pool; the object is gone after.
    virtual void freeToPool(VirtualMachine* machine);
    // Drops every reference the object holds, without freeing the object.
    virtual void clear();
    // Runs the script finaliser of the object's class.
    virtual void finalize(Context* ctx);

    int32_t kind() const { return objectKind; }
    void setKind(int32_t k) { objectKind = k; }
    uint8_t markStamp() const {
        return std::atomic_ref<uint8_t>(const_cast<uint8_t&>(stamp))
            .load(std::memory_order_relaxed);
    }
    void setMarkStamp(uint8_t s) {
        std::atomic_ref<uint8_t>(stamp).store(s, std::memory_order_relaxed);
    }

    uint16_t loadState() const {
        return std::atomic_ref<uint16_t>(const_cast<uint16_t&>(state))
            .load(std::memory_order_acquire);
    }
    void storeState(uint16_t s) {
        std::atomic_ref<uint16_t>(state).store(s, std::memory_order_release);
    }

    // The counts as they are now (read without the count lock).
    int32_t edgeCount() const { return load32(inboundEdges); }
    int32_t refCount() const { return load32(directRefs); }

    // Header fields, in layout order; the Collector reads and writes them.
    int32_t inboundEdges;
    int32_t directRefs;
    EdgeMap edgeMap;
    void* generationNode;
    void* allObjectsNode;
    Collector* collector;
    uint32_t survivalCount;
    int32_t objectKind;
    uint16_t state;
    uint16_t unlinkedBits;
    qostl::qoSpinLock countLock;
    uint8_t generation;
    uint8_t stamp;
    uint8_t candidateStamp;

protected:
    // Objects are destroyed only through their pool's free operation.
    ~gcObject() = default;

private:
    static int32_t load32(const int32_t& v) {
        return std::atomic_ref<int32_t>(const_cast<int32_t&>(v)).load(std::memory_order_relaxed);
    }
};

static_assert(sizeof(gcObject) <= 104);

// Counting. Every release and every edge removal matches an earlier hold.
void addRef(gcObject* object);
void releaseRef(gcObject* object);
// Counts one edge owner -> target, then removes the edge owner -> previous when a
// previous target is given.
void addEdge(gcObject* target, gcObject* owner, gcObject* previous);
void removeEdge(gcObject* target, gcObject* owner);
// Under the count lock: with exactly one edge and no references the counts become
// (0, 1) and the answer is true (the caller destroys the target); otherwise one
// edge is uncounted.
bool dropInbound(gcObject* target);
// The release path: clears and frees the object once its last hold has gone.
void destroyObject(gcObject* object);

// Holds one direct reference for a scope; an empty hold holds nothing.
class RefHold {
public:
    RefHold() = default;
    explicit RefHold(gcObject* object) : object_(object) {
        if (object_ != nullptr) {
            addRef(object_);
        }
    }
    ~RefHold() { reset(); }
    RefHold(const RefHold&) = delete;
    RefHold& operator=(const RefHold&) = delete;

    // Takes over a reference the caller already counted.
    void adopt(gcObject* object) {
        reset();
        object_ = object;
    }
    void reset() {
        if (object_ != nullptr) {
            gcObject* o = object_;
            object_ = nullptr;
            releaseRef(o);
        }
    }
    gcObject* get() const { return object_; }

private:
    gcObject* object_ = nullptr;
};

}  // namespace vm
