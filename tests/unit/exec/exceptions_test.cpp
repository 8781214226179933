// The choice of a catch clause and the unwinding to a try frame, on a Context
// of a machine without built-in classes.

#include "exec/exceptions.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <vector>

#include "vm/class.h"
#include "vm/context.h"
#include "vm/gcobject.h"
#include "vm/tryframe.h"
#include "vm/value.h"
#include "vm/virtualmachine.h"

namespace {

class TryFrameTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(machine.init());
        ctx = machine.newContext();
        ASSERT_NE(ctx, nullptr);
        frame = vm::TryFrame::create();
        ASSERT_NE(frame, nullptr);
    }
    void TearDown() override {
        vm::TryFrame::destroy(frame);
        if (ctx->currentTryFrame == frame) {
            ctx->currentTryFrame = nullptr;
        }
        for (vm::Value& cell : superCells) {
            cell.clear();
        }
        for (vm::Class* cls : classes) {
            vm::releaseRef(cls);
        }
        vm::releaseRef(ctx);
        machine.releaseRoots();
        machine.teardown();
    }

    // A loaded class whose superclass is super (none for null).
    vm::Class* makeClass(vm::Class* super) {
        vm::Class* cls = machine.newClassObject();
        EXPECT_NE(cls, nullptr);
        if (super != nullptr) {
            vm::Value& cell = superCells[classes.size()];
            cell.setObject(super);
            cls->setSuperclassCell(&cell);
        }
        classes.push_back(cls);
        return cls;
    }
    void addClause(vm::Class* cls, const uint8_t* handler) {
        frame->catchMap.insert(cls, handler);
        vm::addRef(cls);
    }
    // The handler the frame picks for an instance of the class; null for none.
    const uint8_t* pick(vm::Class* cls) {
        vm::Value instance;
        EXPECT_TRUE(cls->newInstance(ctx, &instance));
        const uint8_t* handler = nullptr;
        if (!exec::findCatchHandler(frame, instance.objectPayload(), &handler)) {
            handler = nullptr;
        }
        instance.clear();
        return handler;
    }

    vm::VirtualMachine machine;
    vm::Context* ctx = nullptr;
    vm::TryFrame* frame = nullptr;
    std::vector<vm::Class*> classes;
    vm::Value superCells[8];
};

TEST_F(TryFrameTest, ExactClassFirstThenTheLowestAssignableClassWins) {
    // base <- middle <- leaf, and an unrelated class.
    vm::Class* base = makeClass(nullptr);
    vm::Class* middle = makeClass(base);
    vm::Class* leaf = makeClass(middle);
    vm::Class* other = makeClass(nullptr);
    static const uint8_t handlers[4] = {};
    const uint8_t* forBase = &handlers[0];
    const uint8_t* forMiddle = &handlers[1];
    const uint8_t* forOther = &handlers[2];
    addClause(base, forBase);
    addClause(middle, forMiddle);
    addClause(other, forOther);
    // Both superclass clauses match a leaf: the one whose class lies lower.
    const uint8_t* lower = std::less<const void*>()(base, middle) ? forBase : forMiddle;

    struct Case {
        vm::Class* thrown;
        const uint8_t* handler;
    } cases[] = {
        {middle, forMiddle},  // its own clause, although base may lie lower
        {base, forBase},
        {other, forOther},
        {leaf, lower},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(pick(c.thrown), c.handler);
    }
}

TEST_F(TryFrameTest, NoClauseOfASubclassOrUnrelatedClassMatches) {
    vm::Class* base = makeClass(nullptr);
    vm::Class* middle = makeClass(base);
    vm::Class* other = makeClass(nullptr);
    static const uint8_t handler = 0;
    addClause(middle, &handler);
    addClause(other, &handler);
    EXPECT_EQ(pick(base), nullptr);
}

TEST_F(TryFrameTest, SecondClauseForAClassReplacesTheHandlerAndHoldsOneReference) {
    vm::Class* cls = makeClass(nullptr);
    static const uint8_t handlers[2] = {};
    int32_t before = cls->refCount();
    addClause(cls, &handlers[0]);
    frame->catchMap.insert(cls, &handlers[1]);
    EXPECT_EQ(pick(cls), &handlers[1]);
    frame->clear();
    EXPECT_EQ(cls->refCount(), before);
}

TEST_F(TryFrameTest, UnwindingEndsWhenTheSavedCountsCannotBeReached) {
    // A frame that claims more saved frames and locals stacks than exist: the
    // unwinding stops instead of popping for ever, and restores the rest.
    ctx->callStack.pushBack(4);
    ctx->callStack.pushBack(8);
    ctx->pushCallFrame(0);
    frame->savedFrameBases = 50;
    frame->savedLocalsStacks = 3;
    frame->savedCallStack = 1;
    ctx->currentTryFrame = frame;
    exec::unwindToTryFrame(ctx);
    EXPECT_EQ(ctx->callStack.size, 1u);
    EXPECT_EQ(ctx->runBase, 0u);
}

TEST_F(TryFrameTest, UnwindingLeavesClosureFramesAsTheirReturnDoes) {
    vm::Value marker;
    marker.setInt(7);
    ctx->pushLocal(marker);
    frame->snapshot(ctx);
    ctx->currentTryFrame = frame;
    // Two calls, the second into a closure frame that made a call of its own.
    for (int i = 0; i < 2; ++i) {
        ctx->callStack.pushBack(static_cast<uint64_t>(10 + i));
        ctx->pushLocal(marker);
        ctx->pushCallFrame(1);
    }
    ASSERT_TRUE(ctx->openClosureFrame(3));
    ctx->callStack.pushBack(20);
    ctx->pushCallFrame(0);
    ASSERT_EQ(ctx->savedLocalsStacks.size, 1u);

    exec::unwindToTryFrame(ctx);
    EXPECT_EQ(ctx->savedLocalsStacks.size, frame->savedLocalsStacks);
    EXPECT_EQ(ctx->localsStack->savedBases().size, frame->savedFrameBases);
    EXPECT_EQ(static_cast<int64_t>(ctx->localsStack->size()), frame->savedLocalsCells);
    EXPECT_EQ(ctx->callStack.size, 0u);
    EXPECT_EQ(ctx->localsStack->fromTop(0)->rawInt(), 7);
}

}  // namespace
