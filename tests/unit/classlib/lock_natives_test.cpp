// The lock classes' natives called directly, and their lock objects under
// eight threads checked against a model of who may hold them.

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "classlib/builtinclasses.h"
#include "classlib/classtable.h"
#include "classlib/locks.h"
#include "native_test_support.h"
#include "platform/clock.h"
#include "platform/holderlock.h"
#include "vm/class.h"
#include "vm/tryframe.h"
#include "vm/value.h"

#include "bound_natives.h"

namespace {

using Native = void (*)(vm::Context*, vm::Value*, vm::Value*, int32_t, vm::Value*);
using platform::LockStatus;

// Compares two figures per class: the number of natives its table row declares and the number that
// have a function bound. Checking both catches a native that is declared but left unbound, as well
// as one added or dropped without this table being updated.
TEST(ThreadLockTimerProgress, EveryNativeOfTheFamilyIsBound) {
    struct Case {
        uint32_t number;
        uint32_t natives;
    } const cases[] = {{12, 7}, {61, 5}, {62, 5}, {63, 8}, {37, 5}, {38, 1}};
    for (const Case& c : cases) {
        const classlib::ClassRow* row = classlib::findBuiltinClass(c.number);
        // Stops the test when a class is unknown, because the row is dereferenced right after.
        ASSERT_NE(row, nullptr);
        EXPECT_EQ(row->nativeCount, c.natives) << c.number;
        EXPECT_EQ(classlib::boundNativeCount(*row), c.natives) << c.number;
    }
}

// The natives of one lock class, in the roles the cases use.
struct LockClass {
    const char* path;
    // The five function members share one type, so a swapped pair in an initialiser would still
    // compile. The order here is the order the constants below must follow.
    Native construct;
    Native lock;
    Native unlock;
    Native trylock;
    Native finalize;
};

const LockClass REENTRANT = {"/ReentrantLock",
                             classlib::reentrantLockConstruct,
                             classlib::reentrantLockLock,
                             classlib::reentrantLockUnlock,
                             classlib::reentrantLockTrylock,
                             classlib::reentrantLockFinalize};
const LockClass UNREENTRANT = {"/UnreentrantLock",
                               classlib::unreentrantLockConstruct,
                               classlib::unreentrantLockLock,
                               classlib::unreentrantLockUnlock,
                               classlib::unreentrantLockTrylock,
                               classlib::unreentrantLockFinalize};

// Builds lock objects and runs their natives on the test's own thread or on a short-lived second
// one. Ownership belongs to a thread, so the choice of thread is part of what each case tests.
class LockNatives : public classlibtest::NativeTest {
protected:
    // The cells are released before the base fixture goes, as they refer to objects of its
    // machine.
    void TearDown() override {
        for (vm::Value* v : made_) {
            v->clear();
            delete v;
        }
        made_.clear();
        NativeTest::TearDown();
    }

    // A constructed lock object of the class at the path.
    vm::Value& make(const char* path, Native construct) {
        // Allocated singly, so the reference handed back stays valid while the vector grows. It is
        // stored at once, which gets it freed even when a check below fails.
        auto* cell = new vm::Value();
        made_.push_back(cell);
        vm::Class* cls = machine.findClassByName(path, std::strlen(path));
        // EXPECT and not ASSERT, because this function returns a value. On failure the caller gets
        // an empty cell, so the condition below repeats the check.
        EXPECT_NE(cls, nullptr) << path;
        if (cls != nullptr && cls->newInstance(ctx, cell)) {
            vm::Value result;
            construct(ctx, cell, nullptr, 0, &result);
            // The constructor answers with the object itself. That result is a value of its own
            // and is cleared separately, leaving the cell as the holder.
            EXPECT_EQ(result.objectPayload(), cell->objectPayload());
            result.clear();
        }
        return *cell;
    }

