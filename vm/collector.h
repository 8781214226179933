#pragma once
// Collector: the owner of every registered object's life. Reference counting
// frees most objects as soon as their last hold goes (vm/gcobject.h); the
// Collector finds the groups that hold each other through edges but are reached
// from no object with a direct reference, runs each finaliser once before its
// object can go, and ages objects through four generations so that a step
// usually looks at young objects only.
//
// Every registered object has two list nodes: one in the all-objects list, one in
// the list of its generation (0 youngest, 3 oldest). A collection step runs on
// the allocating thread when a pool's allocation number is a non-zero multiple of
// 160; it collects the oldest generation g whose list holds more than
// threshold << (1 << g) objects (320, 640, 2,560 and 40,960 at the start).
// Marking starts at every object with a direct reference and follows the edge
// maps, under the edge lock held exclusively; it is iterative over two swapped
// queues. Finalisers run once; an object that survives more than 20 << g steps
// that had finalisers to run moves up one generation.
//
// While a collection runs, the lists it walks never lose a node: an object freed
// meanwhile (by a finaliser, by clearing another object) only has its nodes
// emptied, and the emptied nodes are unlinked when the collection ends. A
// collection that would start inside another one on the same thread (a
// finaliser that allocates or asks for a full collection) does nothing.
//
// Full collections run one at a time. A request that finds one running waits
// for the next to end instead of queuing its own on the critical section; every
// request waiting by then shares that next collection. Threads that only
// allocate or free thus get the section between collections.

#include <atomic>
#include <cstdint>

#include "foundation/locks.h"
#include "foundation/qovector.h"
#include "vm/lazypool.h"
#include "vm/valuelock.h"

namespace vm {

class Context;
class gcObject;
class VirtualMachine;

// A node of the Collector's lists (24 bytes, from its node pool).
struct CollectorNode {
    CollectorNode* next;
    CollectorNode* prev;
    gcObject* object;
};

static_assert(sizeof(CollectorNode) == 24);

// A doubly linked list with a sentinel, newest first. The generation lists also
// carry the step trigger: base, shift and threshold.
struct CollectorList {
    uint64_t count = 0;
    LazyPool* nodePool = nullptr;
    CollectorNode sentinel{};
    uint64_t base = 0;
    uint64_t shift = 0;
    uint64_t threshold = 160;

    CollectorList() { sentinel.next = sentinel.prev = &sentinel; }
    CollectorList(const CollectorList&) = delete;
    CollectorList& operator=(const CollectorList&) = delete;

    CollectorNode* first() const { return sentinel.next; }
    const CollectorNode* end() const { return &sentinel; }
    CollectorNode* tail() const { return sentinel.prev == &sentinel ? nullptr : sentinel.prev; }

    // A node for the object at the front; null when no node could be had.
    CollectorNode* pushFront(gcObject* object);
    // Links a node at the front (a node moved from another list).
    void linkFront(CollectorNode* node);
    // Takes the node out of the list without freeing it.
    void unlink(CollectorNode* node);
    // Returns every node to the pool; the list is empty again.
    void reset();
};

// What one marking pass found.
struct MarkResult {
    uint64_t unreached = 0;
    uint64_t candidates = 0;
    uint64_t reached = 0;
    uint8_t stamp = 0;
    // The work queue could not grow: the graph was not traced completely, so
    // nothing may be finalised or destroyed on this result.
    bool incomplete = false;
};

class Collector {
public:
    static constexpr uint32_t GENERATIONS = 4;
    static constexpr uint64_t STEP_INTERVAL = 160;

    Collector();
    ~Collector();
    Collector(const Collector&) = delete;
    Collector& operator=(const Collector&) = delete;

    // Binds the machine (null for a collector of unpooled objects), makes sure
    // the process-wide edge-node pool exists, and makes the list-node pool.
    bool init(VirtualMachine* machine);
    VirtualMachine* machine() const { return machine_; }

    // Taken shared by every edge change, exclusively while the graph is traced.
    ValueReadLock& edgeLock() { return edgeLock_; }

    // The last step of every allocation: a step when the allocation number is a
    // non-zero multiple of 160, then the registration. Returns the object.
    gcObject* onAllocate(gcObject* object, uint64_t allocationNumber);
    // Gives a new object its first direct reference, its list nodes, its
    // generation and the current stamp.
    void registerObject(gcObject* object);
    // The collection step of an allocation: collects the oldest due generation.
    void maybeCollect();
    // Collects generation g (0 to 3); finalisers run on the Context (none run
    // without one).
    void collectGeneration(Context* ctx, int32_t g);
    // Marks every generation, runs every pending finaliser and destroys what
    // stays unreached. Returns after a full collection that began after the
    // call has ended (its own or one it shares).
    void collectAll();
    // Takes a destroyed object out of the lists and gives it back to its pool.
    void free(gcObject* object);

