#pragma once
// Shared fixture of the tests that need a whole machine: a VirtualMachine with no
// image, a registered Context for the test thread, the well-known classes the
// raisers need with the three preallocated exceptions, and two object kinds of
// their own: TestNode (two member cells, a finaliser that counts, can resurrect
// itself or run a hook) and TinyNode (one raw edge, small enough for the Object
// pool). The fixture checks at the end that every pool holds what it held at
// the start and that the array-storage counter is back.

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <new>
#include <vector>

#include "exec/threads.h"
#include "outer_try_block.h"
#include "vm/array.h"
#include "vm/class.h"
#include "vm/collector.h"
#include "vm/context.h"
#include "vm/globals.h"
#include "vm/object.h"
#include "vm/pools.h"
#include "vm/value.h"
#include "vm/virtualmachine.h"

namespace machinetest {

using namespace vm;

struct NodeTally {
    std::atomic<int> clears{0};
    std::atomic<int> frees{0};
    std::atomic<int> finalizers{0};

    void reset() {
        clears = 0;
        frees = 0;
        finalizers = 0;
    }
};

inline NodeTally& nodeTally() {
    static NodeTally t;
    return t;
}

// A collected test object in the Class pool: two member cells whose objects are
// edges from it.
class TestNode : public Object {
public:
    TestNode() {
        link.setOwner(this);
        other.setOwner(this);
    }

    void freeToPool(VirtualMachine* machine) override {
        nodeTally().frees.fetch_add(1);
        machine->freePooled(POOL_CLASS, this);
    }
    void clear() override {
        nodeTally().clears.fetch_add(1);
        if (clearHook) {
            clearHook();
        }
        link.clear();
        other.clear();
        if (raw != nullptr) {
            gcObject* target = raw;
            raw = nullptr;
            removeEdge(target, this);
        }
        Object::clear();
    }
    void finalize(Context* ctx) override {
        nodeTally().finalizers.fetch_add(1);
        if (resurrectInto != nullptr) {
            resurrectInto->setObject(this);
        }
        if (hook) {
            hook(ctx);
        }
    }

    // An edge to an object that no cell can hold (a Context).
    void holdRaw(gcObject* target) {
        raw = target;
        addEdge(target, this, nullptr);
    }

    Value link;
    Value other;
    gcObject* raw = nullptr;
    // A cell the finaliser stores the object into, keeping it alive.
    Value* resurrectInto = nullptr;
    std::function<void(Context*)> hook;
    std::function<void()> clearHook;
};

// A small collected object in the Object pool holding one raw edge.
class TinyNode : public Object {
public:
    void freeToPool(VirtualMachine* machine) override {
        nodeTally().frees.fetch_add(1);
        machine->freePooled(POOL_OBJECT, this);
    }
    void clear() override {
        nodeTally().clears.fetch_add(1);
        setNext(nullptr);
        Object::clear();
    }
    void setNext(Object* target) {
        Object* old = next;
        next = target;
        if (target != nullptr) {
            addEdge(target, this, nullptr);
        }
        if (old != nullptr) {
            removeEdge(old, this);
        }
    }

    Object* next = nullptr;
};

static_assert(sizeof(TestNode) <= POOL_BLOCK_BYTES[POOL_CLASS]);
static_assert(sizeof(TinyNode) <= POOL_BLOCK_BYTES[POOL_OBJECT]);

class MachineTest : public ::testing::Test {
protected:
    void SetUp() override {
        nodeTally().reset();
        startArrayBytes = runtimeCounters().arrayStorageBytes.load();
        startStrings = runtimeCounters().stringBufferCount.load();
        ASSERT_TRUE(machine.init());
        ctx = machine.newContext();
        ASSERT_NE(ctx, nullptr);
        ASSERT_TRUE(exec::registerRunningThread(ctx));
        WellKnownClasses& wk = wellKnownClasses();
        wk.object = newClass();
        wk.string = newClass();
        wk.string->setTypeNumber(TYPE_STRING);
        wk.nullPointerException = newClass();
        wk.classCastException = newClass();
        wk.outOfMemoryException = newClass();
        wk.divByZeroException = newClass();
        wk.arrayStoreException = newClass();
        wk.indexOutOfBoundsException = newClass();
        wk.illegalArgumentException = newClass();
        PreallocatedExceptions& pre = preallocatedExceptions();
        ASSERT_TRUE(wk.outOfMemoryException->newInstance(ctx, &pre.outOfMemory));
        ASSERT_TRUE(wk.divByZeroException->newInstance(ctx, &pre.divByZero));
        ASSERT_TRUE(wk.arrayStoreException->newInstance(ctx, &pre.arrayStore));
        ASSERT_TRUE(vmtest::openOuterTryBlock(ctx));
        for (uint32_t k = 0; k < POOL_KIND_COUNT; ++k) {
            startBlocks[k] = machine.poolSlot(static_cast<PoolKind>(k)).blockCount();
        }
    }

