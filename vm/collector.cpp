/*
 * Finds and destroys groups of objects that no direct reference reaches, and keeps the lists that
 * this search walks. An allocation comes in through onAllocate, which may collect one generation
 * before it registers the object; collectAll runs the same sequence over all objects. Both hold
 * section_ with collecting_ set while they mark, finalise, mark again after finalisers, confirm
 * and destroy, and they sweep emptied nodes before clearing collecting_. Destructions that find
 * another in progress wait in pending_, guarded by the destroying flag and a lock of its own.
 */
#include "vm/collector.h"

#include <atomic>

#include "exec/threads.h"
#include "vm/context.h"
#include "vm/gcobject.h"
#include "vm/globals.h"

namespace vm {

namespace {

// Set while this thread runs an allocation's collection step, so that the
// Context a step makes for its thread cannot start another step.
thread_local bool stepRunning = false;

// Set while this thread runs a collection: a full collection it asks for (from
// a finaliser) then does nothing rather than wait for the one it runs.
thread_local bool collectingHere = false;

// Thresholds stop growing where the shifted limit of generation 3 would no longer
// fit 64 bits.
constexpr uint64_t MAX_THRESHOLD = (~uint64_t{0} >> 9) / 8;

// Of several attempts at the same move only one succeeds, because the state must still equal from.
// finaliseOnce and destroyBegin rest on this.
bool casState(gcObject* object, uint16_t from, uint16_t to) {
    return std::atomic_ref<uint16_t>(object->state)
        .compare_exchange_strong(from, to, std::memory_order_acq_rel, std::memory_order_acquire);
}

}  // namespace

// Lists.

CollectorNode* CollectorList::pushFront(gcObject* object) {
    // Without a pool or a free node the list and its count stay as they were, and the object
    // simply has no node here.
    auto* node = static_cast<CollectorNode*>(nodePool == nullptr ? nullptr : nodePool->allocate());
    if (node == nullptr) {
        return nullptr;
    }
    node->object = object;
    linkFront(node);
    ++count;
    return node;
}

// Leaves count to the caller. A node linked at the front lies behind a walk that has already
// begun, so objects registered by a finaliser are not visited by the walk that runs it.
void CollectorList::linkFront(CollectorNode* node) {
    node->next = sentinel.next;
    node->prev = &sentinel;
    sentinel.next->prev = node;
    sentinel.next = node;
}

// Clears the node's links, so a walk that may unlink must read next beforehand. The count is the
// caller's: free() lowers it when the object goes, which can be well before its node is unlinked.
void CollectorList::unlink(CollectorNode* node) {
    node->prev->next = node->next;
    node->next->prev = node->prev;
    node->next = node->prev = nullptr;
}

void CollectorList::reset() {
    CollectorNode* node = sentinel.next;
    while (node != &sentinel) {
        CollectorNode* next = node->next;
        nodePool->free(node);
        node = next;
    }
    sentinel.next = sentinel.prev = &sentinel;
    count = 0;
}

// Construction.

Collector::Collector() {
    pending_.reserveMore(1000);
}

Collector::~Collector() {
    pending_.destroy();
    workQueue_.destroy();
    swapQueue_.destroy();
    if (nodePool_.pool != nullptr) {
        nodePool_.pool->destroy();
        nodePool_.pool = nullptr;
    }
}

bool Collector::init(VirtualMachine* machine) {
    machine_ = machine;
    if (!edgeNodePool().ensure(0, 48, 1024, 8)) {
        return false;
    }
    // Room reserved here spares marking from growing the queues in small graphs; a push that fails
    // during marking makes the whole pass unusable for destroying.
    if (workQueue_.capacity < 1024) {
        workQueue_.reserveMore(1024 - workQueue_.capacity);
    }
    if (swapQueue_.capacity < 1024) {
        swapQueue_.reserveMore(1024 - swapQueue_.capacity);
    }
    if (!nodePool_.ensure(0, sizeof(CollectorNode), 32, 8)) {
        return false;
    }
    // The lists get their pool only after both pools exist. If init fails earlier, pushFront keeps
    // answering null.
    allObjects_.nodePool = &nodePool_;
    for (uint32_t g = 0; g < GENERATIONS; ++g) {
        generations_[g].nodePool = &nodePool_;
        generations_[g].shift = g;
    }
    return true;
}

// Registration and release.

gcObject* Collector::onAllocate(gcObject* object, uint64_t allocationNumber) {
    // The step comes before the registration, so the new object is in no list yet and this step
    // can neither count nor destroy it. Numbers 160 and 320 start a step; 0 does not.
    if (allocationNumber != 0 &&
        static_cast<int64_t>(allocationNumber) % static_cast<int64_t>(STEP_INTERVAL) == 0) {
        steps_.fetch_add(1, std::memory_order_relaxed);
        maybeCollect();
    }
    registerObject(object);
    return object;
}

void Collector::registerObject(gcObject* object) {
    section_.enter();
    uint8_t stamp = markStamp_;
    int32_t generation = newObjectGeneration_;
    CollectorNode* all = allObjects_.pushFront(object);
    CollectorNode* own = generations_[generation].pushFront(object);
    // The direct reference makes the object a starting point of the next marking, and the current
    // stamp keeps a collection already past its marking from taking it for unreached.
    object->directRefs = 1;
    object->generationNode = own;
    object->allObjectsNode = all;
    object->generation = static_cast<uint8_t>(generation);
    object->setMarkStamp(stamp);
    object->collector = this;
    ++objectCount_;
    section_.leave();
}

void Collector::free(gcObject* object) {
    section_.enter();
    auto* own = static_cast<CollectorNode*>(object->generationNode);
    auto* all = static_cast<CollectorNode*>(object->allObjectsNode);
    object->generationNode = nullptr;
    object->allObjectsNode = nullptr;
    CollectorList& list = generations_[object->generation < GENERATIONS ? object->generation : 0];
    if (own != nullptr) {
        // The count drops at once even when the node stays linked, so the step trigger and the
        // statistics count objects, not emptied nodes.
        --list.count;
        if (collecting_) {
            // A walk further up the stack may hold this node as its next one. Emptying it keeps
            // that pointer valid; sweepEmptiedNodes unlinks the node later.
            own->object = nullptr;
            ++emptiedNodes_;
        } else {
            list.unlink(own);
            freeNode(own);
        }
    }
    if (all != nullptr) {
        --allObjects_.count;
        if (collecting_) {
            all->object = nullptr;
            ++emptiedNodes_;
        } else {
            allObjects_.unlink(all);
            freeNode(all);
        }
    }
    // Lowered even for an object without nodes, since registerObject counted it regardless.
    --objectCount_;
    object->freeToPool(machine_);
    section_.leave();
}

bool Collector::tryTakeDestroyingFlag() {
    uint16_t expected = 0;
    return std::atomic_ref<uint16_t>(destroying_)
        .compare_exchange_strong(expected, 1, std::memory_order_acquire, std::memory_order_relaxed);
}

void Collector::releaseDestroyingFlag() {
    std::atomic_ref<uint16_t>(destroying_).store(0, std::memory_order_release);
}

// The flag records no owner, so a call made while this same thread is destroying also fails to
// take it. The object is then queued instead of being destroyed in a nested call.
bool Collector::beginDestroying(gcObject* object) {
    if (tryTakeDestroyingFlag()) {
        return true;
    }
    if (queueHook_ != nullptr) {
        queueHook_(this, queueHookArgument_);
    }
    pendingLock_.acquire();
    pending_.pushBack(object);
    pendingLock_.release();
    // The holder may have looked at the list for the last time before the object
    // arrived; whoever finds the flag free now destroys it.
    drainWhileIdle();
    // The drain above may already have freed the object, so after false the caller must not touch
    // it.
    return false;
}

// Run by the holder of the destroying flag. The lock is let go before clear() and free(), and the
// size is read afresh each turn, so objects queued by those calls are drained as well.
void Collector::drainPending() {
    for (;;) {
        pendingLock_.acquire();
        if (pending_.size == 0) {
            pendingLock_.release();
            return;
        }
        gcObject* next = *pending_.at(pending_.size - 1);
        pending_.popBack();
        pendingLock_.release();
        next->clear();
        free(next);
    }
}

void Collector::endDestroying() {
    releaseDestroyingFlag();
    drainWhileIdle();
}

// Looks again after every release, because an object can arrive between the last look of
// drainPending and the release of the flag. Giving up when the flag is taken loses nothing: its
// holder looks at the list once more after releasing it.
void Collector::drainWhileIdle() {
    for (;;) {
        pendingLock_.acquire();
        bool empty = pending_.size == 0;
        pendingLock_.release();
        if (empty || !tryTakeDestroyingFlag()) {
            return;
        }
        drainPending();
        releaseDestroyingFlag();
    }
}

void Collector::resetLists() {
    section_.enter();
    CollectorList* lists[] = {&allObjects_, &generations_[0], &generations_[1], &generations_[2],
                              &generations_[3]};
    for (CollectorList* list : lists) {
        for (CollectorNode* node = list->first(); node != list->end(); node = node->next) {
            if (node->object != nullptr) {
                // The nodes are about to return to the pool. With both pointers null, a later
                // free() of the object skips the lists.
                node->object->generationNode = nullptr;
                node->object->allObjectsNode = nullptr;
            }
        }
        if (list->nodePool != nullptr) {
            list->reset();
        }
    }
    emptiedNodes_ = 0;
    section_.leave();
}

void Collector::setAllocationGeneration(int32_t generation) {
    if (generation < 0 || generation >= static_cast<int32_t>(GENERATIONS)) {
        return;
    }
    section_.enter();
    newObjectGeneration_ = generation;
    section_.leave();
}

// The step trigger.

bool Collector::isDue(uint32_t g) const {
    // The shift is itself a power of two, so limits grow steeply: for generation 2 it is 1 << 2 =
    // 4, and 160 << 4 gives 2,560. Exactly 2,560 objects are not yet due.
    const CollectorList& list = generations_[g];
    return list.count - list.base > (list.threshold << (uint64_t{1} << list.shift));
}

int32_t Collector::dueGeneration() {
    int32_t due = -1;
    section_.enter();
    // A collection holds the section to its end, so collecting_ seen here means that this thread
    // is inside one.
    if (!collecting_) {
        for (int32_t g = GENERATIONS - 1; g >= 0; --g) {
            if (isDue(static_cast<uint32_t>(g))) {
                due = g;
                break;
            }
        }
    }
    section_.leave();
    return due;
}

void Collector::maybeCollect() {
    if (stepRunning) {
        return;
    }
    // The section is free between this answer and the collection, so another thread may collect
    // first; this step then merely finds less to do.
    int32_t g = dueGeneration();
    if (g < 0) {
        return;
    }
    stepRunning = true;
    {
        exec::ThreadAttachScope scope(machine_);
        collectGeneration(scope.context(), g);
    }
    stepRunning = false;
}

// Marking.

void Collector::markOne(gcObject* object, MarkResult& result) {
    uint8_t stamp = result.stamp;
    object->setMarkStamp(stamp);
    // Counts only objects that are in the all-objects list, the same ones mark() counts as
    // visited, so that the two can be subtracted.
    if (object->allObjectsNode != nullptr) {
        ++result.reached;
    }
    // The walk may have met this object before its holder. With B ahead of A in the list and A
    // holding B, B is first counted as a candidate; when A is traced, B is reached and the count
    // goes back from 1 to 0.
    if (object->candidateStamp == stamp && result.candidates != 0) {
        --result.candidates;
    }
    object->candidateStamp = 0;
    qostl::qoSpinHold hold(object->edgeMap.lock);
    for (EdgeMap::Map::Iterator it = object->edgeMap.map.begin(); !it.atEnd; ++it) {
        gcObject* target = it.key();
        // The stamp is set on visiting, not on queuing, so an object with two holders can be
        // queued twice. markFrom tests the stamp again; otherwise reached would count it twice.
        if (target->markStamp() != stamp && workQueue_.pushBack(target) == 0) {
            markIncomplete_ = true;
        }
    }
}

void Collector::markFrom(gcObject* root, MarkResult& result) {
    markOne(root, result);
    while (workQueue_.size != 0) {
        // The round being read sits in swapQueue_ while markOne pushes to workQueue_, so a push
        // never grows the queue under the loop.
        workQueue_.swap(swapQueue_);
        for (gcObject* object : swapQueue_) {
            if (object->markStamp() != result.stamp) {
                markOne(object, result);
            }
        }
        swapQueue_.clear(false);
    }
}

// Walks all objects whatever g is, because an old object may hold a young one; g and the state
// only limit which unreached objects count as candidates. Stamps run from 1 to 255 and then start
// at 1 again.
MarkResult Collector::mark(int32_t g, uint16_t candidateState) {
    ExclusiveHold hold(edgeLock_);
    markStamp_ = markStamp_ == 255 ? 1 : static_cast<uint8_t>(markStamp_ + 1);
    MarkResult result;
    result.stamp = markStamp_;
    markIncomplete_ = false;
    uint64_t visited = 0;
    for (CollectorNode* node = allObjects_.first(); node != allObjects_.end(); node = node->next) {
        gcObject* object = node->object;
        if (object == nullptr) {
            continue;
        }
        ++visited;
        if (object->markStamp() == result.stamp) {
            continue;
        }
        if (object->refCount() != 0) {
            markFrom(object, result);
            continue;
        }
        // Not reached so far. Stamp 0 is never a current stamp, so an object left
        // unreached by many passes cannot look reached when the stamp wraps.
        object->setMarkStamp(0);
        if (object->generation <= g && object->loadState() == candidateState) {
            object->candidateStamp = result.stamp;
            ++result.candidates;
        } else {
            object->candidateStamp = 0;
        }
    }
    // Covers all generations and states, unlike candidates. With 100 visited and 90 reached, 10
    // are unreached, though perhaps only 3 of them are candidates.
    result.unreached = visited > result.reached ? visited - result.reached : 0;
    result.incomplete = markIncomplete_;
    workQueue_.clear(false);
    swapQueue_.clear(false);
    return result;
}

// The direct-reference test in destroyBegin protects only the object itself. If unreached X holds
// Y and another thread takes X, X would be spared but Y cleared under it; a new marking reaches
// both. At most four further passes are made, and an incomplete one ends the loop.
MarkResult Collector::confirmUnreached(const CollectorList& list, int32_t g, MarkResult result) {
    for (int attempt = 0; attempt < 4 && !result.incomplete; ++attempt) {
        bool taken = false;
        for (const CollectorNode* node = list.first(); node != list.end(); node = node->next) {
            gcObject* object = node->object;
            if (object != nullptr && object->markStamp() != result.stamp &&
                object->refCount() != 0) {
                taken = true;
                break;
            }
        }
        if (!taken) {
            break;
        }
        result = mark(g, STATE_LIVE);
    }
    return result;
}

// Finalising and destroying.

void Collector::finaliseOnce(gcObject* object, Context* ctx) {
    // The state ends as STATE_LIVE, so no later collection runs the finaliser again, and only a
    // new marking can make the object a candidate for destruction.
    if (!casState(object, STATE_FINALIZER_DUE, STATE_FINALIZING)) {
        return;
    }
    {
        // An exception the finaliser leaves behind belongs to the finaliser: the
        // code that happened to allocate continues as it was.
        PendingStateSave saved(ctx);
        object->finalize(ctx);
    }
    object->storeState(STATE_LIVE);
}

bool Collector::destroyBegin(gcObject* object, uint16_t flag) {
    object->countLock.acquire();
    // A direct reference taken since the marking keeps the object.
    if (std::atomic_ref<int32_t>(object->directRefs).load(std::memory_order_relaxed) != 0 ||
        !casState(object, STATE_LIVE, STATE_CLEARING)) {
        object->countLock.release();
        return false;
    }
    // A reference of the collector's own keeps the object in being through clear() and the state
    // changes; releaseRef below gives it back.
    std::atomic_ref<int32_t>(object->directRefs).store(1, std::memory_order_relaxed);
    object->countLock.release();
    object->clear();
    // Written before the release, after which the object may no longer exist.
    object->unlinkedBits = flag;
    object->storeState(STATE_CLEARED);
    // Frees the object at once unless other unreached objects still hold edges
    // to it; the last of them to be cleared frees it then.
    releaseRef(object);
    return true;
}

void Collector::destroyUnreached(CollectorList& list, uint8_t stamp, uint16_t flag) {
    for (CollectorNode* node = list.first(); node != list.end();) {
        CollectorNode* next = node->next;
        gcObject* object = node->object;
        // After destroyBegin the object pointer may be dangling, so the node is asked instead:
        // free() has set its object to null if the object is gone. Nodes stay linked during a
        // collection, so next remains usable too.
        if (object != nullptr && object->markStamp() != stamp && destroyBegin(object, flag) &&
            node->object != nullptr) {
            // Still held by edges: its own release takes it out of the lists.
            object->unlinkedBits = 0;
        }
        node = next;
    }
}

// Needs g below the oldest generation, as it uses list g + 1. The same node moves over, so the
// object's generationNode stays right, and its survivals are counted anew against the higher
// limit.
void Collector::promote(CollectorNode* node, uint32_t g) {
    gcObject* object = node->object;
    generations_[g].unlink(node);
    --generations_[g].count;
    generations_[g + 1].linkFront(node);
    ++generations_[g + 1].count;
    object->generation = static_cast<uint8_t>(g + 1);
    object->survivalCount = 0;
}

// Must run while collecting_ is still set and after the last walk. The counts are not touched, as
// free() has already lowered them.
void Collector::sweepEmptiedNodes() {
    if (emptiedNodes_ == 0) {
        return;
    }
    CollectorList* lists[] = {&allObjects_, &generations_[0], &generations_[1], &generations_[2],
                              &generations_[3]};
    for (CollectorList* list : lists) {
        for (CollectorNode* node = list->first(); node != list->end();) {
            CollectorNode* next = node->next;
            if (node->object == nullptr) {
                list->unlink(node);
                freeNode(node);
            }
            node = next;
        }
    }
    emptiedNodes_ = 0;
}

// Collections.

void Collector::collectGeneration(Context* ctx, int32_t g) {
    if (g < 0 || g >= static_cast<int32_t>(GENERATIONS)) {
        return;
    }
    uint32_t gen = static_cast<uint32_t>(g);
    section_.enter();
    // The section lets its own thread in again, so this test is what stops a collection nested in
    // a finaliser.
    if (collecting_) {
        section_.leave();
        return;
    }
    collecting_ = true;
    bool outerCollecting = collectingHere;
    collectingHere = true;
    CollectorList& list = generations_[gen];
    // This pass looks for finalisers still to run. If there are none, the unreached objects can be
    // destroyed on this same result.
    MarkResult result = mark(g, STATE_FINALIZER_DUE);
    if (result.unreached != 0 && !result.incomplete) {
        bool destroy = true;
        if (result.candidates != 0) {
            uint32_t limit = 20u << gen;
            for (CollectorNode* node = list.first(); node != list.end();) {
                CollectorNode* next = node->next;
                gcObject* object = node->object;
                if (object != nullptr) {
                    if (object->markStamp() != result.stamp) {
                        // Without a Context the object keeps STATE_FINALIZER_DUE, and
                        // destroyBegin, which accepts only STATE_LIVE, leaves it alone.
                        if (ctx != nullptr && object->refCount() == 0) {
                            finaliseOnce(object, ctx);
                        }
                    } else if (++object->survivalCount > limit && gen < GENERATIONS - 1) {
                        promote(node, gen);
                    }
                }
                node = next;
            }
            // A finaliser may have made its object, or others, reachable again, so the first
            // result no longer holds. Finalised objects are now live and count as candidates if
            // still unreached.
            result = mark(g, STATE_LIVE);
            destroy = result.candidates != 0 && !result.incomplete;
        }
        if (destroy) {
            result = confirmUnreached(list, g, result);
            if (!result.incomplete) {
                destroyUnreached(list, result.stamp, 1);
            }
        }
    }
    sweepEmptiedNodes();
    // When collecting leaves many objects, the next step waits for more. With base 0 and threshold
    // 160, 81 remaining objects in generation 0 raise it to 1,280, and the limit from 320 to
    // 2,560.
    if (list.count - list.base > list.threshold / 2 && list.threshold <= MAX_THRESHOLD) {
        list.threshold *= 8;
    }
    // Restored rather than cleared, so an enclosing full collection on this thread keeps its mark.
    collectingHere = outerCollecting;
    collecting_ = false;
    section_.leave();
}

void Collector::collectAll() {
    if (collectingHere) {
        return;
    }
    fullCondition_.acquire();
    // The collection that begins next is the first that began after this call.
    uint64_t wanted = fullBegun_ + 1;
    // If run 5 is in progress, begun is 5 and ended 4, so a caller wants 6. When run 5 ends, one
    // waiter starts run 6 and the others wait for it; all of them return once ended is 6.
    while (fullEnded_ < wanted) {
        if (fullRunning_) {
            fullCondition_.wait();
            continue;
        }
        fullRunning_ = true;
        uint64_t run = ++fullBegun_;
        // The lock is free during the run, so that other requests can come in and wait.
        fullCondition_.release();
        runFullCollection();
        fullCondition_.acquire();
        fullRunning_ = false;
        fullEnded_ = run;
        fullCondition_.wakeAll();
    }
    fullCondition_.release();
}

void Collector::runFullCollection() {
    bool outerStep = stepRunning;
    stepRunning = true;
    // Up to the end of the scope's release: a finaliser run here that asks for a
    // full collection must not wait for this one.
    collectingHere = true;
    {
        exec::ThreadAttachScope scope(machine_);
        Context* ctx = scope.context();
        section_.enter();
        if (!collecting_) {
            collecting_ = true;
            // Generations go up to 3, so GENERATIONS as the bound admits every object. Unlike a
            // step, a full collection neither promotes objects nor changes thresholds.
            MarkResult result = mark(GENERATIONS, STATE_FINALIZER_DUE);
            if (result.unreached != 0 && !result.incomplete) {
                bool destroy = true;
                if (result.candidates != 0) {
                    uint64_t ran = 0;
                    for (CollectorNode* node = allObjects_.first();
                         ctx != nullptr && ran < result.candidates && node != allObjects_.end();) {
                        CollectorNode* next = node->next;
                        gcObject* object = node->object;
                        if (object != nullptr && object->markStamp() != result.stamp &&
                            object->refCount() == 0 && object->loadState() == STATE_FINALIZER_DUE) {
                            finaliseOnce(object, ctx);
                            ++ran;
                        }
                        node = next;
                    }
                    result = mark(GENERATIONS, STATE_LIVE);
                    destroy = result.candidates != 0 && !result.incomplete;
                }
                if (destroy) {
                    result = confirmUnreached(allObjects_, GENERATIONS, result);
                    if (!result.incomplete) {
                        destroyUnreached(allObjects_, result.stamp, 2);
                    }
                }
            }
            sweepEmptiedNodes();
            collecting_ = false;
        }
        section_.leave();
    }
    collectingHere = false;
    stepRunning = outerStep;
}

// Statistics.

uint64_t Collector::objectCount() {
    // Waits for a collection on another thread to end. Objects queued in pending_ are still
    // included, as only free() lowers this number.
    section_.enter();
    uint64_t n = objectCount_;
    section_.leave();
    return n;
}

// Takes only the list's own lock, so it does not wait for a running collection.
uint64_t Collector::pendingCount() {
    qostl::qoSpinHold hold(pendingLock_);
    return pending_.size;
}

uint64_t Collector::generationCount(uint32_t g) {
    section_.enter();
    uint64_t n = g < GENERATIONS ? generations_[g].count : 0;
    section_.leave();
    return n;
}

uint64_t Collector::generationThreshold(uint32_t g) {
    section_.enter();
    uint64_t n = g < GENERATIONS ? generations_[g].threshold : 0;
    section_.leave();
    return n;
}

uint8_t Collector::markStamp() {
    section_.enter();
    uint8_t s = markStamp_;
    section_.leave();
    return s;
}

}  // namespace vm
