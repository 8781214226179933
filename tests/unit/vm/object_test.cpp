// The Object record: the defaults of the object interface, attachments and the
// lazily made locks.

#include <thread>
#include <type_traits>
#include <vector>

#include "exec/monitor.h"
#include "unit/vm/vm_test_support.h"

namespace vmtest {
namespace {

// The counters belong to the runtime and not to one object, so the tests compare differences and
// not absolute counts.
class ObjectTest : public VmTest {
protected:
    int64_t monitors() { return runtimeCounters().monitorRecordCount.load(); }
    int64_t rwLocks() { return runtimeCounters().rwLockCount.load(); }
};

// Calls a member operation with neutral arguments: level and index 0, the test's
// Context, and a result cell that holds a marker value.
class Caller {
public:
    Caller(Context* ctx, Value* cell) : ctx_(ctx), cell_(cell) {}

    // R and A are deduced from the member pointer and one argument is made for each parameter
    // type, so the same call serves operations of different signatures.
    template <typename R, typename... A>
    R call(Object* object, R (Object::*op)(A...)) {
        return (object->*op)(arg<A>()...);
    }

private:
    template <typename T>
    T arg() {
        if constexpr (std::is_same_v<T, Context*>) {
            return ctx_;
        } else if constexpr (std::is_same_v<T, Value*>) {
            return cell_;
        } else {
            // Value-initialisation gives 0 for numbers and null for pointers other than the two
            // kinds above.
            return T{};
        }
    }

