#include "vm/gcobject.h"

#include "exec/threads.h"
#include "vm/collector.h"
#include "vm/context.h"
#include "vm/globals.h"

namespace vm {

namespace {

static_assert(sizeof(EdgeMap::Map::Node) == 48, "edge-map nodes are the edge pool's blocks");

void* allocateEdgeNode(uint64_t byteCount, const void*, uint8_t) {
    if (byteCount > 48) {
        return nullptr;
    }
    return edgeNodePool().allocateMaking(0, 48, 1024, 8);
}

void freeEdgeNode(void* node) {
    edgeNodePool().free(node);
}

int32_t load(const int32_t& v) {
    return std::atomic_ref<int32_t>(const_cast<int32_t&>(v)).load(std::memory_order_relaxed);
}
void store(int32_t& v, int32_t value) {
    std::atomic_ref<int32_t>(v).store(value, std::memory_order_relaxed);
}

// Edge changes run under the target's collector's edge lock in shared mode, so
// that a marking, which takes it exclusively, sees a graph that holds still.
class EdgeChange {
public:
    explicit EdgeChange(gcObject* target)
        : lock_(target->collector != nullptr ? &target->collector->edgeLock() : nullptr) {
        if (lock_ != nullptr) {
            lock_->lockShared();
        }
    }
    ~EdgeChange() {
        if (lock_ != nullptr) {
            lock_->unlockShared();
        }
    }
    EdgeChange(const EdgeChange&) = delete;
    EdgeChange& operator=(const EdgeChange&) = delete;

private:
    ValueReadLock* lock_;
};

// True when the counts are (no edges, one reference): the holder of that last
// reference destroys the object. Called with the count lock held.
bool lastHoldLocked(gcObject* object) {
    return load(object->inboundEdges) == 0 && load(object->directRefs) == 1;
}

void freeObject(gcObject* object) {
    if (object->collector != nullptr) {
        object->collector->free(object);
    } else {
        object->freeToPool(nullptr);
    }
}

}  // namespace

EdgeMap::EdgeMap() {
    map.setNodeHooks(&allocateEdgeNode, &freeEdgeNode);
}

bool EdgeMap::add(gcObject* target) {
    qostl::qoSpinHold hold(lock);
    Map::Node* node = map.insertUnique(target, 0, false);
    if (node == nullptr) {
        return false;
    }
    ++node->value;
    return true;
}

void EdgeMap::remove(gcObject* target) {
    qostl::qoSpinHold hold(lock);
    Map::Node* node = map.findNode(target);
    if (node == nullptr) {
        return;
    }
    if (node->value <= 1) {
        map.eraseNode(node);
    } else {
        --node->value;
    }
}

uint64_t EdgeMap::edgesTo(gcObject* target) {
    qostl::qoSpinHold hold(lock);
    Map::Node* node = map.findNode(target);
    return node == nullptr ? 0 : node->value;
}

void EdgeMap::collectUnmarked(qostl::qoVector<gcObject*>& out, uint8_t stamp) {
    qostl::qoSpinHold hold(lock);
    for (Map::Iterator it = map.begin(); !it.atEnd; ++it) {
        if (it.key()->markStamp() != stamp) {
            out.pushBack(it.key());
        }
    }
}

gcObject::gcObject()
    : inboundEdges(0),
      directRefs(0),
      generationNode(nullptr),
      allObjectsNode(nullptr),
      collector(nullptr),
      survivalCount(0),
      objectKind(KIND_OBJECT),
      state(STATE_LIVE),
      unlinkedBits(0),
      generation(0),
      stamp(0),
      candidateStamp(0) {}

void gcObject::freeToPool(VirtualMachine*) {}
void gcObject::clear() {}
void gcObject::finalize(Context*) {}

void addRef(gcObject* object) {
    qostl::qoSpinHold hold(object->countLock);
    store(object->directRefs, load(object->directRefs) + 1);
}

void releaseRef(gcObject* object) {
    object->countLock.acquire();
    if (lastHoldLocked(object)) {
        object->countLock.release();
        destroyObject(object);
        return;
    }
    store(object->directRefs, load(object->directRefs) - 1);
    object->countLock.release();
}

void addEdge(gcObject* target, gcObject* owner, gcObject* previous) {
    bool recorded;
    {
        EdgeChange change(target);
        recorded = owner->edgeMap.add(target);
    }
    {
        qostl::qoSpinHold hold(target->countLock);
        store(target->inboundEdges, load(target->inboundEdges) + 1);
        if (!recorded) {
            // The map could not record the edge, so a marking would not see it.
            // A direct reference that is never given back keeps the target safe
            // from the Collector; the edge itself is counted as usual.
            store(target->directRefs, load(target->directRefs) + 1);
        }
    }
    if (previous != nullptr) {
        removeEdge(previous, owner);
    }
}

void removeEdge(gcObject* target, gcObject* owner) {
    {
        EdgeChange change(target);
        owner->edgeMap.remove(target);
    }
    if (dropInbound(target)) {
        destroyObject(target);
    }
}

bool dropInbound(gcObject* target) {
    qostl::qoSpinHold hold(target->countLock);
    if (load(target->inboundEdges) == 1 && load(target->directRefs) == 0) {
        store(target->inboundEdges, 0);
        store(target->directRefs, 1);
        return true;
    }
    store(target->inboundEdges, load(target->inboundEdges) - 1);
    return false;
}

void destroyObject(gcObject* object) {
    std::atomic_ref<uint16_t> state(object->state);
    for (;;) {
        uint16_t old = state.fetch_and(static_cast<uint16_t>(~1u), std::memory_order_acq_rel);
        switch (old) {
            case STATE_CLEARED:
                freeObject(object);
                return;
            case STATE_LIVE: {
                Collector* collector = object->collector;
                if (collector == nullptr) {
                    object->clear();
                    object->freeToPool(nullptr);
                    return;
                }
                if (!collector->beginDestroying(object)) {
                    return;
                }
                object->clear();
                collector->free(object);
                collector->drainPending();
                collector->endDestroying();
                return;
            }
            case STATE_FINALIZER_DUE: {
                {
                    Collector* collector = object->collector;
                    exec::ThreadAttachScope scope(collector != nullptr ? collector->machine()
                                                                       : nullptr);
                    // Without a Context no script code can run; the object is then
                    // destroyed without its finaliser.
                    // An exception the finaliser leaves pending belongs to it, not
                    // to the code whose release happened to end the object.
                    if (scope.context() != nullptr) {
                        PendingStateSave saved(scope.context());
                        object->finalize(scope.context());
                    }
                }
                state.store(STATE_LIVE, std::memory_order_release);
                object->countLock.acquire();
                if (lastHoldLocked(object)) {
                    object->countLock.release();
                    continue;
                }
                // The finaliser stored the object somewhere: it lives on.
                store(object->directRefs, load(object->directRefs) - 1);
                object->countLock.release();
                return;
            }
            default: {
                qostl::qoSpinHold hold(object->countLock);
                store(object->directRefs, load(object->directRefs) - 1);
                return;
            }
        }
    }
}

}  // namespace vm
