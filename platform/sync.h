#pragma once
// Locks that stand in for the system's slim reader/writer lock and critical section.

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>

namespace platform {

// A reader/writer lock in one 32-bit word, so that all-zero memory is a valid
// unlocked lock (objects that embed one need no constructor call).
//   bit 31: held exclusively   bit 30: some thread sleeps on the word
//   bits 0..29: number of shared holders
// Waiters sleep on the word through the kernel's futex and are all woken when
// the lock becomes free; each then tries again.
class SrwLock {
public:
    void lockExclusive();
    bool tryLockExclusive();
    void unlockExclusive();
    void lockShared();
    bool tryLockShared();
    void unlockShared();

    // BasicLockable, so std::condition_variable_any can wait with it held exclusively.
    void lock() { lockExclusive(); }
    void unlock() { unlockExclusive(); }
    bool try_lock() { return tryLockExclusive(); }

private:
    static constexpr uint32_t WRITER = 0x80000000u;
    static constexpr uint32_t WAITERS = 0x40000000u;
    static constexpr uint32_t READERS = 0x3fffffffu;

    void sleepWhile(uint32_t seen);
    void wakeAll();

    uint32_t word_ = 0;
};

static_assert(sizeof(SrwLock) == 4);

// The condition variable paired with SrwLock; waits use the monotonic clock.
using Condition = std::condition_variable_any;

// Re-entrant for its owning thread, like the system's critical section.
using RecursiveMutex = std::recursive_mutex;

}  // namespace platform
