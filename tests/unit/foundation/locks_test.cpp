/*
 * Checks the lock wrappers, the guards, the atomic counts, the condition pair and the clock
 * functions. The guard tests follow one life cycle, not taken, held and released, with
 * tryAcquireOnce used as a loop condition. Exclusion is tested by try calls with known results and
 * by several threads changing plain variables that only the lock protects. The timing tests
 * compare order and lower limits rather than exact durations.
 */
#include "foundation/locks.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "foundation/clock.h"

namespace qostl {
namespace {

TEST(LockGuard, BlockRunsOnceWithLockHeld) {
    platform::SrwLock lock;
    int runs = 0;
    {
        // Building the guard takes nothing. The first tryAcquireOnce locks and returns true; the
        // second returns false and ends the loop with the lock still held, as the state check
        // after it shows.
        qoSrwGuard guard(lock);
        while (guard.tryAcquireOnce()) {
            EXPECT_FALSE(lock.tryLockShared());
            ++runs;
        }
        EXPECT_EQ(guard.state(), qoSrwGuard::HELD);
        guard.release();
        EXPECT_EQ(guard.state(), qoSrwGuard::RELEASED);
    }
    EXPECT_EQ(runs, 1);
    // An exclusive try succeeds only when nobody holds the lock, so the release really unlocked
    // it.
    EXPECT_TRUE(lock.tryLockExclusive());
    lock.unlockExclusive();
}

TEST(LockGuard, EarlyReleaseIsNotReleasedTwice) {
    platform::RecursiveMutex cs;
    qoCsGuard guard(cs);
    ASSERT_TRUE(guard.tryAcquireOnce());
    guard.release();
    EXPECT_EQ(guard.state(), qoCsGuard::RELEASED);
    guard.release();  // must not unlock a mutex this thread no longer owns
    EXPECT_EQ(guard.state(), qoCsGuard::RELEASED);
    // A released guard is spent and cannot take its lock again.
    EXPECT_FALSE(guard.tryAcquireOnce());
}

TEST(LockGuard, ReleaseWithoutAcquireReleasesNothing) {
    platform::SrwLock lock;
    lock.lockExclusive();  // someone else's hold must survive the stray release
    {
        qoSrwGuard guard(lock);
        guard.release();
        EXPECT_EQ(guard.state(), qoSrwGuard::NOT_TAKEN);
    }
    // The try fails because the hold from the start is still there: neither the release nor the
    // guard's destructor dropped it.
    EXPECT_FALSE(lock.tryLockExclusive());
    lock.unlockExclusive();
}

TEST(LockGuard, CriticalSectionIsReentrantForItsOwner) {
    qoCriticalSection cs;
    cs.enter();
    cs.enter();
    cs.leave();
    cs.leave();
    // The try has to come from another thread, since the owner could enter again whatever its
    // depth. It succeeds only when each enter has been matched by a leave.
    std::thread other([&] {
        EXPECT_TRUE(cs.mutex.try_lock());
        cs.mutex.unlock();
    });
    other.join();
}

TEST(AtomicCount, DecrementReportsZero) {
    // The result says whether the new value is zero, not whether it is zero or less: 0 goes to -1
    // and reports false.
    struct Case {
        int32_t start;
        bool zero;
        int32_t after;
    } cases[] = {{1, true, 0}, {2, false, 1}, {0, false, -1}};
    for (const Case& c : cases) {
        int32_t count = c.start;
        EXPECT_EQ(atomicDecrementIsZero(count), c.zero) << c.start;
        EXPECT_EQ(count, c.after);
    }
    int32_t count = 41;
    atomicIncrement(count);
    EXPECT_EQ(count, 42);
}

TEST(SpinLock, SerialisesThreads) {
    qoSpinLock lock;
    int64_t total = 0;
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([&] {
            for (int i = 0; i < 20000; ++i) {
                // total is a plain integer, so increments without the lock could be lost and the
                // sum would fall short of 160000.
                qoSpinHold hold(lock);
                ++total;
            }
        });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(total, 8 * 20000);
    EXPECT_TRUE(lock.tryAcquire());
    // The lock is not reentrant: the second try fails on the very thread that holds it.
    EXPECT_FALSE(lock.tryAcquire());
    lock.release();
}

TEST(SrwLock, ReadersShareWritersExclude) {
    platform::SrwLock lock;
    ASSERT_TRUE(lock.tryLockShared());
    ASSERT_TRUE(lock.tryLockShared());
    EXPECT_FALSE(lock.tryLockExclusive());
    lock.unlockShared();
    lock.unlockShared();
    ASSERT_TRUE(lock.tryLockExclusive());
    EXPECT_FALSE(lock.tryLockShared());
    lock.unlockExclusive();

    // Writers and readers from several threads: the protected pair never tears.
    int64_t a = 0, b = 0;
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < 5000; ++i) {
                // A thread writes on every fourth pass, shifted by its number. 5000 is a multiple
                // of 4, so each of the 8 threads writes exactly 1250 times, 10000 in all.
                if ((i + t) % 4 == 0) {
                    lock.lockExclusive();
                    ++a;
                    ++b;
                    lock.unlockExclusive();
                } else {
                    lock.lockShared();
                    EXPECT_EQ(a, b);
                    lock.unlockShared();
                }
            }
        });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(a, 8 * 5000 / 4);
}

TEST(SrwCondition, WaiterSeesPredicate) {
    qoSrwCondition pair;
    bool ready = false;
    std::thread producer([&] {
        // Gives the main thread time to wait first. The test holds in either order, because the
        // flag is read under the lock before any wait.
        sleepMillis(5);
        pair.acquire();
        // Set under the lock, so the change cannot fall between the waiter's check and its wait.
        ready = true;
        pair.wakeAll();
        pair.release();
    });
    pair.acquire();
    while (!ready) pair.wait();
    pair.release();
    producer.join();

    // Nobody wakes the pair now, so a timed wait runs out. A wake-up without a
    // wake call is allowed; the waiter then waits again, a bounded number of
    // times.
    pair.acquire();
    bool timedOut = false;
    for (int i = 0; i < 1000 && !timedOut; ++i) {
        timedOut = !pair.waitFor(1);
    }
    pair.release();
    EXPECT_TRUE(timedOut);
}

TEST(Clock, MonotonicFormula) {
    // The result is counter * 1000 / frequency rounded down: 123456789 at 10000000 a second is
    // 12345. In the last row multiplying first would overflow 64 bits.
    struct Case {
        int64_t counter, frequency, millis;
    } cases[] = {
        {123456789, 10000000, 12345},
        {0, 10000000, 0},
        {999, 1000, 999},
        {INT64_MAX, 1000000000, INT64_MAX / 1000000},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(counterToMillis(c.counter, c.frequency), c.millis) << c.counter;
    }
}

TEST(Clock, ReadingsBehave) {
    int64_t first = monotonicMillis();
    for (int i = 0; i < 1000; ++i) {
        int64_t next = monotonicMillis();
        // Equal readings are allowed, since two calls may fall within one millisecond.
        ASSERT_GE(next, first);
        first = next;
    }
    int64_t wall = wallClockMillis();
    EXPECT_GT(wall, int64_t(1600000000) * 1000);  // after September 2020
    EXPECT_NE(currentThreadId(), 0u);
    uint32_t mainId = currentThreadId();
    uint32_t otherId = 0;
    std::thread([&] { otherId = currentThreadId(); }).join();
    // The main thread is still running, so its id cannot have been given to the other one.
    EXPECT_NE(otherId, mainId);
    EXPECT_NE(currentProcessId(), 0u);
}

}  // namespace
}  // namespace qostl