    Context* ctx_;
    Value* cell_;
};

// A member operation's default: no cell or code address, and nothing written.
template <typename R, typename... A>
void expectDefault(Caller& caller, Object* object, R (Object::*op)(A...), const char* name) {
    // A void operation has no result to compare; whether it wrote to the cell is checked in the
    // loop that calls this.
    if constexpr (std::is_void_v<R>) {
        caller.call(object, op);
    } else {
        EXPECT_EQ(caller.call(object, op), nullptr) << name;
    }
}

// An Array answers isArray and otherwise keeps every member default: no cell, no
// code address, and no change to the cells it is given.
TEST_F(ObjectTest, ArrayKindKeepsEveryMemberDefault) {
    FakeArray* array = makeRegistered<FakeArray>(&collector);
    EXPECT_TRUE(array->isArray());
    EXPECT_FALSE(array->isLoadedClass());
    EXPECT_FALSE(array->isInstanceLink());
    EXPECT_FALSE(array->isInstanceObject());
    EXPECT_EQ(array->reserved7(), 0);
    EXPECT_EQ(array->reserved8(), nullptr);
    EXPECT_EQ(array->reserved9(), nullptr);
    EXPECT_EQ(array->pointerPayload(), nullptr);
    EXPECT_EQ(array->nameRecord(), nullptr);
    EXPECT_EQ(array->name(), nullptr);
    EXPECT_FALSE(array->isAssignableTo(array));

    Value cell;
    cell.setInt(77);
    Caller caller(ctx, &cell);
    EXPECT_FALSE(caller.call(array, &Object::newInstance));
    int checked = 0;
// The included list expands this macro once per entry, and each entry names two operations, so 25
// entries give the 50 checks expected below. The braced list compiles only if both operations of
// an entry have the same signature.
#define OBJECT_MEMBER_OP(slot, name, outer, Result, Params, Default) \
    for (auto op : {&Object::name, &Object::outer}) {                \
        expectDefault(caller, array, op, #name);                     \
        EXPECT_EQ(cell.typeCode(), TYPE_INT) << #name;               \
        EXPECT_EQ(cell.payload, 77u) << #name;                       \
        ++checked;                                                   \
    }
#include "vm/memberops.def"
#undef OBJECT_MEMBER_OP
    EXPECT_EQ(checked, 50) << "slots 13 to 62";
    EXPECT_EQ(pendingClass(), nullptr);
    releaseRef(array);
}

TEST_F(ObjectTest, AttachmentsAreCountedAsEdges) {
    TestObject* holder = newObject();
    TestObject* x = newObject();
    TestObject* y = newObject();
    EXPECT_EQ(holder->getAttachment(1), nullptr) << "no list yet";

    // Attachments are numbered from 1. Setting number 3 on an empty list makes three slots, of
    // which 1 and 2 stay null; 0 and 4 lie outside and also read as null.
    holder->setAttachment(ctx, 3, x);
    EXPECT_EQ(holder->attachmentSlots(), 3u);
    EXPECT_EQ(holder->getAttachment(1), nullptr);
    EXPECT_EQ(holder->getAttachment(2), nullptr);
    EXPECT_EQ(holder->getAttachment(3), x);
    EXPECT_EQ(holder->getAttachment(0), nullptr);
    EXPECT_EQ(holder->getAttachment(4), nullptr);
    EXPECT_EQ(x->edgeCount(), 1);
    EXPECT_EQ(holder->edgeMap.edgesTo(x), 1u);

    holder->setAttachment(ctx, 3, y);
    EXPECT_EQ(x->edgeCount(), 0) << "the replaced attachment loses its edge";
    EXPECT_EQ(y->edgeCount(), 1);
    EXPECT_EQ(holder->getAttachment(3), y);

    holder->setAttachment(ctx, 1, x);
    // Storing null takes the edge away just as a replacement does.
    holder->setAttachment(ctx, 1, nullptr);
    EXPECT_EQ(x->edgeCount(), 0);
    holder->setAttachment(ctx, 0, x);
    EXPECT_EQ(x->edgeCount(), 0) << "there is no attachment 0";

    // Clearing with empty entries removes the edges of the others only.
    holder->setAttachment(ctx, 5, x);
    // At this point y sits in slot 3 and x in slot 5, with 1, 2 and 4 empty.
    holder->clear();
    EXPECT_EQ(holder->attachmentSlots(), 0u);
    EXPECT_EQ(x->edgeCount(), 0);
    EXPECT_EQ(y->edgeCount(), 0);
    EXPECT_EQ(holder->edgeMap.map.count(), 0u);
    releaseRef(x);
    releaseRef(y);
    releaseRef(holder);
}

TEST_F(ObjectTest, AttachmentListThatCannotGrowRaisesOutOfMemory) {
    TestObject* holder = newObject();
    TestObject* x = newObject();
    holder->setAttachment(ctx, 2, x);
    // Even at one byte an entry, 2^45 slots would take 32 TiB, so the test counts on the
    // allocation being refused.
    holder->setAttachment(ctx, int64_t{1} << 45, x);
    // Comparing payloads shows that the raise used the preallocated instance, which needs no
    // memory at a moment when none could be had.
    EXPECT_EQ(ctx->pendingException.objectPayload(),
              preallocatedExceptions().outOfMemory.objectPayload());
    EXPECT_EQ(holder->attachmentSlots(), 2u) << "the attachments are unchanged";
    EXPECT_EQ(x->edgeCount(), 1);
    clearPending();
    releaseRef(holder);
    EXPECT_EQ(x->edgeCount(), 0);
    releaseRef(x);
}

TEST_F(ObjectTest, AttachedObjectLivesAsLongAsItsHolder) {
    TestObject* holder = newObject();
    TestObject* x = newObject();
    holder->setAttachment(ctx, 1, x);
    int frees = tally().frees.load();
    // This drops the test's own reference; the edge from the holder is now all that keeps x alive.
    releaseRef(x);
    EXPECT_EQ(tally().frees.load(), frees);
    releaseRef(holder);
    // Freeing the holder removes that edge, so both objects are freed: the holder and x.
    EXPECT_EQ(tally().frees.load(), frees + 2);
}

TEST_F(ObjectTest, LocksAreMadeOnceAndFreedByClear) {
    TestObject* o = newObject();
    int64_t m = monitors();
    int64_t r = rwLocks();
    EXPECT_EQ(o->monitorRecord(), nullptr);
    exec::MonitorRecord* monitor = o->ensureMonitor();
    ASSERT_NE(monitor, nullptr);
    EXPECT_EQ(o->ensureMonitor(), monitor);
    qostl::qoSrwLock* lock = o->ensureRwLock();
    ASSERT_NE(lock, nullptr);
    EXPECT_EQ(o->ensureRwLock(), lock);
    EXPECT_EQ(monitors(), m + 1);
    EXPECT_EQ(rwLocks(), r + 1);
    // The object is still referenced here, so it is clear itself that frees both locks and not the
    // final release.
    o->clear();
    EXPECT_EQ(o->monitorRecord(), nullptr);
    EXPECT_EQ(o->rwLockRecord(), nullptr);
    EXPECT_EQ(monitors(), m);
    EXPECT_EQ(rwLocks(), r);
    releaseRef(o);
}

TEST_F(ObjectTest, ThreadsRacingForTheFirstMonitorMakeOne) {
    for (int round = 0; round < 50; ++round) {
        // Only the first request on an object can race, so each round needs a new one.
        TestObject* o = newObject();
        int64_t m = monitors();
        std::vector<std::thread> threads;
        // The vector has its full size before the threads start; each thread writes its own
        // element, and nothing is reallocated under them.
        std::vector<exec::MonitorRecord*> seen(4);
        for (int t = 0; t < 4; ++t) {
            threads.emplace_back([o, &seen, t] { seen[t] = o->ensureMonitor(); });
        }
        for (std::thread& t : threads) {
            t.join();
        }
        for (exec::MonitorRecord* record : seen) {
            EXPECT_EQ(record, seen[0]);
        }
        // Equal pointers alone would not reveal a surplus record made by a thread that lost the
        // race; the counter would, since it must have risen by exactly one.
        EXPECT_EQ(monitors(), m + 1);
        releaseRef(o);
        EXPECT_EQ(monitors(), m);
    }
}

}  // namespace
}  // namespace vmtest
