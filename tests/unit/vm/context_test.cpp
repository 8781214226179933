// Context and Closesure: a new Context, frames of the locals stack, cells that
// keep their addresses while the stack grows, clearing, the pending-state save,
// and ThreadAttachScope.

#include "vm/context.h"

#include <thread>

#include "exec/threads.h"
#include "foundation/clock.h"
#include "unit/vm/machine_test_support.h"
#include "vm/memorybound.h"
#include "vm/tryframe.h"

namespace machinetest {
namespace {

// Tests here work on the fixture's own Context, which belongs to the calling thread, or make a
// second one when they need a Context in its initial state.
class ContextTest : public MachineTest {
protected:
    Closesure* stack() { return ctx->localsStack; }

    // Pushes from, from + 1 and so on, so a cell's value tells where it was pushed. A failed
    // assertion ends this helper, not the test that called it.
    void pushInts(Closesure* c, int from, int count) {
        for (int i = 0; i < count; ++i) {
            Value v;
            v.setInt(from + i);
            ASSERT_TRUE(c->pushValue(v));
        }
    }
    // A null cell or one that is not an int is recorded as a failure and yields -1, so the
    // caller's comparison fails as well instead of reading through null.
    static int32_t intAt(Value* cell) {
        int32_t v = -1;
        EXPECT_NE(cell, nullptr);
        if (cell != nullptr) {
            EXPECT_TRUE(cell->getInt(v));
        }
        return v;
    }
};

TEST_F(ContextTest, NewContextStartsEmptyOnTheCallingThread) {
    Context* c = machine.newContext();
    ASSERT_NE(c, nullptr);
    // Registers must name the Context as owner from the start, because the owner decides whether a
    // stored object is held by an edge from the Context or by a direct reference.
    for (Value& r : c->registers) {
        EXPECT_TRUE(r.isNull());
        EXPECT_EQ(r.owner, c);
    }
    EXPECT_TRUE(c->thisValue.isNull());
    EXPECT_TRUE(c->pendingException.isNull());
    EXPECT_EQ(c->pendingException.owner, c);
    EXPECT_EQ(c->compareResult, 0);
    EXPECT_EQ(c->currentTryFrame, nullptr);
    EXPECT_NE(c->tryFrameBuilding, nullptr);
    EXPECT_EQ(c->callStack.size, 0u);
    ASSERT_NE(c->localsStack, nullptr);
    ASSERT_NE(c->registerSaveStack, nullptr);
    EXPECT_EQ(c->localsStack->size(), 0u);
    EXPECT_EQ(c->registerSaveStack->size(), 0u);
    EXPECT_EQ(c->localsStack->refCount(), 0) << "held by an edge, not a reference";
    // The stack is held by one edge and no direct reference, so it goes when the Context is
    // cleared and needs no release here.
    EXPECT_EQ(c->edgeMap.edgesTo(c->localsStack), 1u);
    EXPECT_EQ(c->threadId, static_cast<int32_t>(qostl::currentThreadId()));
    EXPECT_EQ(c->kind(), KIND_CONTEXT);
    EXPECT_EQ(c->machine, &machine);
    releaseRef(c);
}

TEST_F(ContextTest, FramesOpenGrowAndClose) {
    Closesure* c = stack();
    // popFrame without a saved base leaves base 0 and nothing above it.
    pushInts(c, 1, 3);
    c->popFrame();
    EXPECT_EQ(c->base(), 0u);
    EXPECT_EQ(c->size(), 0u);

    // Two arguments open a frame, which grows to five cells.
    pushInts(c, 10, 3);
    // The frame takes the top two of the cells 10, 11, 12, so its base is 3 - 2 = 1 and local 0 is
    // 11. The 10 stays below and belongs to no open frame.
    ASSERT_TRUE(c->pushFrame(2));
    EXPECT_EQ(c->base(), 1u);
    EXPECT_EQ(c->frameSize(), 2u);
    // Cells 2 to 4 are added as null after the two arguments, which keep their places and values.
    ASSERT_TRUE(c->growFrame(5));
    EXPECT_EQ(c->frameSize(), 5u);
    EXPECT_EQ(intAt(c->localAt(0)), 11);
    EXPECT_EQ(intAt(c->localAt(1)), 12);
    EXPECT_TRUE(c->localAt(4)->isNull());
    EXPECT_EQ(c->localAt(4)->owner, c);
    ASSERT_TRUE(c->growFrame(3));
    EXPECT_EQ(c->frameSize(), 5u) << "a frame never shrinks by growFrame";

    // frameLocal: the current frame, the enclosing one, and none beyond.
    EXPECT_EQ(intAt(ctx->frameLocal(1, 0)), 12);
    EXPECT_EQ(ctx->frameLocal(5, 0), nullptr);
    // An empty frame on top makes the five-cell one the enclosing frame, so local 0 one level out
    // is still 11. Two bases are saved now, which makes 1 the highest level that can be asked for.
    ASSERT_TRUE(c->pushFrame(0));
    EXPECT_EQ(intAt(ctx->frameLocal(0, 1)), 11);
    EXPECT_EQ(ctx->frameLocal(0, 2), nullptr) << "n at the number of saved bases";
    EXPECT_EQ(ctx->frameLocal(9, 1), nullptr) << "index past the end";

    // The first call closes the empty frame. The second drops the five cells and goes back to base
    // 0, leaving the 10 that was pushed before the frame.
    c->popFrame();
    c->popFrame();
    EXPECT_EQ(c->base(), 0u);
    EXPECT_EQ(c->size(), 1u);
    c->popSlots(1);
    EXPECT_EQ(c->size(), 0u);
}

TEST_F(ContextTest, CaptureFrameCopiesInOrderAndShortensTheSource) {
    Closesure* c = stack();
    pushInts(c, 1, 2);
    // The cell pushed after this also belongs to the frame, so the capture has three cells to take
    // although two opened it.
    ASSERT_TRUE(c->pushFrame(2));
    TestNode* held = newNode();
    Value cell;
    cell.setObject(held);
    ASSERT_TRUE(c->pushValue(cell));
    cell.clear();
    // The stack's edge is now the one hold on the node, so the capture must add the closure's edge
    // before the source lets go, or the node would die in between.
    releaseRef(held);

    Closesure* closure = machine.newClosesure();
    ASSERT_TRUE(closure->captureFrame(*c));
    ASSERT_EQ(closure->size(), 3u);
    EXPECT_EQ(intAt(closure->cellAt(0)), 1);
    EXPECT_EQ(intAt(closure->cellAt(1)), 2);
    EXPECT_EQ(closure->cellAt(2)->objectPayload(), held);
    EXPECT_EQ(closure->edgeMap.edgesTo(held), 1u) << "the copy is an edge from the closure";
    EXPECT_EQ(c->size(), 0u) << "the frame left the source";
    EXPECT_EQ(frees(), 0);
    // The closure goes and its edge with it. A free at this point shows that the source stack kept
    // no edge behind.
    releaseRef(closure);
    EXPECT_EQ(frees(), 1);
}

TEST_F(ContextTest, ArgumentCellsKeepTheirAddressesWhileTheStackGrows) {
    Closesure* c = stack();
    // A native's frame of two arguments, then a callback that pushes far more
    // than any segment holds and opens frames of its own.
    pushInts(c, 100, 2);
    ASSERT_TRUE(c->pushFrame(2));
    Value* args = c->localAt(0);
    // Later rounds run over segments left from the first, so reuse of the stack is covered as well
    // as its first growth.
    for (int round = 0; round < 3; ++round) {
        for (int depth = 0; depth < 50; ++depth) {
            // Seven ints are pushed and the last three become the frame, so local 0 is the fifth
            // of them, depth * 10 + 4. The other four stay below the frame.
            pushInts(c, depth * 10, 7);
            ASSERT_TRUE(c->pushFrame(3));
            ASSERT_TRUE(c->growFrame(20));
            // Every frame is one run of cells, as a native's arguments must be.
            Value* first = c->localAt(0);
            for (uint64_t i = 0; i < 20; ++i) {
                ASSERT_EQ(c->localAt(i), first + i);
            }
            EXPECT_EQ(intAt(first), depth * 10 + 4);
        }
        // More than two segments proves that the stack really grew during the round; otherwise
        // unchanged addresses would show nothing.
        EXPECT_GT(c->segmentsInUse(), 2u);
        EXPECT_EQ(intAt(&args[0]), 100);
        EXPECT_EQ(intAt(&args[1]), 101);
        for (int depth = 0; depth < 50; ++depth) {
            c->popFrame();
            // Closing the frame leaves the four ints that were below it. They must go too, or the
            // next popFrame would start from the wrong end.
            c->popSlots(4);
        }
        EXPECT_EQ(c->frameSize(), 2u);
        EXPECT_EQ(c->localAt(0), args) << "the native's frame never moved";
    }
}

TEST_F(ContextTest, ClearingAContextReleasesWhatItHoldsAndBreaksCycles) {
    Context* other = machine.newContext();
    TestNode* inRegister = newNode();
    TestNode* inThis = newNode();
    TestNode* onThisStack = newNode();
    TestNode* pending = newNode();
    TestNode* local = newNode();
    other->registers[0].setObject(inRegister);
    // This object is set as this first and moves onto the stack of saved ones when the next is
    // pushed below. That way both places are covered.
    other->thisValue.setObject(onThisStack);
    Value next;
    next.setObject(inThis);
    ASSERT_TRUE(other->pushThis(next));
    next.clear();
    other->pendingException.setObject(pending);
    Value cell;
    cell.setObject(local);
    other->pushLocal(cell);
    cell.clear();
    // A cycle through the Context: the register's object holds an edge back.
    inRegister->holdRaw(other);
    // From here each node is held by the Context alone, through a different part of it. Any part
    // that clearing forgot would leave its node unfreed.
    for (TestNode* node : {inRegister, inThis, onThisStack, pending, local}) {
        releaseRef(node);
    }
    releaseRef(other);
    EXPECT_EQ(frees(), 0);
    // Counting cannot free the Context because of the edge from the register's object. The 5 frees
    // are the five nodes, so all of its holds were released.
    machine.collectGarbage();
    EXPECT_EQ(frees(), 5);
}

// A frame larger than the machine is refused before a cell is made: a stack of
// 4 Mi cells (128 MiB) on a machine taken to have 64 MiB, and a size whose end
// lies past the 64-bit range. A frame that fits still grows.
TEST_F(ContextTest, FrameGrowthBeyondTheMachinesMemoryIsRefusedUpFront) {
    // The frame starts at base 1, so UINT64_MAX puts its end at 1 + UINT64_MAX, which wraps to 0.
    // UINT64_MAX - 1 ends exactly at the highest 64-bit value without wrapping, so a check for
    // overflow alone would let it through.
    struct Case {
        const char* name;
        uint64_t n;
        bool grows;
    } cases[] = {
        {"beyond the machine", uint64_t{4} << 20, false},
        {"end past 64 bits", UINT64_MAX, false},
        {"end at 64 bits", UINT64_MAX - 1, false},
        {"fits", 1000, true},
    };
    struct SmallMachine {
        // The bound is global, so it is tied to an object whose destructor passes 0 on every way
        // out of the test, a failed assertion included.
        SmallMachine() { setMachineMemoryBoundForTest(uint64_t{64} << 20); }
        ~SmallMachine() { setMachineMemoryBoundForTest(0); }
    } smallMachine;
    for (const Case& c : cases) {
        Closesure* s = stack();
        pushInts(s, 1, 3);
        ASSERT_TRUE(s->pushFrame(2));
        // Taken before the growth, so an allocation made before the refusal would show as a
        // changed segment count.
        uint32_t segments = s->segmentsInUse();
        EXPECT_EQ(s->growFrame(c.n), c.grows) << c.name;
        if (!c.grows) {
            EXPECT_EQ(s->frameSize(), 2u) << c.name;
            EXPECT_EQ(s->size(), 3u) << c.name;
            EXPECT_EQ(s->segmentsInUse(), segments) << c.name << ": nothing was allocated";
        } else {
            EXPECT_EQ(s->frameSize(), c.n) << c.name;
        }
        // Closing the frame leaves the one int below it, and the second call removes that, so
        // every case starts from an empty stack.
        s->popFrame();
        s->popSlots(s->size());
    }
}

TEST_F(ContextTest, PendingStateSaveRestoresTheInterruptedState) {
    Value own;
    ASSERT_TRUE(wellKnownClasses().nullPointerException->newInstance(ctx, &own));
    Object* ownObject = own.objectPayload();
    ctx->pendingException.assign(own);
    // With own cleared, the pending slot is the only hold on the exception, so the save must keep
    // it alive while the slot is empty.
    own.clear();
    ctx->pc = 64;
    ctx->pendingLength = 28;
    ctx->exceptionPending = 0;
    TestNode* thrown = newNode();
    {
        // The save empties the slot when it is made and puts the earlier state back at the closing
        // brace. The writes in between stand for what a finaliser may do.
        PendingStateSave save(ctx);
        EXPECT_TRUE(ctx->pendingException.isNull());
        ctx->pendingException.setObject(thrown);
        ctx->exceptionPending = 1;
        ctx->pc = 7;
        ctx->pendingLength = 0;
    }
    EXPECT_EQ(ctx->pendingException.objectPayload(), ownObject);
    EXPECT_EQ(ctx->edgeMap.edgesTo(ownObject), 1u);
    EXPECT_EQ(ctx->pc, 64u);
    EXPECT_EQ(ctx->pendingLength, 28);
    EXPECT_EQ(ctx->exceptionPending, 0);
    EXPECT_EQ(frees(), 0);
    // The creation reference is the last hold on the node. Had the restored slot kept its edge,
    // this release would not free it.
    releaseRef(thrown);
    EXPECT_EQ(frees(), 1) << "the finaliser's exception was released";
}

TEST_F(ContextTest, AttachScopeUsesTheThreadsOwnContextOrAttachesOne) {
    {
        // This thread is already registered, so the scope borrows its Context. Its end must not
        // unregister that Context, which the check after the block confirms.
        exec::ThreadAttachScope scope(&machine);
        EXPECT_EQ(scope.context(), ctx);
        EXPECT_FALSE(scope.created());
    }
    EXPECT_EQ(exec::findThreadNoRef(ctx->threadId), ctx) << "still registered";

    // Counted before the thread starts, so a Context that the scope attached but did not free
    // would show as one block more.
    uint64_t contexts = machine.poolSlot(POOL_CONTEXT).blockCount();
    std::thread foreign([&] {
        int32_t id = static_cast<int32_t>(qostl::currentThreadId());
        EXPECT_EQ(exec::findThreadNoRef(id), nullptr);
        {
            exec::ThreadAttachScope scope(&machine);
            ASSERT_NE(scope.context(), nullptr);
            EXPECT_TRUE(scope.created());
            EXPECT_EQ(scope.context()->threadId, id);
            EXPECT_EQ(exec::findThreadNoRef(id), scope.context());
            // A nested scope finds the Context that the outer one attached. It ends first and,
            // having created nothing, leaves the registration to the outer scope.
            exec::ThreadAttachScope inner(&machine);
            EXPECT_EQ(inner.context(), scope.context());
            EXPECT_FALSE(inner.created());
        }
        EXPECT_EQ(exec::findThreadNoRef(id), nullptr);
    });
    foreign.join();
    EXPECT_EQ(machine.poolSlot(POOL_CONTEXT).blockCount(), contexts) << "the attached Context went";
}

TEST_F(ContextTest, SecondRegistrationOfAThreadIdIsRefused) {
    // A Context takes the id of the thread that makes it, so this one carries the same id as ctx,
    // which is already listed.
    Context* twin = machine.newContext();
    ASSERT_TRUE(vmtest::openOuterTryBlock(twin));
    EXPECT_FALSE(exec::registerRunningThread(twin));
    ASSERT_EQ(twin->pendingException.typeCode(), TYPE_OBJECT) << "raised on the refused Context";
    auto* raised = static_cast<Class*>(twin->pendingException.objectPayload());
    EXPECT_EQ(raised->parentLink(), wellKnownClasses().illegalArgumentException);
    EXPECT_EQ(exec::findThreadNoRef(ctx->threadId), ctx);
    // The table goes by thread id, and the refused Context has the same id as the listed one.
    // Removal must therefore compare the Context too, or this call would unlist ctx.
    exec::unregisterRunningThread(twin);
    EXPECT_EQ(exec::findThreadNoRef(ctx->threadId), ctx) << "only the listed Context unlists";
    twin->pendingException.clear();
    releaseRef(twin);
    // The listed Context itself, whose execution lock this thread holds.
    EXPECT_FALSE(exec::registerRunningThread(ctx));
    EXPECT_EQ(pendingClass(), wellKnownClasses().illegalArgumentException);
    clearPending();
    EXPECT_EQ(exec::findThreadNoRef(ctx->threadId), ctx);
}

}  // namespace
}  // namespace machinetest