    void TearDown() override {
        ctx->pendingException.clear();
        PreallocatedExceptions& pre = preallocatedExceptions();
        pre.outOfMemory.clear();
        pre.divByZero.clear();
        pre.arrayStore.clear();
        // The classes go first: they hold the array-type descriptors made for them.
        for (Class* cls : classes) {
            releaseRef(cls);
        }
        wellKnownClasses() = WellKnownClasses{};
        machine.collectGarbage();
        for (uint32_t k = 0; k < POOL_KIND_COUNT; ++k) {
            EXPECT_EQ(machine.poolSlot(static_cast<PoolKind>(k)).blockCount(), startBlocks[k])
                << "pool " << k << " holds other blocks than at the start";
        }
        exec::unregisterRunningThread(ctx);
        releaseRef(ctx);
        machine.releaseRoots();
        machine.teardown();
        for (uint32_t k = 0; k < POOL_KIND_COUNT; ++k) {
            EXPECT_EQ(machine.poolSlot(static_cast<PoolKind>(k)).blockCount(), 0u)
                << "pool " << k << " keeps blocks after teardown";
        }
        EXPECT_EQ(runtimeCounters().arrayStorageBytes.load(), startArrayBytes);
        EXPECT_EQ(runtimeCounters().stringBufferCount.load(), startStrings);
    }

    // A class outside the pools (the class object kind is completed elsewhere);
    // released by the fixture.
    Class* newClass() {
        Class* cls = Class::create(&machine.collector());
        classes.push_back(cls);
        return cls;
    }

    TestNode* newNode() { return machine.newPooled<TestNode>(POOL_CLASS); }
    TinyNode* newTiny() { return machine.newPooled<TinyNode>(POOL_OBJECT); }

    // Registered without the allocation's step trigger, for tests that count
    // list lengths exactly.
    TinyNode* newTinyQuietly() {
        uint64_t number = 0;
        void* block = machine.poolSlot(POOL_OBJECT).allocate(&number);
        TinyNode* node = ::new (block) TinyNode();
        machine.collector().registerObject(node);
        return node;
    }

    // The class of the pending exception, or null when none is pending.
    Class* pendingClass() {
        Value& pending = ctx->pendingException;
        if (pending.typeCode() != TYPE_OBJECT) {
            return nullptr;
        }
        Object* instance = pending.objectPayload();
        if (instance->kind() != KIND_CLASS) {
            return nullptr;
        }
        return static_cast<Class*>(static_cast<Class*>(instance)->parentLink());
    }
    // The pending exception object itself (the preallocated ones are compared by
    // identity).
    Object* pendingObject() {
        Value& pending = ctx->pendingException;
        return pending.typeCode() == TYPE_OBJECT ? pending.objectPayload() : nullptr;
    }
    void clearPending() { vmtest::dropPendingException(ctx); }

    int clears() { return nodeTally().clears.load(); }
    int frees() { return nodeTally().frees.load(); }
    int finalizers() { return nodeTally().finalizers.load(); }

    VirtualMachine machine;
    Context* ctx = nullptr;
    std::vector<Class*> classes;
    uint64_t startBlocks[POOL_KIND_COUNT] = {};
    int64_t startArrayBytes = 0;
    int64_t startStrings = 0;
};

}  // namespace machinetest
