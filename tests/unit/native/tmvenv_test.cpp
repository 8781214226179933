// The callback interface on a machine without an image: pooled Values given back
// only once and only when pooled, copies of the interface and the Context's
// count, Contexts that belong to other threads, and the unbinding of one library
// record among several bound from one file. Whole programs drive every slot from
// C in tests/scripts/plugins/.

#include "native/tmvenv.h"

#include <gtest/gtest.h>

#include <thread>

#include "exec/image_format.h"
#include "exec/threads.h"
#include "native/plugins.h"
#include "vm/context.h"
#include "vm/globals.h"
#include "vm/nativesymbols.h"
#include "vm/valuepool.h"
#include "vm/virtualmachine.h"

namespace {

class TmvEnvTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(machine.init());
        native::installNativeLibraries(machine);
        ctx = machine.newContext();
        ASSERT_NE(ctx, nullptr);
        ASSERT_TRUE(pool().create());
        env = native::makeTmvEnv(ctx);
        T = env.table;
    }
    void TearDown() override {
        vm::releaseRef(ctx);
        machine.releaseRoots();
        machine.teardown();
        pool().destroy();
    }
    static vm::ValuePool& pool() { return vm::runtimeGlobals().valuePool; }

    vm::VirtualMachine machine;
    vm::Context* ctx = nullptr;
    TmvEnv env{};
    const TmvEnvTable* T = nullptr;
};

// A Value freed twice, or one the pool never handed out, is left alone: the pool
// would otherwise hand one block out twice.
TEST_F(TmvEnvTest, FreeValueGivesBackOnlyLivePooledValues) {
    TmvValue* cell = T->newValue(&env);
    ASSERT_NE(cell, nullptr);
    ASSERT_TRUE(T->setString(&env, env.context, cell, "pooled", 6));
    uint64_t before = pool().blockCount();
    T->freeValue(&env, cell);
    EXPECT_EQ(pool().blockCount(), before - 1);
    T->freeValue(&env, cell);
    EXPECT_EQ(pool().blockCount(), before - 1) << "a second free changes nothing";

    vm::Value own;
    own.setInt(5);
    T->freeValue(&env, native::asTmvValue(&own));
    EXPECT_EQ(own.typeCode(), vm::TYPE_INT) << "a cell of the caller's is not cleared";
    TmvValue* inside = reinterpret_cast<TmvValue*>(reinterpret_cast<uint8_t*>(cell) + 8);
    T->freeValue(&env, inside);

    TmvValue* a = T->newValue(&env);
    TmvValue* b = T->newValue(&env);
    ASSERT_NE(a, nullptr);
    ASSERT_NE(b, nullptr);
    EXPECT_NE(a, b);
    EXPECT_TRUE(pool().isLive(native::asValue(a)));
    EXPECT_FALSE(pool().isLive(&own));
    T->freeValue(&env, a);
    T->freeValue(&env, b);
}

// Many cells live at once: the table of live cells grows and every cell is
// found again, in any order of giving back.
TEST_F(TmvEnvTest, ThousandsOfLiveCellsAreEachGivenBackOnce) {
    constexpr int N = 5000;
    std::vector<TmvValue*> cells;
    for (int i = 0; i < N; ++i) {
        cells.push_back(T->newValue(&env));
        ASSERT_NE(cells.back(), nullptr);
        T->setInt(&env, cells.back(), i);
    }
    uint64_t before = pool().blockCount();
    for (int i = 0; i < N; i += 2) {
        T->freeValue(&env, cells[i]);
    }
    for (int i = 0; i < N; ++i) {
        EXPECT_EQ(pool().isLive(native::asValue(cells[i])), i % 2 == 1) << i;
    }
    for (int i = N - 1; i >= 0; --i) {
        T->freeValue(&env, cells[i]);
    }
    EXPECT_EQ(pool().blockCount(), before - N);
}

// A copy holds one reference on its Context until releaseEnv; only live copies
// are released, and the destructor with bit 0 frees a copy's memory alone.
TEST_F(TmvEnvTest, CopiesKeepTheContextCountAndAreReleasedOnce) {
    int32_t count = ctx->refCount();
    TmvEnv* copy = T->cloneEnv(&env);
    ASSERT_NE(copy, nullptr);
    EXPECT_EQ(copy->table, T);
    EXPECT_EQ(copy->context, env.context);
    EXPECT_EQ(ctx->refCount(), count + 1);
    T->releaseEnv(&env, &env);
    EXPECT_EQ(ctx->refCount(), count + 1) << "the hook's interface is no copy";
    T->releaseEnv(&env, copy);
    EXPECT_EQ(ctx->refCount(), count);
    T->releaseEnv(&env, copy);
    EXPECT_EQ(ctx->refCount(), count) << "released once only";

    copy = T->cloneEnv(&env);
    ASSERT_NE(copy, nullptr);
    EXPECT_EQ(T->deletingDestructor(copy, 0), copy);
    EXPECT_EQ(T->deletingDestructor(copy, 1), copy);
    EXPECT_EQ(ctx->refCount(), count + 1) << "the destructor releases nothing";
    T->releaseEnv(&env, copy);
    EXPECT_EQ(ctx->refCount(), count + 1) << "a freed copy is no longer live";
    EXPECT_EQ(T->deletingDestructor(&env, 1), nullptr);
    vm::releaseRef(ctx);
}

