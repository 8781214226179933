// The Collector on a machine with no image: cycles that reference counting
// cannot free, finalisers, promotion, the step trigger, the due limits and
// threshold growth, the stamp, and objects cleared while an edge still holds
// them.

#include "vm/collector.h"

#include <vector>

#include "unit/vm/machine_test_support.h"

namespace machinetest {
namespace {

// The shapes of garbage that reference counting leaves behind.
enum class Shape { PAIR, SELF, RING_OF_FIVE };

// Each test builds objects on the machine the base class supplies, drops their creation references
// so that at most edges hold them, then calls the Collector by hand. The counters from the base
// class tell what happened. A raw pointer in a test stays usable while its object has not been
// freed, so later checks on freed nodes use counts alone.
class CollectorTest : public MachineTest {
protected:
    Collector& gc() { return machine.collector(); }

    // A node whose finaliser is still to run.
    TestNode* newFinalisable() {
        // The state is set right after creation, before any reference can be dropped, so whichever
        // path ends the node later finds its finaliser still due. A null node is passed back
        // untouched.
        TestNode* node = newNode();
        if (node != nullptr) {
            node->storeState(STATE_FINALIZER_DUE);
        }
        return node;
    }

    // Nodes linked into the shape, each still held by its creation reference.
    std::vector<TestNode*> buildShape(Shape shape, bool finalisable) {
        // The caller must release the creation references before the shape is garbage; until then
        // a collection has to treat every node as held.
        std::vector<TestNode*> nodes;
        // SELF gives 1 node, PAIR gives 2, and the remaining shape falls through to 5.
        int n = shape == Shape::SELF ? 1 : shape == Shape::PAIR ? 2 : 5;
        for (int i = 0; i < n; ++i) {
            nodes.push_back(finalisable ? newFinalisable() : newNode());
        }
        // Linking needs a second loop because a node may point to one made later. The modulo
        // closes the ring: with five nodes, node 4 links to (4 + 1) % 5 = 0, and with one node, (0
        // + 1) % 1 = 0 links it to itself.
        for (int i = 0; i < n; ++i) {
            nodes[i]->link.setObject(nodes[(i + 1) % n]);
        }
        return nodes;
    }
};

// The three shapes go through a full collection and then through a generation 0 step, since both
// must find cycles by themselves. New nodes start in generation 0, so the step covers them.
TEST_F(CollectorTest, CyclesSurviveCountingAndFallToEitherCollection) {
    struct Case {
        Shape shape;
        bool full;
    } cases[] = {
        {Shape::PAIR, true},  {Shape::SELF, true},  {Shape::RING_OF_FIVE, true},
        {Shape::PAIR, false}, {Shape::SELF, false}, {Shape::RING_OF_FIVE, false},
    };
    for (const Case& c : cases) {
        // The tally is reset for every case so that the counts below can be compared with the size
        // of this shape alone: 2, 1 or 5.
        nodeTally().reset();
        std::vector<TestNode*> nodes = buildShape(c.shape, false);
        // After this loop a node has no direct reference but still one inbound edge from its
        // predecessor, and that edge keeps the release from destroying it.
        for (TestNode* node : nodes) {
            releaseRef(node);
        }
        EXPECT_EQ(frees(), 0) << "reference counting alone frees no cycle";
        if (c.full) {
            gc().collectAll();
        } else {
            gc().collectGeneration(ctx, 0);
        }
        EXPECT_EQ(frees(), static_cast<int>(nodes.size())) << static_cast<int>(c.shape) << c.full;
        // Equal clear and free counts rule out a node being cleared again when the edge from its
        // neighbour goes away.
        EXPECT_EQ(clears(), static_cast<int>(nodes.size())) << "each cleared once";
    }
}

TEST_F(CollectorTest, CycleBehindChainLivesWhileRootHoldsIt) {
    TestNode* root = newNode();
    TestNode* middle = newNode();
    TestNode* a = newNode();
    TestNode* b = newNode();
    root->link.setObject(middle);
    middle->link.setObject(a);
    a->link.setObject(b);
    b->link.setObject(a);
    // The root keeps its creation reference and is now the one direct hold on the graph. Node a
    // has two inbound edges, from middle and from b; b has one, from a.
    releaseRef(middle);
    releaseRef(a);
    releaseRef(b);

    // A full collection and a step are both tried, because each must follow edges through middle,
    // which has no direct reference itself.
    gc().collectAll();
    gc().collectGeneration(ctx, 0);
    EXPECT_EQ(frees(), 0) << "reached from the root through the chain";

    // Destroying the root removes its edge to middle, which then dies and removes one of the two
    // edges to a. The edge from b remains, so counting stops there with 2 frees.
    releaseRef(root);
    EXPECT_EQ(frees(), 2) << "counting frees the root and the chain, not the cycle";
    gc().collectAll();
    EXPECT_EQ(frees(), 4);
}

TEST_F(CollectorTest, FinalisersRunOnceAndResurrectionIsNotFinalisedAgain) {
    // This Value has no owner, so what it stores is held by a direct reference. That makes a
    // resurrected object a root for the next marking.
    Value keep;
    TestNode* f = newFinalisable();
    TestNode* g = newFinalisable();
    f->link.setObject(g);
    g->link.setObject(f);
    // The finaliser of f stores f here. Node g stores itself nowhere and survives because f links
    // to it.
    f->resurrectInto = &keep;
    releaseRef(f);
    releaseRef(g);

    gc().collectAll();
    EXPECT_EQ(finalizers(), 2);
    EXPECT_EQ(frees(), 0) << "f stored itself and keeps g";
    EXPECT_EQ(keep.objectPayload(), f);

    // The target is taken away first so that f can no longer store itself. Clearing keep then
    // drops the direct reference, and the pair is an unreachable cycle again, this time with its
    // finalisers already run.
    f->resurrectInto = nullptr;
    keep.clear();
    gc().collectAll();
    // The checks come after two collections, so they don't depend on which of the two frees the
    // pair. The second also gives a wrongly repeated finaliser a chance to show up in the count.
    gc().collectAll();
    EXPECT_EQ(finalizers(), 2) << "no finaliser runs twice";
    EXPECT_EQ(frees(), 2);
}

TEST_F(CollectorTest, FullCollectionRunsFinalisersBehindPlainGarbage) {
    // The all-objects list is newest first: the finalisable cycle is made first,
    // so the plain cycles come before it in the walk.
    std::vector<TestNode*> finalisable = buildShape(Shape::PAIR, true);
    std::vector<TestNode*> plain;
    for (int i = 0; i < 3; ++i) {
        TestNode* node = newNode();
        // A link to itself makes each plain node a cycle of one, so the release below leaves it
        // for the Collector.
        node->link.setObject(node);
        plain.push_back(node);
    }
    for (TestNode* node : finalisable) {
        releaseRef(node);
    }
    for (TestNode* node : plain) {
        releaseRef(node);
    }
    gc().collectAll();
    // A walk that stopped looking for finalisers at the plain nodes would give 0 here. The 5 frees
    // are the finalisable pair plus the three plain nodes.
    EXPECT_EQ(finalizers(), 2);
    EXPECT_EQ(frees(), 5);
}

TEST_F(CollectorTest, SurvivorsMoveUpAfterTheirGenerationsCount) {
    // An object moves up on the first step past its generation's count: 20 steps leave it in
    // generation 0 and the 21st moves it to 1. The counts are 40 for generation 1 and 80 for
    // generation 2. Generation 3 keeps its object even after 200 steps.
    struct Case {
        int32_t generation;
        int steps;      // steps with finalisable garbage
        int32_t after;  // the survivor's generation after them
    } cases[] = {
        {0, 20, 0}, {0, 21, 1}, {1, 40, 1}, {1, 41, 2}, {2, 80, 2}, {2, 81, 3}, {3, 200, 3},
    };
    for (const Case& c : cases) {
        // Survivor and garbage are both made in the generation under test, so the step on that
        // generation sees them together.
        gc().setAllocationGeneration(c.generation);
        TestNode* survivor = newNode();
        for (int step = 0; step < c.steps; ++step) {
            // Every step needs fresh garbage with a finaliser, because a step without one does not
            // count towards promotion, as the next test shows. The self link keeps the garbage
            // alive until the step.
            TestNode* garbage = newFinalisable();
            garbage->link.setObject(garbage);
            releaseRef(garbage);
            gc().collectGeneration(ctx, c.generation);
        }
        EXPECT_EQ(survivor->generation, c.after) << c.generation << " after " << c.steps;
        // The list is checked just where a move is expected. An object whose generation number
        // changed but whose list entry did not would be missed by later steps on the new
        // generation.
        if (c.after != c.generation) {
            EXPECT_EQ(gc().generationList(c.after).first()->object, survivor)
                << "a promoted object leads the list of its new generation";
        }
        // The setting lives in the Collector and would outlast this case, so it goes back to 0.
        gc().setAllocationGeneration(0);
        releaseRef(survivor);
    }
    // The tally is not reset between cases, so the total is the sum of all steps, 483. It shows
    // that every step ran its finaliser exactly once.
    EXPECT_EQ(finalizers(), 20 + 21 + 40 + 41 + 80 + 81 + 200);
}

TEST_F(CollectorTest, ObjectsWithoutFinalisersStayInTheirGeneration) {
    TestNode* survivor = newNode();
    // Thirty steps is well past the 20 that generation 0 allows, so the survivor would have moved
    // to generation 1 if these steps counted.
    for (int step = 0; step < 30; ++step) {
        TestNode* garbage = newNode();
        garbage->link.setObject(garbage);
        releaseRef(garbage);
        gc().collectGeneration(ctx, 0);
    }
    EXPECT_EQ(survivor->generation, 0);
    // The counter itself stays at 0, so such steps do not bring a later promotion nearer either.
    EXPECT_EQ(survivor->survivalCount, 0u);
    releaseRef(survivor);
}

TEST_F(CollectorTest, AllocationNumberStartsStepsAtNonZeroMultiplesOf160) {
    struct Case {
        uint64_t number;
        bool step;
    } cases[] = {{0, false},   {1, false},  {159, false}, {160, true},
                 {161, false}, {320, true}, {480, true},  {1455, false}};
    for (const Case& c : cases) {
        uint64_t unused = 0;
        // The block is taken from the pool and the node built in place, going round the machine's
        // own allocation path. That lets the test hand onAllocate a number of its choice; the
        // number the pool gave is ignored.
        void* block = machine.poolSlot(POOL_OBJECT).allocate(&unused);
        TinyNode* node = ::new (block) TinyNode();
        uint64_t before = gc().stepCount();
        gc().onAllocate(node, c.number);
        // The step count tells whether the trigger fired. For 1455, which is 9 * 160 + 15, it must
        // not; for 480, which is 3 * 160, it must; 0 is a multiple too but is excluded.
        EXPECT_EQ(gc().stepCount() - before, c.step ? 1u : 0u) << c.number;
        EXPECT_EQ(node->refCount(), 1) << "registered after the step";
        releaseRef(node);
    }
}

TEST_F(CollectorTest, PoolCountAfterAllocationDecidesTheStep) {
    PoolSlot& slot = machine.poolSlot(POOL_ARRAY);
    std::vector<Array*> arrays;
    // Makes one Array and checks the trigger against the pool's count. The count is read after the
    // allocation, so it includes the new block: the array that brings it to 160 starts the step
    // itself.
    auto allocateOne = [&]() {
        uint64_t before = gc().stepCount();
        // The arrays keep their references, so the steps started here free none of them and the
        // count rises by one at a time.
        arrays.push_back(machine.newArray());
        uint64_t count = slot.blockCount();
        bool expected = count % 160 == 0;
        EXPECT_EQ(gc().stepCount() - before, expected ? 1u : 0u) << "at " << count;
        return expected;
    };
    int steps = 0;
    // Going up to 330 passes 160 and 320 and stops well short of 480.
    while (slot.blockCount() < 330) {
        steps += allocateOne() ? 1 : 0;
    }
    EXPECT_EQ(steps, 2) << "at 160 and 320";
    // Falling below 320 and rising to it again starts another step.
    for (int i = 0; i < 15; ++i) {
        releaseRef(arrays.back());
        arrays.pop_back();
    }
    steps = 0;
    while (slot.blockCount() < 330) {
        steps += allocateOne() ? 1 : 0;
    }
    EXPECT_EQ(steps, 1);
    for (Array* array : arrays) {
        releaseRef(array);
    }
}

TEST(PoolSlotTest, AllocationNumberWrapsAtTheRegionCapacity) {
    // The number is the count after the allocation, modulo the region's capacity. The Context
    // cases give a capacity of 1456: with 1455 in use the number is 1456 % 1456 = 0, with 1599 it
    // is 1600 - 1456 = 144, and with 1615 it is 160 again.
    struct Case {
        PoolKind kind;
        uint64_t inUse;     // blocks in use before the allocation
        uint64_t expected;  // its allocation number
    } cases[] = {
        {POOL_CONTEXT, 158, 159},  {POOL_CONTEXT, 159, 160},  {POOL_CONTEXT, 1455, 0},
        {POOL_CONTEXT, 1599, 144}, {POOL_CONTEXT, 1615, 160}, {POOL_ARRAY, 4367, 0},
        {POOL_CLOSESURE, 5697, 0}, {POOL_OBJECT, 6552, 0},
    };
    for (const Case& c : cases) {
        // A slot of its own per case starts from zero blocks, apart from the pools of any machine.
        PoolSlot slot;
        ASSERT_TRUE(slot.create(POOL_BLOCK_BYTES[c.kind]));
        uint64_t number = 0;
        for (uint64_t i = 0; i < c.inUse; ++i) {
            ASSERT_NE(slot.allocate(&number), nullptr);
        }
        ASSERT_NE(slot.allocate(&number), nullptr);
        EXPECT_EQ(number, c.expected) << c.kind << " at " << c.inUse;
        // The block count goes on past the capacity while the allocation number wraps, so the two
        // must not be used for one another.
        EXPECT_EQ(slot.blockCount(), c.inUse + 1);
        // The blocks were not given back one by one; destroying the slot drops them together and
        // brings the count to 0.
        slot.destroy();
        EXPECT_EQ(slot.blockCount(), 0u);
    }
}

TEST_F(CollectorTest, GenerationIsDueAboveItsShiftedThreshold) {
    // The limit is the largest count that is not yet due. For generation 0 it is 320, twice the
    // starting threshold of 160, so the 321st object makes it due.
    struct Case {
        int32_t generation;
        uint64_t limit;
    } cases[] = {{0, 320}, {1, 640}, {2, 2560}, {3, 40960}};
    for (const Case& c : cases) {
        gc().setAllocationGeneration(c.generation);
        std::vector<TinyNode*> held;
        // The loop goes by the generation's own count, so objects already in it are included and
        // the count stops exactly at the limit.
        while (gc().generationCount(c.generation) < c.limit) {
            held.push_back(newTinyQuietly());
        }
        // The comparison is less-than rather than equality, because a lower generation or none may
        // be reported as due.
        EXPECT_LT(gc().dueGeneration(), c.generation) << "exactly at the limit";
        held.push_back(newTinyQuietly());
        EXPECT_EQ(gc().dueGeneration(), c.generation) << "one above the limit";
        gc().setAllocationGeneration(0);
        for (TinyNode* node : held) {
            releaseRef(node);
        }
        // With the objects released the count is back under the limit, and a negative result means
        // that no generation is due.
        EXPECT_LT(gc().dueGeneration(), 0);
    }
}

TEST_F(CollectorTest, ThresholdGrowsWhenAStepLeavesMoreThanHalfOfIt) {
    std::vector<TinyNode*> held;
    // The held references keep these objects through the step, so it leaves 80 behind, exactly
    // half of the threshold of 160.
    while (gc().generationCount(0) < 80) {
        held.push_back(newTinyQuietly());
    }
    gc().collectGeneration(ctx, 0);
    EXPECT_EQ(gc().generationThreshold(0), 160u) << "80 objects are not more than half";
    // The 81st object takes the survivors over half of 160, and the next step raises the threshold
    // to 1280.
    held.push_back(newTinyQuietly());
    gc().collectGeneration(ctx, 0);
    EXPECT_EQ(gc().generationThreshold(0), 1280u);
    for (TinyNode* node : held) {
        releaseRef(node);
    }
    gc().collectGeneration(ctx, 0);
    EXPECT_EQ(gc().generationThreshold(0), 1280u) << "a threshold never shrinks";
}

TEST_F(CollectorTest, StampWrapsFrom255To1AndMarkingStaysRight) {
    TestNode* held = newNode();
    // Full collections are used to move the stamp forward to its last value. The held node lives
    // through them and so carries marks from many passes.
    while (gc().markStamp() != 255) {
        gc().collectAll();
    }
    // The garbage is made just before the wrap, so the collection that goes from 255 to 1 has to
    // tell it from the held node.
    TestNode* a = newNode();
    a->link.setObject(a);
    releaseRef(a);
    gc().collectAll();
    EXPECT_EQ(gc().markStamp(), 1) << "0 is skipped";
    EXPECT_EQ(frees(), 1) << "the garbage went, the held node stayed";
    EXPECT_EQ(held->loadState(), STATE_LIVE);
    releaseRef(held);
}

TEST_F(CollectorTest, ObjectClearedByStepStaysUntilItsLastEdgeGoes) {
    gc().setAllocationGeneration(1);
    TestNode* older = newNode();
    // The link to itself keeps the older node alive by an edge after its release, while it has no
    // direct reference. It is garbage, but in generation 1.
    older->other.setObject(older);
    gc().setAllocationGeneration(0);
    TestNode* young = newNode();
    older->link.setObject(young);
    releaseRef(young);
    releaseRef(older);

    // The step looks for garbage in generation 0 alone. The older node is unreachable too but is
    // left as it is, and its edge does not count as a reason to keep the young one.
    gc().collectGeneration(ctx, 0);
    EXPECT_EQ(clears(), 1) << "the young object is cleared";
    EXPECT_EQ(frees(), 0) << "the older one still holds an edge to it";
    EXPECT_EQ(young->loadState(), STATE_CLEARED);

    gc().collectGeneration(ctx, 0);
    EXPECT_EQ(clears(), 1) << "a cleared object is not cleared again";

    // Clearing the older node drops its edge to the young one, whose memory can go at last. The
    // second clear is the older node's; the young one keeps its single clear.
    gc().collectAll();
    EXPECT_EQ(clears(), 2);
    EXPECT_EQ(frees(), 2);
}

TEST_F(CollectorTest, FinaliserThatAllocatesStartsNoNestedCollection) {
    // Enough garbage to make generation 0 due, and a finaliser that allocates
    // until the Object pool's count crosses a multiple of 160 and asks for a full
    // collection besides.
    std::vector<TinyNode*> garbage;
    // Generation 0 is due above 320 objects, so stopping at 331 leaves it due even before the
    // finaliser allocates.
    while (gc().generationCount(0) <= 330) {
        TinyNode* node = newTinyQuietly();
        node->setNext(node);
        garbage.push_back(node);
    }
    TestNode* f = newFinalisable();
    f->link.setObject(f);
    uint64_t stepsInFinaliser = 0;
    f->hook = [&](Context*) {
        uint64_t before = gc().stepCount();
        std::vector<TinyNode*> made;
        // Any 400 consecutive counts contain at least two multiples of 160, so the trigger is
        // reached at least twice wherever the pool's count stands.
        for (int i = 0; i < 400; ++i) {
            made.push_back(newTiny());
        }
        gc().collectAll();
        // The step count goes up when the trigger is reached, even if no collection follows. The
        // stamp is what shows whether marking really ran.
        stepsInFinaliser = gc().stepCount() - before;
        for (TinyNode* node : made) {
            releaseRef(node);
        }
    };
    for (TinyNode* node : garbage) {
        releaseRef(node);
    }
    releaseRef(f);
    // Each marking pass moves the stamp, so reading it before the step reveals any nested
    // collection afterwards.
    uint8_t stamp = gc().markStamp();
    gc().collectGeneration(ctx, 0);
    EXPECT_GE(stepsInFinaliser, 2u) << "the allocations reached the trigger";
    EXPECT_EQ(gc().markStamp(), static_cast<uint8_t>(stamp + 2))
        << "the step's two marking passes and no other";
    EXPECT_EQ(finalizers(), 1);
    // The 400 objects made in the finaliser are freed by counting when it releases them. The rest
    // are the self-linked garbage and f.
    EXPECT_EQ(frees(), static_cast<int>(garbage.size()) + 400 + 1);
}

// The finaliser runs either in a collection (the object is a cycle) or at the
// last release of an object that nothing else holds; in both the code that
// happened to end the object continues with its own pending state.
TEST_F(CollectorTest, FinaliserExceptionDoesNotSurfaceInTheAllocatingCode) {
    struct Case {
        const char* name;
        bool cycle;
    } cases[] = {{"collector run", true}, {"last release", false}};
    for (const Case& c : cases) {
        nodeTally().reset();
        // The interrupted code had an exception of its own pending at pc 40.
        Value own;
        // own keeps a hold on the exception for the whole case, so its address stays valid for the
        // comparison at the end.
        ASSERT_TRUE(wellKnownClasses().nullPointerException->newInstance(ctx, &own));
        ctx->pendingException.assign(own);
        ctx->exceptionPending = 0;
        ctx->pc = 40;
        ctx->pendingLength = 16;
        TestNode* f = newFinalisable();
        // The link decides which path runs the finaliser: with it the release leaves an edge and
        // the Collector must act, without it the release below runs the finaliser at once.
        if (c.cycle) {
            f->link.setObject(f);
        }
        // The hook overwrites all four fields of the pending state, so a save that missed one of
        // them would fail its own check below.
        f->hook = [](Context* context) {
            // What a raise for an outer try block leaves behind.
            Value thrown;
            wellKnownClasses().illegalArgumentException->newInstance(context, &thrown);
            context->pendingException.assign(thrown);
            thrown.clear();
            context->exceptionPending = 1;
            context->pendingLength = 0;
            context->pc = 123456;
        };
        releaseRef(f);
        if (c.cycle) {
            EXPECT_EQ(finalizers(), 0) << c.name << ": the cycle waits for the collector";
            gc().collectAll();
        }
        EXPECT_EQ(finalizers(), 1) << c.name;
        EXPECT_EQ(ctx->pendingException.objectPayload(), own.objectPayload()) << c.name;
        EXPECT_EQ(ctx->exceptionPending, 0) << c.name;
        EXPECT_EQ(ctx->pc, 40u) << c.name;
        EXPECT_EQ(ctx->pendingLength, 16) << c.name;
        // Both holds on the exception are dropped so that the next case starts with an empty
        // pending state.
        ctx->pendingException.clear();
        own.clear();
    }
}

TEST_F(CollectorTest, ObjectTakenByFinaliserSurvivesWithWhatItReaches) {
    TestNode* a = newNode();
    TestNode* b = newNode();
    a->link.setObject(b);
    b->link.setObject(a);
    releaseRef(a);
    releaseRef(b);
    TestNode* trigger = newFinalisable();
    trigger->link.setObject(trigger);
    // By the time this hook runs, marking has already found the pair unreached. The new reference
    // on a must be noticed before anything is destroyed, and b must be kept because a links to it.
    trigger->hook = [&](Context*) { addRef(a); };
    releaseRef(trigger);
    gc().collectAll();
    EXPECT_EQ(frees(), 1) << "only the finalised node went";
    EXPECT_EQ(a->loadState(), STATE_LIVE);
    EXPECT_EQ(b->loadState(), STATE_LIVE);
    // Dropping the taken reference makes the pair garbage again. Being rescued once does not
    // exempt it, and the total becomes the trigger plus a and b.
    releaseRef(a);
    gc().collectAll();
    EXPECT_EQ(frees(), 3);
}

TEST_F(CollectorTest, ObjectTakenAfterMarkingIsNotDestroyed) {
    // Marked unreached, then given a direct reference before its turn to be
    // destroyed: the clearing of a node ahead of it in the walk takes it, as a
    // thread that finds it through a pointer without a count would.
    TestNode* taken = newNode();
    taken->link.setObject(taken);
    TestNode* first = newNode();
    first->link.setObject(first);
    // The hook runs while first is being cleared, which is after marking and after the decision
    // that both nodes are garbage.
    first->clearHook = [&]() { addRef(taken); };
    releaseRef(taken);
    releaseRef(first);
    gc().collectAll();
    EXPECT_EQ(frees(), 1);
    EXPECT_EQ(taken->loadState(), STATE_LIVE) << "re-checked before it was destroyed";
    releaseRef(taken);
    gc().collectAll();
    EXPECT_EQ(frees(), 2);
}

TEST_F(CollectorTest, StartUpObjectsWaitForOldGenerationSteps) {
    // Allocating in generation 3 puts this garbage where steps on 0, 1 and 2 do not look, although
    // nothing reaches it from the start.
    gc().setAllocationGeneration(3);
    TestNode* early = newNode();
    early->link.setObject(early);
    releaseRef(early);
    gc().setAllocationGeneration(0);
    for (int32_t g = 0; g < 3; ++g) {
        gc().collectGeneration(ctx, g);
    }
    EXPECT_EQ(frees(), 0);
    gc().collectGeneration(ctx, 3);
    EXPECT_EQ(frees(), 1);
}

TEST_F(CollectorTest, CycleHeldOnlyAsThisLivesUntilThisIsLeft) {
    std::vector<TestNode*> nodes = buildShape(Shape::PAIR, false);
    Value held;
    held.setObject(nodes[0]);
    // After this the Context holds the first node as this. Clearing the local Value and releasing
    // the creation references leaves that as the one hold from outside the cycle.
    ASSERT_TRUE(ctx->enterObject(held));
    held.clear();
    for (TestNode* node : nodes) {
        releaseRef(node);
    }
    gc().collectAll();
    gc().collectGeneration(ctx, 0);
    EXPECT_EQ(frees(), 0) << "this keeps the cycle";

    // Leaving this removes the Context's hold on the first node, but the second node's edge to it
    // remains.
    ASSERT_TRUE(ctx->popThis());
    EXPECT_EQ(frees(), 0) << "counting alone frees no cycle";
    gc().collectAll();
    EXPECT_EQ(frees(), 2) << "the cycle is found once it is no longer this";
}

}  // namespace
}  // namespace machinetest
