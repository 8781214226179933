// The synchronisation instructions run by two or more threads, each on its own
// Context of one machine, on objects held in their registers.

#include "exec/monitor.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "exec/exceptions.h"
#include "exec/interpreter.h"
#include "tools/asm/assembler.h"
#include "vm/array.h"
#include "vm/context.h"
#include "vm/globals.h"
#include "vm/object.h"
#include "vm/tryframe.h"
#include "vm/virtualmachine.h"

namespace {

using Clock = std::chrono::steady_clock;
// An upper limit for polling, reached only when a test is failing; a passing one goes on as soon
// as its condition holds.
constexpr auto PATIENCE = std::chrono::seconds(10);

// Assembled code kept apart from the Context that runs it, so that every
// program is assembled on the test's thread before any other thread starts.
struct Program {
    // The code pointer leads into this vector's buffer. Moving a Program keeps that buffer, so
    // returning one by value works, but a copy would still point into the original's storage.
    std::vector<uint8_t> storage;
    uint8_t* code = nullptr;
    int32_t length = 0;
};

bool assembleProgram(const std::string& text, Program& out) {
    tmvasm::Assembly a = tmvasm::assemble(text);
    EXPECT_TRUE(a.ok()) << tmvasm::formatErrors(a) << "\n" << text;
    if (!a.ok()) {
        return false;
    }
    // The extra 32 bytes leave room to start the image on a 32-byte boundary. For a base with
    // remainder 16 the shift is 16; for an aligned base the outer remainder turns 32 into 0.
    out.storage.assign(a.image.size() + 32, 0);
    uintptr_t base = reinterpret_cast<uintptr_t>(out.storage.data());
    uint8_t* image = out.storage.data() + ((32 - base % 32) % 32);
    std::memcpy(image, a.image.data(), a.image.size());
    // The programs run without the loader, so the 176 header bytes are skipped by hand.
    out.code = image + 176;
    out.length = static_cast<int32_t>(a.image.size() - 176);
    return true;
}

// Only the code and position are reset. Registers and held locks stay on the Context, so one
// program can take a lock and a later one release it, as many tests here do. Runs on one Context
// must not overlap.
int32_t run(vm::Context* ctx, const Program& program) {
    ctx->setCode(program.code, program.length);
    ctx->pc = 0;
    ctx->pendingLength = 0;
    return exec::interpret(ctx);
}

// The Context is being run by another thread, so its flag is read under parkLock.
bool isBlocked(vm::Context* ctx) {
    ctx->parkLock->acquire();
    bool blocked = ctx->blockedFlag != 0;
    ctx->parkLock->release();
    return blocked;
}

// Polls until the predicate holds; false when it never did.
template <typename Predicate>
bool eventually(Predicate predicate) {
    auto deadline = Clock::now() + PATIENCE;
    // The predicate is tried before the clock, so a condition that already holds costs no sleep.
    // It may run many times, so it must leave no lasting effect; monitorFree qualifies because it
    // gives back what it takes.
    while (!predicate()) {
        if (Clock::now() > deadline) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

// True when the calling thread could take the monitor at once (it is let go
// again).
bool monitorFree(vm::Object* object) {
    exec::MonitorRecord* monitor = object->monitorRecord();
    // The record is made on first entry, so an object without one has not been entered and counts
    // as free.
    if (monitor == nullptr) {
        return true;
    }
    // The answer is for the calling thread, so the tests that expect false hold the monitor on a
    // thread other than the one asking.
    if (!monitor->tryEnter()) {
        return false;
    }
    monitor->exit();
    return true;
}

bool writerFree(vm::Object* object) {
    qostl::qoSrwLock* lock = object->rwLockRecord();
    if (lock == nullptr) {
        return true;
    }
    // Asking for exclusive access makes this false beside a reader as well as beside a writer, so
    // it also shows whether a read lock was given back.
    if (!lock->lock.tryLockExclusive()) {
        return false;
    }
    lock->lock.unlockExclusive();
    return true;
}

// An object that notes its number in a shared list when it is cleared, which
// happens when its last reference goes.
class NotedObject : public vm::Object {
public:
    NotedObject(int number, std::vector<int>* cleared) : number_(number), cleared_(cleared) {}

    // The object is built by placement new in a qoAlloc block, so it is destroyed in place and the
    // block returned with qoFree.
    void freeToPool(vm::VirtualMachine*) override {
        this->~NotedObject();
        qostl::qoFree(this);
    }
    // The number is noted before the base class clears the object. The list must outlive the
    // object, whose last reference may go late in a test.
    void clear() override {
        cleared_->push_back(number_);
        vm::Object::clear();
    }

private:
    int number_;
    std::vector<int>* cleared_;
};

class MonitorTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(machine.init());
        for (vm::Context*& ctx : contexts) {
            ctx = machine.newContext();
            ASSERT_NE(ctx, nullptr);
        }
        for (vm::Array*& object : objects) {
            object = machine.newArray();
            ASSERT_NE(object, nullptr);
        }
        // r1, r2 and r3 of every Context hold objects 0, 1 and 2.
        for (vm::Context* ctx : contexts) {
            for (int i = 0; i < 3; ++i) {
                ctx->registers[i + 1].setObject(objects[i]);
            }
        }
    }
    void TearDown() override {
        for (vm::Context* ctx : contexts) {
            // TearDown also runs after SetUp stopped at a failed assertion, so some Contexts and
            // objects may still be null.
            if (ctx != nullptr) {
                // Each test has to give back what it locked; a lock left over is reported here.
                EXPECT_EQ(ctx->heldLocks.size, 0u);
                vm::releaseRef(ctx);
            }
        }
        for (vm::Array* object : objects) {
            if (object != nullptr) {
                vm::releaseRef(object);
            }
        }
        machine.releaseRoots();
        machine.teardown();
    }

    Program program(const std::string& text) {
        Program p;
        assembleProgram(text, p);
        return p;
    }
    vm::Object* object(int i) { return objects[i]; }

    vm::VirtualMachine machine;
    vm::Context* contexts[4] = {};
    vm::Array* objects[3] = {};
};

TEST_F(MonitorTest, ThreadsRacingForTheFirstEntryMakeOneRecord) {
    Program enterExit =
        program("        monitorEnter r1\n        monitorExit\n        endOfCode\n");
    for (int round = 0; round < 20; ++round) {
        vm::Array* fresh = machine.newArray();
        ASSERT_NE(fresh, nullptr);
        for (vm::Context* ctx : contexts) {
            ctx->registers[1].setObject(fresh);
        }
        // The counter is shared by the whole process, so the test compares against its value
        // before the round instead of a fixed number.
        int64_t before = vm::runtimeCounters().monitorRecordCount.load();
        std::atomic<int> ready{0};
        std::vector<std::thread> threads;
        for (vm::Context* ctx : contexts) {
            // The Context pointer is captured by value because the loop variable changes while the
            // thread starts.
            threads.emplace_back([&, ctx] {
                ready.fetch_add(1);
                // Each thread spins until all four have arrived, so that their first entries
                // collide. Whether they do depends on timing, hence the 20 rounds.
                while (ready.load() < 4) {
                }
                run(ctx, enterExit);
            });
        }
        for (std::thread& t : threads) {
            t.join();
        }
        EXPECT_NE(fresh->monitorRecord(), nullptr);
        // However many threads found no record, just one may remain; any extra made by a loser of
        // the race must be gone and counted out again.
        EXPECT_EQ(vm::runtimeCounters().monitorRecordCount.load(), before + 1);
        EXPECT_TRUE(monitorFree(fresh));
        for (vm::Context* ctx : contexts) {
            // Pointing the registers elsewhere drops their references, so the release below is the
            // last one and takes the monitor record with the object.
            ctx->registers[1].setObject(objects[0]);
        }
        vm::releaseRef(fresh);
        EXPECT_EQ(vm::runtimeCounters().monitorRecordCount.load(), before);
    }
}

TEST_F(MonitorTest, TwoEntriesNeedTwoReleasesBeforeABlockedThreadGetsIt) {
    vm::Context* owner = contexts[0];
    vm::Context* other = contexts[1];
    Program enterTwice =
        program("        monitorEnter r1\n        monitorEnter r1\n        endOfCode\n");
    Program exitOnce = program("        monitorExit\n        endOfCode\n");
    Program enterThenExit =
        program("        monitorEnter r1\n        monitorExit\n        endOfCode\n");

    run(owner, enterTwice);
    ASSERT_EQ(owner->heldLocks.size, 2u);
    std::atomic<bool> entered{false};
    std::thread blocked([&] {
        run(other, enterThenExit);
        entered.store(true);
    });
    // The first release waits until the other thread is really blocked; otherwise that thread
    // might arrive late and the test would prove nothing.
    ASSERT_TRUE(eventually([&] { return isBlocked(other); }));
    run(owner, exitOnce);
    EXPECT_EQ(owner->heldLocks.size, 1u);
    // The pause gives a thread woken too early the time to set its flag.
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    EXPECT_FALSE(entered.load()) << "the monitor was given up after one of two releases";
    run(owner, exitOnce);
    EXPECT_EQ(owner->heldLocks.size, 0u);
    blocked.join();
    EXPECT_TRUE(entered.load());
    EXPECT_FALSE(isBlocked(other));
    EXPECT_TRUE(monitorFree(object(0)));
}

TEST_F(MonitorTest, WaitWhileHeldTwiceLetsANotifierInAndNeedsTwoReleasesAfter) {
    vm::Context* waiter = contexts[0];
    vm::Context* notifier = contexts[1];
    Program enterTwiceWaitExitOnce = program(R"(
        monitorEnter r1
        monitorEnter r1
        monitorWait r1
        monitorExit
        endOfCode
    )");
    Program exitOnce = program("        monitorExit\n        endOfCode\n");
    Program notify = program(R"(
        monitorEnter r1
        monitorNotify r1
        monitorExit
        endOfCode
    )");

    // The stages hand control back and forth: 1 means the wait has ended and one level was
    // released, 2 lets the waiter release the other, 3 says it has done so. The last release stays
    // on the waiter's thread, which owns the monitor.
    std::atomic<int> stage{0};
    std::thread waiting([&] {
        run(waiter, enterTwiceWaitExitOnce);
        stage.store(1);
        while (stage.load() != 2) {
            std::this_thread::yield();
        }
        run(waiter, exitOnce);
        stage.store(3);
    });
    ASSERT_TRUE(eventually([&] { return isBlocked(waiter); }));
    // The wait gave up both levels: this thread can take the monitor.
    ASSERT_TRUE(eventually([&] { return monitorFree(object(0)); }));
    // The notification comes after the wait has begun, since one given earlier is not kept.
    run(notifier, notify);
    ASSERT_TRUE(eventually([&] { return stage.load() == 1; }));
    // Back at two levels, one released: still owned.
    EXPECT_FALSE(monitorFree(object(0)));
    stage.store(2);
    ASSERT_TRUE(eventually([&] { return stage.load() == 3; }));
    waiting.join();
    EXPECT_TRUE(monitorFree(object(0)));
    EXPECT_FALSE(isBlocked(waiter));
}

TEST_F(MonitorTest, TimedWaitAnswersTrueWhenNotifiedAndFalseAtItsLimit) {
    vm::Context* waiter = contexts[0];
    vm::Context* notifier = contexts[1];
    Program longWait = program(R"(
        monitorEnter r1
        push 60000
        monitorTimedWait r1
        monitorExit
        endOfCode
    )");
    Program zeroWait = program(R"(
        monitorEnter r1
        push 0
        monitorTimedWait r1
        monitorExit
        endOfCode
    )");
    Program notifyAll = program(R"(
        monitorEnter r1
        monitorNotifyAll r1
        monitorExit
        endOfCode
    )");

    // With so long a limit, the true answer below has to come from the notification.
    std::thread waiting([&] { run(waiter, longWait); });
    ASSERT_TRUE(eventually([&] { return isBlocked(waiter); }));
    run(notifier, notifyAll);
    waiting.join();
    EXPECT_EQ(waiter->registers[0].typeCode(), vm::TYPE_BOOL);
    EXPECT_EQ(waiter->registers[0].payload, 1u);
    // The pushed limit must be taken off the stack by the instruction.
    EXPECT_EQ(waiter->stackSize(), 0u);

    // A notification given before the wait began is not kept for it.
    run(notifier, notifyAll);
    // No thread is waiting when the second notification is given. The wait that follows has limit
    // 0, so it can run on this thread without hanging and must answer false.
    run(waiter, zeroWait);
    EXPECT_EQ(waiter->registers[0].typeCode(), vm::TYPE_BOOL);
    EXPECT_EQ(waiter->registers[0].payload, 0u);
    EXPECT_TRUE(monitorFree(object(0)));
}

TEST_F(MonitorTest, StrangersAndReleasesOfAnotherKindChangeNothing) {
    vm::Context* owner = contexts[0];
    vm::Context* stranger = contexts[1];
    Program enter = program("        monitorEnter r1\n        writeLock r2\n        endOfCode\n");
    // Register 0 starts as the integer 7, so the boolean false found later must have been written
    // by the timed wait. The stranger owns nothing, so neither wait may block.
    Program misuse = program(R"(
        assign r0, 7
        monitorWait r1
        push 60000
        monitorTimedWait r1
        monitorNotify r1
        monitorNotifyAll r1
        monitorExit
        writeUnlock
        readUnlock
        endOfCode
    )");
    Program release = program("        writeUnlock\n        monitorExit\n        endOfCode\n");
    // The top is the writer lock: releases of the other kinds leave both held.
    Program mismatched = program("        monitorExit\n        readUnlock\n        endOfCode\n");

    std::atomic<int> stage{0};
    std::thread owning([&] {
        run(owner, enter);
        // Releases look at the most recent lock. With the writer lock on top, monitorExit does not
        // reach the monitor beneath it and readUnlock does not match, so both locks stay.
        run(owner, mismatched);
        stage.store(1);
        while (stage.load() != 2) {
            std::this_thread::yield();
        }
        // The locks are given back in reverse order, the writer lock first, because it lies on top
        // of the monitor.
        run(owner, release);
    });
    ASSERT_TRUE(eventually([&] { return stage.load() == 1; }));
    EXPECT_EQ(owner->heldLocks.size, 2u);
    run(stranger, misuse);
    EXPECT_EQ(stranger->registers[0].typeCode(), vm::TYPE_BOOL);
    EXPECT_EQ(stranger->registers[0].payload, 0u);
    EXPECT_EQ(stranger->heldLocks.size, 0u);
    EXPECT_FALSE(monitorFree(object(0)));
    EXPECT_FALSE(writerFree(object(1)));
    stage.store(2);
    owning.join();
    EXPECT_TRUE(monitorFree(object(0)));
    EXPECT_TRUE(writerFree(object(1)));
}

TEST_F(MonitorTest, ReadersShareTheLockAndAWriterExcludesBoth) {
    vm::Context* reader = contexts[0];
    vm::Context* second = contexts[1];
    vm::Context* writer = contexts[2];
    Program readLock = program("        readLock r1\n        endOfCode\n");
    Program readUnlock = program("        readUnlock\n        endOfCode\n");
    Program writeLockUnlock = program(
        "        writeLock r1\n        assign r0, 1\n        writeUnlock\n        endOfCode\n");
    Program writeLock = program("        writeLock r1\n        endOfCode\n");
    Program writeUnlock = program("        writeUnlock\n        endOfCode\n");
    Program readLockUnlock = program(
        "        readLock r1\n        assign r0, 2\n        readUnlock\n        endOfCode\n");

    run(reader, readLock);
    // A second reader gets in while the first holds it.
    std::thread secondReader([&] { run(second, readLockUnlock); });
    secondReader.join();
    EXPECT_EQ(second->registers[0].payload, 2u);

    std::atomic<bool> wrote{false};
    std::thread writing([&] {
        run(writer, writeLockUnlock);
        wrote.store(true);
    });
    ASSERT_TRUE(eventually([&] { return isBlocked(writer); }));
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    EXPECT_FALSE(wrote.load()) << "a writer got in beside a reader";
    // The reader was locked on this thread and is unlocked on it too, which lets the blocked
    // writer through.
    run(reader, readUnlock);
    writing.join();
    EXPECT_TRUE(wrote.load());

    // The roles change: the writer now holds the lock here while the Context that read before runs
    // on a new thread.
    run(writer, writeLock);
    std::atomic<bool> read{false};
    std::thread reading([&] {
        run(reader, readLockUnlock);
        read.store(true);
    });
    ASSERT_TRUE(eventually([&] { return isBlocked(reader); }));
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    EXPECT_FALSE(read.load()) << "a reader got in beside a writer";
    run(writer, writeUnlock);
    reading.join();
    EXPECT_TRUE(read.load());
    EXPECT_TRUE(writerFree(object(0)));
}

TEST_F(MonitorTest, UnwindingReleasesTheLocksTakenInsideTheTryBlockOnly) {
    vm::Context* thrower = contexts[0];
    Program outer = program("        monitorEnter r1\n        endOfCode\n");
    Program inner = program(R"(
        monitorEnter r2
        writeLock r3
        monitorEnter r2
        readLock r1
        endOfCode
    )");
    Program leave = program("        monitorExit\n        endOfCode\n");

    std::atomic<int> stage{0};
    std::thread owner([&] {
        run(thrower, outer);
        vm::TryFrame* frame = vm::TryFrame::create();
        // The snapshot marks where the held locks stood, so it must follow the outer entry:
        // unwinding goes back to that one lock.
        frame->snapshot(thrower);
        thrower->currentTryFrame = frame;
        run(thrower, inner);
        // One lock from before the try block and four from inside make 5. The second entry of r2
        // counts separately, so unwinding has to release it twice.
        EXPECT_EQ(thrower->heldLocks.size, 5u);
        exec::unwindToTryFrame(thrower);
        EXPECT_EQ(thrower->heldLocks.size, 1u);
        // The Context lets go of the frame before it is destroyed, so no pointer to freed memory
        // remains.
        thrower->currentTryFrame = nullptr;
        vm::TryFrame::destroy(frame);
        stage.store(1);
        while (stage.load() != 2) {
            std::this_thread::yield();
        }
        run(thrower, leave);
    });
    ASSERT_TRUE(eventually([&] { return stage.load() == 1; }));
    EXPECT_FALSE(monitorFree(object(0))) << "the lock taken before the try block went too";
    EXPECT_TRUE(monitorFree(object(1)));
    EXPECT_TRUE(writerFree(object(2)));
    // An object's monitor and reader-writer lock are separate: the read lock on object 0 is gone
    // although its monitor is still held.
    EXPECT_TRUE(writerFree(object(0)));
    stage.store(2);
    owner.join();
    EXPECT_TRUE(monitorFree(object(0)));
}

TEST_F(MonitorTest, UnwindingReleasesTheInnermostLockFirst) {
    vm::Context* ctx = contexts[0];
    Program lockAll = program(R"(
        monitorEnter r2
        writeLock r3
        monitorEnter r4
        readLock r2
        endOfCode
    )");
    // Each record holds the last reference to its object, so the objects are
    // cleared in the order their locks are given back.
    std::vector<int> cleared;
    for (int i = 0; i < 3; ++i) {
        void* block = qostl::qoAlloc(sizeof(NotedObject));
        ASSERT_NE(block, nullptr);
        auto* object = ::new (block) NotedObject(i, &cleared);
        machine.collector().registerObject(object);
        // The register takes its own reference, after which the creating one is dropped. Once the
        // registers are cleared, the held locks alone keep the objects alive.
        ctx->registers[2 + i].setObject(object);
        vm::releaseRef(object);
    }
    vm::TryFrame* frame = vm::TryFrame::create();
    frame->snapshot(ctx);
    ctx->currentTryFrame = frame;
    run(ctx, lockAll);
    ASSERT_EQ(ctx->heldLocks.size, 4u);
    for (int i = 2; i < 5; ++i) {
        ctx->registers[i].clear();
    }
    EXPECT_TRUE(cleared.empty()) << "a held lock keeps its object alive";
    exec::unwindToTryFrame(ctx);
    ctx->currentTryFrame = nullptr;
    vm::TryFrame::destroy(frame);
    EXPECT_EQ(ctx->heldLocks.size, 0u);
    // Innermost first, the read lock on 0 goes but the first monitor still holds 0; then 2, 1 and
    // at last 0 are cleared. Releasing in the order of locking would give 1, 2, 0 instead, because
    // the read lock would hold 0 to the end.
    EXPECT_EQ(cleared, (std::vector<int>{2, 1, 0}));
}

}  // namespace
