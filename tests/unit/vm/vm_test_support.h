#pragma once
// Shared fixture of the object-model tests: a Collector, a registered Context for
// the test thread, the exception classes the raisers need, and small object kinds
// that count their clears, finalisers and frees.

#include <gtest/gtest.h>

#include <atomic>
#include <new>

#include "exec/threads.h"
#include "foundation/memory.h"
#include "outer_try_block.h"
#include "vm/class.h"
#include "vm/collector.h"
#include "vm/context.h"
#include "vm/globals.h"
#include "vm/object.h"
#include "vm/value.h"

namespace vmtest {

using namespace vm;

template <typename T>
T* makeRegistered(Collector* collector) {
    void* block = qostl::qoAlloc(sizeof(T));
    T* object = ::new (block) T();
    collector->registerObject(object);
    return object;
}

struct Tally {
    std::atomic<int> clears{0};
    std::atomic<int> frees{0};
    std::atomic<int> finalizers{0};
};

inline Tally& tally() {
    static Tally t;
    return t;
}

// An object with one member cell that holds its target by an edge.
class TestObject : public Object {
public:
    TestObject() { field.setOwner(this); }

    void freeToPool(VirtualMachine*) override {
        tally().frees.fetch_add(1);
        this->~TestObject();
        qostl::qoFree(this);
    }
    void clear() override {
        tally().clears.fetch_add(1);
        field.clear();
        Object::clear();
    }
    void finalize(Context*) override {
        tally().finalizers.fetch_add(1);
        if (resurrectInto != nullptr) {
            resurrectInto->setObject(this);
        }
    }

    Value field;
    // A cell the finaliser stores the object into, keeping it alive.
    Value* resurrectInto = nullptr;
};

// Stands in for an Array: answers the array type test with a fixed answer.
class FakeArray : public Object {
public:
    FakeArray() {
        setKind(KIND_ARRAY);
        setTypeCode(TYPE_INT);
    }
    void freeToPool(VirtualMachine*) override {
        this->~FakeArray();
        qostl::qoFree(this);
    }
    bool isArray() override { return true; }
    void* dataPointer() override { return storage; }
    bool isInstanceOfArray(Context*, Value*, int32_t dimensions) override {
        return dimensions == acceptedDimensions;
    }

    int32_t acceptedDimensions = 0;
    int32_t storage[4] = {1, 2, 3, 4};
};

// Stands in for an inner-class link.
class FakeInstanceLink : public Object {
public:
    FakeInstanceLink() { setKind(KIND_INSTANCE); }
    void freeToPool(VirtualMachine*) override {
        this->~FakeInstanceLink();
        qostl::qoFree(this);
    }
    bool isInstanceLink() override { return true; }
};

class VmTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(collector.init(nullptr));
        startObjects = collector.objectCount();
        startStrings = runtimeCounters().stringBufferCount.load();
        startStringBytes = runtimeCounters().stringBufferBytes.load();
        ctx = Context::create(&collector, nullptr);
        ASSERT_TRUE(exec::registerRunningThread(ctx));
        ASSERT_TRUE(openOuterTryBlock(ctx));
        WellKnownClasses& wk = wellKnownClasses();
        wk.nullPointerException = newClass();
        wk.classCastException = newClass();
        wk.outOfMemoryException = newClass();
        wk.string = newClass();
        wk.string->setTypeNumber(TYPE_STRING);
        ASSERT_TRUE(
            wk.outOfMemoryException->newInstance(ctx, &preallocatedExceptions().outOfMemory));
    }

    void TearDown() override {
        preallocatedExceptions().outOfMemory.clear();
        ctx->pendingException.clear();
        exec::unregisterRunningThread(ctx);
        releaseRef(ctx);
        WellKnownClasses& wk = wellKnownClasses();
        Class* classes[] = {wk.nullPointerException, wk.classCastException, wk.outOfMemoryException,
                            wk.string};
        wk = WellKnownClasses{};
        for (Class* cls : classes) {
            releaseRef(cls);
        }
        EXPECT_EQ(collector.objectCount(), startObjects) << "objects left alive";
        EXPECT_EQ(runtimeCounters().stringBufferCount.load(), startStrings);
        EXPECT_EQ(runtimeCounters().stringBufferBytes.load(), startStringBytes);
    }

    Class* newClass() { return Class::create(&collector); }

    TestObject* newObject() { return makeRegistered<TestObject>(&collector); }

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

    void clearPending() { dropPendingException(ctx); }

    Collector collector;
    Context* ctx = nullptr;
    uint64_t startObjects = 0;
    int64_t startStrings = 0;
    int64_t startStringBytes = 0;
};

}  // namespace vmtest
