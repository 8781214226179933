#pragma once
// VirtualMachine: the one machine object of the process. This part holds the
// object model's share of it: the six object pools, the Collector, the
// new-object operations and their free operations, the roots, the type-class
// table that names the class standing for each primitive TypeCode, and the
// memory statistics. The class list and name map, the symbol records, the hook
// and handler lists, the native-library maps, the resolver, the debugger agent
// and the debug information belong with them (the fields marked below), as do
// the rest of init, releaseRoots and teardown.
//
// Collected objects are made only here: a block from the kind's pool, the
// constructor, then Collector::onAllocate, which may run one collection step
// before it registers the new object with one direct reference for the caller.
// They go back to their pool only through the Collector, which calls their
// free-to-pool operation, which calls the matching free operation here.

#include <cstdint>
#include <new>

#include "foundation/qovector.h"
#include "vm/collector.h"
#include "vm/pools.h"
#include "vm/value.h"

namespace vm {

class Array;
class Class;
class Closesure;
class Context;
class gcObject;

// Filled by VirtualMachine::getMemoryStats.
struct MemoryStats {
    uint64_t objectBlocks;
    uint64_t arrayBlocks;
    uint64_t classBlocks;
    uint64_t instanceBlocks;
    uint64_t contextBlocks;
    uint64_t closesureBlocks;
    uint64_t rwLocks;
    uint64_t monitorRecords;
    uint64_t heapBytesInUse;
    uint64_t heapBytesFree;
    uint64_t jsonNodeBytes;
    uint64_t arrayStorageBytes;
};

static_assert(sizeof(MemoryStats) == 96);

class VirtualMachine {
public:
    VirtualMachine();
    ~VirtualMachine();
    VirtualMachine(const VirtualMachine&) = delete;
    VirtualMachine& operator=(const VirtualMachine&) = delete;

    // Creates the six pools (Object, Array, Class, Instance, Closesure, Context),
    // binds the Collector, fills the type-class table and makes this the current
    // machine. False when a pool or the Collector could not be set up.
    bool init();

    // Full collections, then the roots are released, last first.
    void releaseRoots();
    // A full collection, every list node back to its pool, and the current
    // machine pointer cleared. Every object is gone afterwards when nothing else
    // holds one.
    void teardown();

    Collector& collector() { return collector_; }
    PoolSlot& poolSlot(PoolKind kind) { return pools_[kind]; }

    // New objects with one direct reference for the caller; null when no block
    // could be had. newContext also binds the Context to the calling thread.
    // Each kind's free-to-pool operation gives its block back through the
    // matching free operation (an object made here is never given to qoFree).
    // Further kinds use newPooled and freePooled with their pool kind.
    Array* newArray();
    Class* newClassObject();
    Context* newContext();
    Closesure* newClosesure();
    void freeArray(Array* array);
    void freeClassObject(Class* cls);
    void freeContext(Context* ctx);
    void freeClosesure(Closesure* closesure);

    // The machinery of the new operations, for every kind: a block of the kind's
    // pool, T constructed in it, registration.
    template <typename T>
    T* newPooled(PoolKind kind) {
        if (sizeof(T) > POOL_BLOCK_BYTES[kind]) {
            return nullptr;
        }
        uint64_t number = 0;
        void* block = pools_[kind].allocate(&number);
        if (block == nullptr) {
            return nullptr;
        }
        T* object = ::new (block) T();
        collector_.onAllocate(object, number);
        return object;
    }
    template <typename T>
    void freePooled(PoolKind kind, T* object) {
        object->~T();
        pools_[kind].free(object);
    }

    // Adds a direct reference and keeps the object to the end (releaseRoots).
    void addRoot(gcObject* object);
    // Marks the cell shared and keeps it to be cleared at shut-down.
    void addGlobalCell(Value* cell);
    void collectGarbage() { collector_.collectAll(); }

    // The class that stands for a primitive TypeCode (1 to 9): its ClassTable
    // cell, null when none is registered.
    Value* builtinClassCell(uint8_t typeCode);
    // Names the class number that stands for the TypeCode (class registration).
    void setTypeClass(uint8_t typeCode, int64_t classNumber);

    void getMemoryStats(MemoryStats& stats);

private:
    // The native-symbol map, library lock and library map, start and exit hook
    // lists come first.
    // For TypeCode 1 to 9, the class number of the class that stands for it.
    qostl::qoVector<int64_t> typeClassTable_;
    // Symbol records, name and body maps, application record, the three paths,
    // debugger agent, debug information, class list and class-name map follow.
    qostl::qoVector<Value*> globalCells_;
    // Deferred edges follow.
    PoolSlot pools_[POOL_KIND_COUNT];
    qostl::qoVector<gcObject*> roots_;
    // Crash handlers, signal handlers and their locks, and the native resolver
    // follow.
    Collector collector_;
};

// The machine of the process: set at the end of init, cleared by teardown.
VirtualMachine* currentMachine();

}  // namespace vm