// A Context of another thread is not the caller's: nothing is pushed, made or
// run on it, and no error is raised on it. Inside a hook the hook's Context is
// the thread's own even while it is not listed.
TEST_F(TmvEnvTest, OperationsOnAContextActOnlyOnTheCallersOwn) {
    vm::Value v;
    v.setInt(1);
    uint64_t depth = ctx->stackSize();
    T->pushValue(&env, env.context, native::asTmvValue(&v));
    EXPECT_EQ(ctx->stackSize(), depth) << "not listed and no hook runs: not this thread's";
    {
        native::HookScope hook(ctx);
        EXPECT_TRUE(native::isOwnContext(ctx));
        uint8_t isNew = 9;
        EXPECT_EQ(T->attachCurrentThread(&env, &isNew), env.context);
        EXPECT_EQ(isNew, 0);
        T->pushValue(&env, env.context, native::asTmvValue(&v));
        EXPECT_EQ(ctx->stackSize(), depth + 1);
        ctx->localsStack->popSlots(1);
    }
    ASSERT_TRUE(exec::registerRunningThread(ctx));
    EXPECT_TRUE(native::isOwnContext(ctx));
    std::thread other([&] {
        EXPECT_FALSE(native::isOwnContext(ctx));
        EXPECT_EQ(native::ownContext(), nullptr);
        T->pushValue(&env, env.context, native::asTmvValue(&v));
        T->throwException(&env, env.context, "from the wrong thread");
        EXPECT_EQ(T->invoke(&env, env.context, native::asTmvValue(&v), nullptr, 0), nullptr);
        T->detachThread(&env, env.context);
    });
    other.join();
    EXPECT_EQ(ctx->stackSize(), depth);
    EXPECT_EQ(ctx->exceptionPending, 0);
    EXPECT_EQ(exec::findThreadNoRef(ctx->threadId), ctx) << "not detached by another thread";
    T->detachThread(&env, env.context);
    EXPECT_EQ(exec::findThreadNoRef(ctx->threadId), ctx) << "not made by attachCurrentThread";
    exec::unregisterRunningThread(ctx);
}

// A plug-in thread attaches (a new Context, listed), finds the same Context
// again, and detaches; one that ends attached is detached as it ends, so the
// end-of-program wait returns.
TEST_F(TmvEnvTest, AttachedThreadsLeaveRunningThreadsWhenTheyDetachOrEnd) {
    for (bool detach : {true, false}) {
        SCOPED_TRACE(detach);
        TmvContext* seen = nullptr;
        std::thread plugin([&] {
            uint8_t isNew = 0;
            seen = T->attachCurrentThread(&env, &isNew);
            EXPECT_EQ(isNew, 1);
            ASSERT_NE(seen, nullptr);
            EXPECT_NE(seen, env.context);
            EXPECT_EQ(exec::findThreadNoRef(native::asContext(seen)->threadId),
                      native::asContext(seen));
            uint8_t again = 1;
            EXPECT_EQ(T->attachCurrentThread(&env, &again), seen);
            EXPECT_EQ(again, 0);
            if (detach) {
                T->detachThread(&env, seen);
                EXPECT_EQ(exec::runningThreadCount(), 0u);
            }
        });
        plugin.join();
        exec::waitAllThreads();
        EXPECT_EQ(exec::runningThreadCount(), 0u);
    }
}

// One file serves several library records: unbinding one record's functions
// leaves the functions of the others, bound from the same module, bound.
TEST(NativeSymbolRecords, UnbindingOneRecordKeepsTheOthersOfTheModule) {
    vm::NativeSymbolTable table;
    alignas(8) uint8_t records[3][exec::FUNCTION_RECORD_SIZE] = {};
    int module = 0;
    int functions[3] = {};
    for (int i = 0; i < 3; ++i) {
        exec::storeI64(records[i] + exec::FUNCTION_DISPLACEMENT, 100 + i);
        vm::NativeSymbol symbol{
            &module, "f", 1, "lib", 3, records[i] + exec::FUNCTION_DISPLACEMENT, &functions[i]};
        ASSERT_TRUE(table.add(symbol));
    }
    table.removeRecords(&module, records[1], records[1] + exec::FUNCTION_RECORD_SIZE);
    EXPECT_EQ(exec::loadI64(records[0] + exec::FUNCTION_DISPLACEMENT), 100);
    EXPECT_EQ(exec::loadI64(records[1] + exec::FUNCTION_DISPLACEMENT), 0);
    EXPECT_EQ(exec::loadI64(records[2] + exec::FUNCTION_DISPLACEMENT), 102);
    vm::NativeSymbol found;
    EXPECT_TRUE(table.find(&functions[0], &found));
    EXPECT_FALSE(table.find(&functions[1], &found));
    EXPECT_EQ(table.functionCount(), 2u);
    table.removeModule(&module);
    EXPECT_EQ(exec::loadI64(records[0] + exec::FUNCTION_DISPLACEMENT), 0);
    EXPECT_EQ(exec::loadI64(records[2] + exec::FUNCTION_DISPLACEMENT), 0);
    EXPECT_EQ(table.moduleCount(), 0u);
}

}  // namespace