    // Takes the destroying flag and answers true, or queues the object for the
    // flag's holder and answers false.
    bool beginDestroying(gcObject* object);
    // For the tests of the queuing path: the hook runs on a thread that found the
    // flag taken, before it queues the object (null: none).
    using QueueHook = void (*)(Collector* collector, void* argument);
    void setQueueHookForTest(QueueHook hook, void* argument) {
        queueHook_ = hook;
        queueHookArgument_ = argument;
    }
    // Clears and frees queued objects, the last queued first, until none is left.
    void drainPending();
    // Frees the flag, then looks at the list again: an object queued after the
    // holder's last drain would otherwise wait for a destruction that may never
    // come. Whoever then takes the flag drains it.
    void endDestroying();

    // Returns every list node to the pool (machine teardown).
    void resetLists();

    // The generation of newly registered objects (3 while the machine starts).
    void setAllocationGeneration(int32_t generation);

    // The oldest generation whose list is due, -1 when none is (or a collection
    // runs on this thread).
    int32_t dueGeneration();

    // The critical section, for readers of the lists (the debugger's statistics).
    // A node whose object is null is one a running collection emptied; readers
    // skip it.
    void enterSection() { section_.enter(); }
    void leaveSection() { section_.leave(); }
    const CollectorList& allObjects() const { return allObjects_; }
    const CollectorList& generationList(uint32_t g) const { return generations_[g]; }

    // Statistics.
    uint64_t objectCount();
    uint64_t pendingCount();
    uint64_t generationCount(uint32_t g);
    uint64_t generationThreshold(uint32_t g);
    uint8_t markStamp();
    // How often an allocation started a collection step.
    uint64_t stepCount() const { return steps_.load(std::memory_order_relaxed); }

private:
    bool tryTakeDestroyingFlag();
    void releaseDestroyingFlag();
    // Drains the list whenever it holds objects and nobody destroys.
    void drainWhileIdle();

    bool isDue(uint32_t g) const;
    // Stamps every object reached from an object with a direct reference and
    // counts the unreached objects of generation at most g in the given state.
    MarkResult mark(int32_t g, uint16_t candidateState);
    void markFrom(gcObject* root, MarkResult& result);
    void markOne(gcObject* object, MarkResult& result);
    // Marks again while an unreached object of the walked list got a direct
    // reference after its marking (another thread took it through a pointer that
    // holds no count).
    MarkResult confirmUnreached(const CollectorList& list, int32_t g, MarkResult result);
    // Runs a finaliser once: state 5 to 4, the finaliser, state 3.
    void finaliseOnce(gcObject* object, Context* ctx);
    // Clears an unreached live object and releases it; false when its state or
    // counts changed since the marking.
    bool destroyBegin(gcObject* object, uint16_t flag);
    void destroyUnreached(CollectorList& list, uint8_t stamp, uint16_t flag);
    void promote(CollectorNode* node, uint32_t g);
    // Unlinks the nodes emptied during the collection.
    void sweepEmptiedNodes();
    // One full collection on this thread.
    void runFullCollection();
    void freeNode(CollectorNode* node) { nodePool_.free(node); }

    VirtualMachine* machine_ = nullptr;
    CollectorList generations_[GENERATIONS];
    ValueReadLock edgeLock_{};
    CollectorList allObjects_;
    qostl::qoVector<gcObject*> workQueue_;
    qostl::qoVector<gcObject*> swapQueue_;
    uint8_t markStamp_ = 1;
    qostl::qoCriticalSection section_;
    int32_t newObjectGeneration_ = 0;
    qostl::qoSpinLock pendingLock_;
    uint16_t destroying_ = 0;
    qostl::qoVector<gcObject*> pending_;
    QueueHook queueHook_ = nullptr;
    void* queueHookArgument_ = nullptr;
    LazyPool nodePool_{};

    // Under the critical section: a collection runs (on the thread that holds
    // the section), and how many nodes it emptied.
    bool collecting_ = false;
    uint64_t emptiedNodes_ = 0;
    bool markIncomplete_ = false;
    uint64_t objectCount_ = 0;
    std::atomic<uint64_t> steps_{0};

    // Under the condition's lock: a full collection runs, and the numbers of
    // full collections begun and ended.
    qostl::qoSrwCondition fullCondition_;
    bool fullRunning_ = false;
    uint64_t fullBegun_ = 0;
    uint64_t fullEnded_ = 0;
};

}  // namespace vm
