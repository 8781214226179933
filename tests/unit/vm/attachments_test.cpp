// Value access to the attachments of the object a cell holds.

#include <atomic>
#include <chrono>
#include <functional>
#include <thread>
#include <vector>

#include "unit/vm/vm_test_support.h"

namespace vmtest {
namespace {

using AttachmentsTest = VmTest;

// Setting attachment 3 on a class that has none must leave 1 and 2 readable as null. The
// attachment is held as an edge, and setting null removes that edge, so the second round starts
// again from zero.
TEST_F(AttachmentsTest, AttachmentsOfTheHeldClass) {
    Class* cls = newClass();
    TestObject* x = newObject();
    for (bool shared : {false, true}) {
        Value cell;
        cell.setShared(shared);
        cell.setObject(cls);
        EXPECT_EQ(cell.attachment(ctx, 1), nullptr);
        cell.setAttachment(ctx, 3, x);
        EXPECT_EQ(cell.attachment(ctx, 1), nullptr);
        EXPECT_EQ(cell.attachment(ctx, 2), nullptr);
        EXPECT_EQ(cell.attachment(ctx, 3), x);
        EXPECT_EQ(x->edgeCount(), 1);
        cell.setAttachment(ctx, 3, nullptr);
        EXPECT_EQ(x->edgeCount(), 0);
        // Nobody else wants the lock here. The pair only has to run without raising, which the
        // pendingClass check after the loop covers for both rounds.
        cell.lockAttachments(ctx);
        cell.unlockAttachments(ctx);
        cell.clear();
    }
    EXPECT_EQ(pendingClass(), nullptr);
    releaseRef(x);
    releaseRef(cls);
}

TEST_F(AttachmentsTest, CellsWithoutObjectRaiseNullPointer) {
    TestObject* x = newObject();
    struct Case {
        const char* name;
        std::function<void(Value&)> set;
    } cells[] = {
        {"null", [](Value&) {}},
        {"int", [](Value& v) { v.setInt(1); }},
        {"string", [](Value& v) { v.setStringLiteral("s", 1); }},
    };
    struct Op {
        const char* name;
        std::function<void(Value&)> run;
    } ops[] = {
        {"attachment", [&](Value& v) { EXPECT_EQ(v.attachment(ctx, 1), nullptr); }},
        {"setAttachment", [&](Value& v) { v.setAttachment(ctx, 1, x); }},
        {"lockAttachments", [&](Value& v) { v.lockAttachments(ctx); }},
        {"unlockAttachments", [&](Value& v) { v.unlockAttachments(ctx); }},
    };
    for (const Case& c : cells) {
        for (const Op& op : ops) {
            Value cell;
            // The cell is shared so that the operations have a cell lock to take. The way out
            // through the exception must give it back, which the holders check below confirms.
            cell.setShared(true);
            c.set(cell);
            uint8_t type = cell.typeByte();
            op.run(cell);
            EXPECT_EQ(pendingClass(), wellKnownClasses().nullPointerException)
                << op.name << " on " << c.name;
            EXPECT_EQ(cell.typeByte(), type);
            EXPECT_EQ(cell.lock.holders(), 0) << "the cell lock was given back";
            // The next operation must start with nothing pending, or its check could pass on the
            // exception left by this one.
            clearPending();
        }
    }
    EXPECT_EQ(x->edgeCount(), 0) << "nothing was set";
    releaseRef(x);
}

// The array code's pattern: lock, read attachment d, make and set it when absent,
// unlock. Two threads doing it at once end with one shared descriptor.
TEST_F(AttachmentsTest, RacingBuildersShareOneDescriptor) {
    // Each round uses a new class, so the attachment is absent and both threads have a chance to
    // be the one that builds it.
    for (int round = 0; round < 200; ++round) {
        Class* cls = newClass();
        Value cell;
        cell.setShared(true);
        cell.setObject(cls);
        std::atomic<int> made{0};
        Object* seen[2] = {nullptr, nullptr};
        auto build = [&](int t) {
            cell.lockAttachments(ctx);
            Object* descriptor = cell.attachment(ctx, 1);
            if (descriptor == nullptr) {
                TestObject* fresh = newObject();
                cell.setAttachment(ctx, 1, fresh);
                // Dropped only after the attachment is set, because from then on the class keeps
                // the descriptor alive. In the other order the object would be gone before it was
                // stored.
                releaseRef(fresh);
                made.fetch_add(1);
                descriptor = fresh;
            }
            cell.unlockAttachments(ctx);
            // Each thread writes only its own slot, and the slots are read after both joins, so
            // they need no lock.
            seen[t] = descriptor;
        };
        std::thread a(build, 0);
        std::thread b(build, 1);
        a.join();
        b.join();
        // The lookup and the store happen under one hold of the attachment lock, so the second
        // thread finds what the first one stored. Two locks, one for each step, would let both see
        // null and build.
        EXPECT_EQ(made.load(), 1);
        EXPECT_EQ(seen[0], seen[1]);
        cell.clear();
        releaseRef(cls);
    }
}

// A thread that holds the attachment lock sets an attachment through a shared cell
// while another thread waits for that lock through the same cell: the waiter holds
// no cell lock, so the setter is not held up.
TEST_F(AttachmentsTest, WaiterForTheAttachmentLockHoldsNoCellLock) {
    Class* cls = newClass();
    TestObject* x = newObject();
    Value cell;
    cell.setShared(true);
    cell.setObject(cls);
    cell.lockAttachments(ctx);
    std::atomic<bool> waiterDone{false};
    std::thread waiter([&] {
        cell.lockAttachments(ctx);
        cell.unlockAttachments(ctx);
        waiterDone = true;
    });
    // Gives the waiter time to reach the lock. The check for waiterDone does not depend on this
    // timing, as the lock is held here until the unlock below.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_FALSE(waiterDone.load());
    EXPECT_EQ(cell.lock.holders(), 0) << "the waiter does not hold the cell";
    // This would deadlock if the waiter kept the cell locked: the setter would wait for the cell,
    // and the waiter for an attachment lock that is released only after the setter returns.
    cell.setAttachment(ctx, 1, x);
    cell.unlockAttachments(ctx);
    waiter.join();
    EXPECT_TRUE(waiterDone.load());
    EXPECT_EQ(cell.attachment(ctx, 1), x);
    cell.clear();
    releaseRef(x);
    releaseRef(cls);
}

}  // namespace
}  // namespace vmtest