    // Runs the native on this thread: "true"/"false" for a bool result, the
    // raised "class|message", or "" for neither.
    std::string call(Native native, vm::Value& self, vm::Context* on = nullptr) {
        // Without an explicit context the fixture's is used; another thread has to pass its own,
        // as the raised exception is read back from the same context the native ran on.
        vm::Context* c = on != nullptr ? on : ctx;
        vm::Value result;
        native(c, &self, nullptr, 0, &result);
        std::string out = boolOrRaised(c, result);
        result.clear();
        return out;
    }

    // Runs the native on a thread of its own (its own Context), joined before
    // the answer comes back.
    std::string callElsewhere(Native native, vm::Value& self) {
        std::string out;
        std::thread other([&] {
            vm::Context* c = classlibtest::handlingContext(machine);
            // A failure here leaves only the lambda. The empty answer then looks like a quiet
            // success to the caller, but the test is already marked as failed.
            ASSERT_NE(c, nullptr);
            out = call(native, self, c);
            vm::releaseRef(c);
        });
        // The lambda writes to a local of this function, so the thread must end before the return.
        // Joining also keeps the steps of a case strictly one after another.
        other.join();
        return out;
    }

    // Owns the cells in the order they were made; a test may pick one by its index.
    std::vector<vm::Value*> made_;
};

// Class name and separator; a test appends the message it expects to get the whole raised text.
const std::string ILLEGAL = "/IllegalArgumentException|";

// Plays short scripts of lock calls from two threads. Each step depends on the holds the earlier
// steps left behind, so steps cannot be reordered or dropped on their own.
TEST_F(LockNatives, ExclusiveClassesAcrossTwoThreads) {
    struct Step {
        // Each such step runs on a new thread, so two of them in a row would not share a hold.
        bool elsewhere;
        int op;  // 0 lock, 1 unlock, 2 trylock
        const char* expected;
    };
    struct Case {
        const LockClass* cls;
        std::vector<Step> steps;
    } const cases[] = {
        // Taken twice, given back once: another thread still cannot take it.
        {&REENTRANT,
         {{false, 0, ""},
          {false, 0, ""},
          {false, 1, ""},
          {true, 2, "false"},
          {false, 2, "true"},
          {false, 1, ""},
          {false, 1, ""},
          {true, 2, "true"}}},
        {&UNREENTRANT,
         {{false, 2, "true"}, {false, 2, "false"}, {true, 2, "false"}, {false, 1, ""}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.cls->path);
        vm::Value& lock = make(c.cls->path, c.cls->construct);
        // Indexed by the step's op, so the order must stay lock, unlock, trylock.
        Native ops[] = {c.cls->lock, c.cls->unlock, c.cls->trylock};
        // For the reentrant lock the depth runs 1, 2, 1; the other thread is refused; then it runs
        // 2, 1, 0 and the other thread gets in. The unreentrant lock refuses even its own holder's
        // trylock, and a single unlock frees it.
        for (size_t i = 0; i < c.steps.size(); ++i) {
            const Step& s = c.steps[i];
            std::string got = s.elsewhere ? callElsewhere(ops[s.op], lock) : call(ops[s.op], lock);
            EXPECT_EQ(got, s.expected) << "step " << i;
        }
    }
    // The other thread's last trylock left the reentrant lock held by a thread
    // that has ended; the unreentrant one is free again.
    vm::Value& unreentrant = *made_[1];
    EXPECT_EQ(callElsewhere(UNREENTRANT.trylock, unreentrant), "true");
}

// Walks three locks through correct and wrong calls in one table. The rows form a sequence: a
// refused call must leave the state as it was, and the next rows prove it by still finding the
// lock held or free.
TEST_F(LockNatives, MisuseRaisesAndChangesNothing) {
    vm::Value& reentrant = make(REENTRANT.path, REENTRANT.construct);
    vm::Value& unreentrant = make(UNREENTRANT.path, UNREENTRANT.construct);
    vm::Value& rw = make("/ReadWriteLock", classlib::readWriteLockConstruct);
    // The expected messages are built from the library's own constants, so rewording one does not
    // break the table, while raising the wrong one does.
    const std::string notHeld = ILLEGAL + classlib::LOCK_NOT_HELD;
    const std::string heldByCaller = ILLEGAL + classlib::LOCK_HELD_BY_CALLER;
    const std::string readNotHeld = ILLEGAL + classlib::READ_LOCK_NOT_HELD;
    const std::string writeNotHeld = ILLEGAL + classlib::WRITE_LOCK_NOT_HELD;
    const std::string writeHeld = ILLEGAL + classlib::WRITE_LOCK_HELD_BY_CALLER;
    const std::string upgrade = ILLEGAL + classlib::READ_LOCK_UPGRADE;
    struct Case {
        const char* what;
        vm::Value* lock;
        Native native;
        // Whether the call comes from a new thread, which holds nothing when it starts.
        bool elsewhere;
        std::string expected;
    } const cases[] = {
        {"unlock of a free reentrant lock", &reentrant, REENTRANT.unlock, false, notHeld},
        {"unlock of a free unreentrant lock", &unreentrant, UNREENTRANT.unlock, false, notHeld},
        {"unlockRead of a free lock", &rw, classlib::readWriteLockUnlockRead, false, readNotHeld},
        {"unlockWrite of a free lock", &rw, classlib::readWriteLockUnlockWrite, false,
         writeNotHeld},
        // The unreentrant lock held by this thread.
        {"take", &unreentrant, UNREENTRANT.lock, false, ""},
        {"lock again by its holder", &unreentrant, UNREENTRANT.lock, false, heldByCaller},
        {"unlock by another thread", &unreentrant, UNREENTRANT.unlock, true, notHeld},
        {"still held", &unreentrant, UNREENTRANT.trylock, true, "false"},
        {"give back", &unreentrant, UNREENTRANT.unlock, false, ""},
        {"free", &unreentrant, UNREENTRANT.trylock, true, "true"},
        // The reentrant lock held by this thread.
        {"take reentrant", &reentrant, REENTRANT.lock, false, ""},
        {"unlock by another thread", &reentrant, REENTRANT.unlock, true, notHeld},
        {"give back reentrant", &reentrant, REENTRANT.unlock, false, ""},
        // Writer on the read/write lock.
        {"write", &rw, classlib::readWriteLockLockWrite, false, ""},
        {"lockWrite again", &rw, classlib::readWriteLockLockWrite, false, writeHeld},
        {"lockRead by the writer", &rw, classlib::readWriteLockLockRead, false, writeHeld},
        {"trylockRead by the writer", &rw, classlib::readWriteLockTrylockRead, false, "false"},
        {"trylockWrite by the writer", &rw, classlib::readWriteLockTrylockWrite, false, "false"},
        {"unlockRead by the writer", &rw, classlib::readWriteLockUnlockRead, false, readNotHeld},
        {"unlockWrite by another", &rw, classlib::readWriteLockUnlockWrite, true, writeNotHeld},
        {"end writing", &rw, classlib::readWriteLockUnlockWrite, false, ""},
        // Reader on the read/write lock.
        {"read", &rw, classlib::readWriteLockLockRead, false, ""},
        {"nested read", &rw, classlib::readWriteLockTrylockRead, false, "true"},
        {"upgrade", &rw, classlib::readWriteLockLockWrite, false, upgrade},
        {"try upgrade", &rw, classlib::readWriteLockTrylockWrite, false, "false"},
        {"unlockWrite by the reader", &rw, classlib::readWriteLockUnlockWrite, false, writeNotHeld},
        {"unlockRead by another", &rw, classlib::readWriteLockUnlockRead, true, readNotHeld},
        {"end the nested read", &rw, classlib::readWriteLockUnlockRead, false, ""},
        {"still read", &rw, classlib::readWriteLockTrylockWrite, true, "false"},
        {"end reading", &rw, classlib::readWriteLockUnlockRead, false, ""},
        {"one unlock too many", &rw, classlib::readWriteLockUnlockRead, false, readNotHeld},
        {"free for a writer", &rw, classlib::readWriteLockTrylockWrite, true, "true"},
    };
    // The reader rows show the counting: read and nested read make two holds, the refused upgrades
    // and foreign unlocks keep both, one unlock leaves a hold that still stops a writer, the
    // second frees the lock, and a third raises.
    for (const Case& c : cases) {
        std::string got = c.elsewhere ? callElsewhere(c.native, *c.lock) : call(c.native, *c.lock);
        EXPECT_EQ(got, c.expected) << c.what;
    }
}

// A read hold shuts out writers whoever asks, and it outlives the thread that took it: nothing is
// released when that thread ends.
TEST_F(LockNatives, ReadersShareAndExcludeWriters) {
    vm::Value& rw = make("/ReadWriteLock", classlib::readWriteLockConstruct);
    EXPECT_EQ(call(classlib::readWriteLockLockRead, rw), "");
    EXPECT_EQ(callElsewhere(classlib::readWriteLockTrylockRead, rw), "true");  // a second reader
    // Two reads are held at this point, one by this thread and one by the thread that has already
    // ended.
    EXPECT_EQ(callElsewhere(classlib::readWriteLockTrylockWrite, rw), "false");
    EXPECT_EQ(call(classlib::readWriteLockUnlockRead, rw), "");
    // The other reader's thread ended holding its read: still no writer.
    EXPECT_EQ(call(classlib::readWriteLockTrylockWrite, rw), "false");
}

// Calls the natives on objects whose constructor never ran. They must raise and leave the result
// null instead of using a peer that is not there.
TEST_F(LockNatives, ObjectWithoutPeerRaisesOutOfMemory) {
    struct Case {
        // Each lock class appears at least once, with blocking calls, tries and an unlock spread
        // over the rows.
        const char* path;
        Native native;
    } const cases[] = {
        {"/ReentrantLock", classlib::reentrantLockLock},
        {"/ReentrantLock", classlib::reentrantLockTrylock},
        {"/UnreentrantLock", classlib::unreentrantLockUnlock},
        {"/ReadWriteLock", classlib::readWriteLockLockWrite},
        {"/ReadWriteLock", classlib::readWriteLockTrylockRead},
    };
    for (const Case& c : cases) {
        vm::Value object;
        vm::Class* cls = machine.findClassByName(c.path, std::strlen(c.path));
        ASSERT_NE(cls, nullptr);
        ASSERT_TRUE(cls->newInstance(ctx, &object));  // no constructor: no peer
        vm::Value result;
        c.native(ctx, &object, nullptr, 0, &result);
        // Checks for the preallocated exception object itself, not just for an exception of the
        // same class.
        EXPECT_TRUE(raisedIs(vm::preallocatedExceptions().outOfMemory)) << c.path;
        EXPECT_TRUE(result.isNull());
        // Takes the exception away so that the next row starts with none pending.
        takeRaised();
        object.clear();
    }
}

// Finalises locks that are still held, one exclusively and one for reading. Neither may raise or
// block, and afterwards the object behaves like one that was never constructed.
TEST_F(LockNatives, FinalisingAHeldLockIsHarmless) {
    vm::Value& held = make(UNREENTRANT.path, UNREENTRANT.construct);
    vm::Value& read = make("/ReadWriteLock", classlib::readWriteLockConstruct);
    ASSERT_EQ(call(UNREENTRANT.lock, held), "");
    ASSERT_EQ(call(classlib::readWriteLockLockRead, read), "");
    EXPECT_EQ(call(UNREENTRANT.finalize, held), "");
    EXPECT_EQ(call(classlib::readWriteLockFinalize, read), "");
    EXPECT_EQ(call(UNREENTRANT.finalize, held), "");  // a second finalize does nothing
    // Although this thread took the lock, the answer is not that it holds or lacks it: the peer is
    // gone, and that is noticed first. Only the class name is looked for, so the message may vary.
    EXPECT_TRUE(call(UNREENTRANT.unlock, held).find("OutOfMemory") != std::string::npos);
}

// Eight threads take and give back one lock object in every way, tries racing
// waits, and check after each take that the model allows it: one exclusive
// holder, or readers without a writer. Misuse by threads that do not hold the
// lock must answer NOT_HELD and change nothing.
TEST(HolderLockStress, ExclusiveLocksKeepOneHolder) {
    // Both kinds run the same loop; they differ only in what a second take by the holder must
    // answer.
    for (bool recursive : {true, false}) {
        SCOPED_TRACE(recursive ? "recursive" : "plain");
        platform::HolderLock lock(recursive);
        // Counts the threads that believe they hold the lock, kept apart from the lock's own
        // record so that it can contradict it.
        std::atomic<int32_t> inside{0};
        std::atomic<uint32_t> owner{0};
        std::atomic<int64_t> faults{0};
        // Deliberately not atomic: the lock under test is what protects it, and the main thread
        // reads it only after all the joins.
        uint64_t total = 0;  // changed only by the holder
        constexpr int THREADS = 8;
        constexpr int ROUNDS = 4000;
        std::vector<std::thread> threads;
        for (int t = 0; t < THREADS; ++t) {
            threads.emplace_back([&, t] {
                // Seeds 1 to 8 give each thread its own sequence. Seeding from 0 would not, since
                // this generator treats a seed of 0 as 1.
                std::minstd_rand random(t + 1);
                uint32_t self = platform::currentThreadId();
                for (int i = 0; i < ROUNDS; ++i) {
                    // Half the attempts wait and half only try. The thread holds nothing at this
                    // point, so a waiting take should end in DONE, and a failure is expected only
                    // from a try.
                    bool taken = random() % 2 == 0 ? lock.lock() == LockStatus::DONE
                                                   : lock.tryLock() == LockStatus::DONE;
                    if (!taken) {
                        // A thread that failed to get the lock must not be able to release it for
                        // the one that did.
                        if (lock.unlock() != LockStatus::NOT_HELD) {
                            ++faults;
                        }
                        continue;
                    }
                    // fetch_add returns the value before the addition, so anything but 0 means
                    // that another thread was already inside.
                    if (inside.fetch_add(1) != 0 || lock.holder() != self) {
                        ++faults;
                    }
                    owner.store(self);
                    // Zero to two further takes on the recursive lock; the plain one gets none.
                    int depth = recursive ? int(random() % 3) : 0;
                    for (int d = 0; d < depth; ++d) {
                        if (lock.tryLock() != LockStatus::DONE) {
                            ++faults;
                        }
                    }
                    // The holder of a plain lock must be told at once. Waiting here would be
                    // waiting for itself, and the test would hang.
                    if (!recursive && lock.lock() != LockStatus::HELD_BY_CALLER) {
                        ++faults;
                    }
                    ++total;
                    // Gives back just the inner takes. With a depth of 2 there are three holds,
                    // and after two unlocks the lock must still be this thread's, so the owner
                    // mark may not have changed.
                    for (int d = 0; d < depth; ++d) {
                        if (lock.unlock() != LockStatus::DONE || owner.load() != self) {
                            ++faults;
                        }
                    }
                    // Lowered while the lock is still held. After the unlock the next holder could
                    // already be counting, would see a 1 and report a fault that is none.
                    inside.fetch_sub(1);
                    if (lock.unlock() != LockStatus::DONE) {
                        ++faults;
                    }
                }
            });
        }
        for (std::thread& t : threads) {
            t.join();
        }
        EXPECT_EQ(faults.load(), 0);
        EXPECT_EQ(lock.holder(), 0u);
        // Guards against a run in which no take succeeded and the fault count stayed at zero for
        // want of any checks.
        EXPECT_GT(total, 0u);
        // The lock must be free and still work after the contention, not merely report no holder.
        EXPECT_EQ(lock.tryLock(), LockStatus::DONE);
        EXPECT_EQ(lock.unlock(), LockStatus::DONE);
    }
}

TEST(HolderLockStress, ReadWriteLockKeepsReadersFromWriters) {
    platform::ReadWriteHolderLock lock;
    // Both counters are raised after a take and lowered before the matching release, so they never
    // claim a hold that the lock has already given up.
    std::atomic<int32_t> readers{0};
    std::atomic<int32_t> writers{0};
    std::atomic<int64_t> faults{0};
    constexpr int THREADS = 8;
    constexpr int ROUNDS = 3000;
    std::vector<std::thread> threads;
    for (int t = 0; t < THREADS; ++t) {
        threads.emplace_back([&, t] {
            std::minstd_rand random(t + 11);
            for (int i = 0; i < ROUNDS; ++i) {
                // 0 waits for a read, 1 tries one, 2 waits for a write and 3 tries one, so readers
                // and writers get equal shares.
                uint32_t pick = random() % 4;
                if (pick < 2) {
                    bool taken = pick == 0 ? lock.lockRead() == LockStatus::DONE
                                           : lock.tryLockRead() == LockStatus::DONE;
                    if (!taken) {
                        continue;
                    }
                    readers.fetch_add(1);
                    // Other readers may be inside at the same time, so only the writers are
                    // checked here.
                    if (writers.load() != 0) {
                        ++faults;
                    }
                    // A nested read past any queued writer, and no upgrade.
                    if (lock.lockRead() != LockStatus::DONE ||
                        lock.lockWrite() != LockStatus::UPGRADE ||
                        lock.tryLockWrite() != LockStatus::BUSY ||
                        lock.unlockWrite() != LockStatus::NOT_HELD ||
                        lock.unlockRead() != LockStatus::DONE) {
                        ++faults;
                    }
                    // Still under the outer read, the nested one having been returned above.
                    // Lowering it after the last unlock would let a new writer see a reader that
                    // is gone.
                    readers.fetch_sub(1);
                    if (lock.unlockRead() != LockStatus::DONE) {
                        ++faults;
                    }
                } else {
                    bool taken = pick == 2 ? lock.lockWrite() == LockStatus::DONE
                                           : lock.tryLockWrite() == LockStatus::DONE;
                    if (!taken) {
                        // The failed try must have left no trace of a write hold for this thread.
                        if (lock.unlockWrite() != LockStatus::NOT_HELD) {
                            ++faults;
                        }
                        continue;
                    }
                    // A writer must be alone: no writer was counted before it and no reader is
                    // inside.
                    if (writers.fetch_add(1) != 0 || readers.load() != 0) {
                        ++faults;
                    }
                    // The holding writer asks for everything it may not have. The blocking calls
                    // name the reason, the try only says BUSY, and none may wait or add a hold, so
                    // a single unlockWrite below still frees the lock.
                    if (lock.lockRead() != LockStatus::WRITER_READS ||
                        lock.tryLockRead() != LockStatus::BUSY ||
                        lock.lockWrite() != LockStatus::HELD_BY_CALLER ||
                        lock.unlockRead() != LockStatus::NOT_HELD) {
                        ++faults;
                    }
                    writers.fetch_sub(1);
                    if (lock.unlockWrite() != LockStatus::DONE) {
                        ++faults;
                    }
                }
            }
        });
    }
    for (std::thread& t : threads) {
        t.join();
    }
    EXPECT_EQ(faults.load(), 0);
    // An id of 0 means that no writer holds the lock; with no reader threads left either, each
    // take was matched by a release.
    EXPECT_EQ(lock.writer(), 0u);
    EXPECT_EQ(lock.readerThreads(), 0u);
}

// A reader reads again past a writer that waits for it (it would wait for
// itself otherwise), while a new reader queues behind the writer.
TEST(HolderLockStress, NestedReadPassesAQueuedWriter) {
    platform::ReadWriteHolderLock lock;
    ASSERT_EQ(lock.lockRead(), LockStatus::DONE);
    // Blocks in lockWrite because the main thread already reads, which is what puts a writer in
    // the queue.
    std::thread writer([&] {
        EXPECT_EQ(lock.lockWrite(), LockStatus::DONE);
        EXPECT_EQ(lock.unlockWrite(), LockStatus::DONE);
    });
    // The order matters: until the writer is really queued, a new reader would be let in and the
    // BUSY expected below would not come.
    while (lock.writersWaiting() == 0) {
        std::this_thread::yield();
    }
    EXPECT_EQ(lock.lockRead(), LockStatus::DONE);
    EXPECT_EQ(lock.tryLockRead(), LockStatus::DONE);
    // Starts as DONE, the wrong answer, so the check fails if the thread never writes it. It is
    // read only after the join, which makes the plain variable sufficient.
    LockStatus newReader = LockStatus::DONE;
    std::thread other([&] { newReader = lock.tryLockRead(); });
    other.join();
    EXPECT_EQ(newReader, LockStatus::BUSY);
    // One unlock for each of the three reads: the first, the nested one and the nested try. The
    // writer can go ahead only after the last, so joining it earlier would hang.
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(lock.unlockRead(), LockStatus::DONE);
    }
    writer.join();
    EXPECT_EQ(lock.writer(), 0u);
    EXPECT_EQ(lock.readerThreads(), 0u);
}

// More reading threads than the lock keeps inline: each is known and counted.
TEST(HolderLockStress, ManyReadersAreEachKnown) {
    platform::ReadWriteHolderLock lock;
    // All twelve hold their reads at the same moment, which the two waits below arrange; readers
    // coming one after another would never be recorded together.
    constexpr int READERS = 12;
    std::mutex m;
    std::condition_variable cv;
    int reading = 0;
    bool release = false;
    std::vector<std::thread> threads;
    for (int t = 0; t < READERS; ++t) {
        threads.emplace_back([&] {
            EXPECT_EQ(lock.lockRead(), LockStatus::DONE);
            // The read is taken before the count goes up, so once the main thread sees 12, all
            // twelve reads are in place.
            std::unique_lock<std::mutex> hold(m);
            ++reading;
            cv.notify_all();
            // Waiting releases the mutex so that the others can count themselves. The predicate
            // covers spurious wake-ups and a release that came before the wait began.
            cv.wait(hold, [&] { return release; });
            hold.unlock();
            EXPECT_EQ(lock.unlockRead(), LockStatus::DONE);
            // The thread read once, so a second unlock must be refused. An entry left behind or
            // counted twice for this thread would show here.
            EXPECT_EQ(lock.unlockRead(), LockStatus::NOT_HELD);
        });
    }
    {
        std::unique_lock<std::mutex> hold(m);
        cv.wait(hold, [&] { return reading == READERS; });
    }
    // Counts threads, not holds, and must be exact while all of them are parked in their wait.
    EXPECT_EQ(lock.readerThreads(), uint32_t(READERS));
    EXPECT_EQ(lock.tryLockWrite(), LockStatus::BUSY);
    {
        std::lock_guard<std::mutex> hold(m);
        // Set under the mutex, so that a reader cannot check the flag, miss the change and then
        // sleep through the notification.
        release = true;
        cv.notify_all();
    }
    for (std::thread& t : threads) {
        t.join();
    }
    EXPECT_EQ(lock.readerThreads(), 0u);
    // A successful write take shows that no reader is left over in the lock's books, wherever its
    // entry was kept.
    EXPECT_EQ(lock.tryLockWrite(), LockStatus::DONE);
    EXPECT_EQ(lock.unlockWrite(), LockStatus::DONE);
}

}  // namespace
