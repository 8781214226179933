#pragma once
// Synchronisation primitives the whole runtime is built on: a 16-bit spin lock,
// wrappers over the reader/writer lock, its condition and the re-entrant critical
// section, scoped guards, and atomic 32-bit counts.

#include <atomic>
#include <chrono>
#include <cstdint>

#include "platform/sync.h"

namespace qostl {

// One 16-bit word, 0 free and 1 held. No owner, not re-entrant: a thread that
// takes it twice spins for ever. All-zero memory is a free lock.
struct qoSpinLock {
    uint16_t word = 0;

    void init() { std::atomic_ref<uint16_t>(word).store(0, std::memory_order_relaxed); }

    void acquire() {
        std::atomic_ref<uint16_t> w(word);
        for (;;) {
            uint16_t expected = 0;
            if (w.compare_exchange_weak(expected, 1, std::memory_order_acquire,
                                        std::memory_order_relaxed)) {
                return;
            }
            // Read until it looks free, so waiters do not bounce the cache line.
            while (w.load(std::memory_order_relaxed) != 0) {
            }
        }
    }

    bool tryAcquire() {
        uint16_t expected = 0;
        return std::atomic_ref<uint16_t>(word).compare_exchange_strong(
            expected, 1, std::memory_order_acquire, std::memory_order_relaxed);
    }

    void release() { std::atomic_ref<uint16_t>(word).store(0, std::memory_order_release); }

    // BasicLockable, for std::lock_guard and the scoped holds below.
    void lock() { acquire(); }
    void unlock() { release(); }
};

static_assert(sizeof(qoSpinLock) == 2);

// Holds a spin lock for a scope.
class qoSpinHold {
public:
    explicit qoSpinHold(qoSpinLock& lock) : lock_(lock) { lock_.acquire(); }
    ~qoSpinHold() { lock_.release(); }
    qoSpinHold(const qoSpinHold&) = delete;
    qoSpinHold& operator=(const qoSpinHold&) = delete;

private:
    qoSpinLock& lock_;
};

// The foundation uses its reader/writer lock in exclusive mode only.
struct qoSrwLock {
    platform::SrwLock lock;

    void init() { lock = platform::SrwLock(); }
    void acquire() { lock.lockExclusive(); }
    void release() { lock.unlockExclusive(); }
};

// A reader/writer lock paired with a condition; waits hold the lock exclusively.
struct qoSrwCondition {
    platform::SrwLock lock;
    platform::Condition condition;

    void init() {}
    void destroy() {}
    void acquire() { lock.lockExclusive(); }
    void release() { lock.unlockExclusive(); }
    // The caller holds the lock; it is held again on return. Callers re-check
    // their predicate after every wake-up.
    void wait() { condition.wait(lock); }
    // Waits at most the given milliseconds; false when the time ran out.
    bool waitFor(int64_t millis) {
        return condition.wait_for(lock, std::chrono::milliseconds(millis)) ==
               std::cv_status::no_timeout;
    }
    void wakeOne() { condition.notify_one(); }
    void wakeAll() { condition.notify_all(); }
};

// Re-entrant for the thread that owns it.
struct qoCriticalSection {
    platform::RecursiveMutex mutex;

    void init() {}
    void enter() { mutex.lock(); }
    void leave() { mutex.unlock(); }
    void destroy() {}
};

// A guard runs one block with a lock held:
//   for (qoSrwGuard g(lock); g.tryAcquireOnce();) { ...; g.release(); }
// The try succeeds exactly once (state 0 -> 1); release unlocks only from state 1
// and leaves 15 behind, so a block that released early is not unlocked twice.
// The destructor releases too, so every way out of the scope lets the lock go.
template <typename Lock, void (*Take)(Lock&), void (*Give)(Lock&)>
class qoLockGuard {
public:
    enum : uint8_t { NOT_TAKEN = 0, HELD = 1, RELEASED = 15 };

    explicit qoLockGuard(Lock& lock) : lock_(&lock) {}
    ~qoLockGuard() { release(); }
    qoLockGuard(const qoLockGuard&) = delete;
    qoLockGuard& operator=(const qoLockGuard&) = delete;

    bool tryAcquireOnce() {
        if (state_ != NOT_TAKEN) {
            return false;
        }
        Take(*lock_);
        state_ = HELD;
        return true;
    }

    void release() {
        if (state_ == HELD) {
            state_ = RELEASED;
            Give(*lock_);
        }
    }

    uint8_t state() const { return state_; }

private:
    uint8_t state_ = NOT_TAKEN;
    Lock* lock_;
};

namespace detail {
inline void srwTake(platform::SrwLock& lock) { lock.lockExclusive(); }
inline void srwGive(platform::SrwLock& lock) { lock.unlockExclusive(); }
inline void csTake(platform::RecursiveMutex& cs) { cs.lock(); }
inline void csGive(platform::RecursiveMutex& cs) { cs.unlock(); }
}  // namespace detail

using qoSrwGuard = qoLockGuard<platform::SrwLock, detail::srwTake, detail::srwGive>;
using qoCsGuard = qoLockGuard<platform::RecursiveMutex, detail::csTake, detail::csGive>;

inline void atomicIncrement(int32_t& count) {
    std::atomic_ref<int32_t>(count).fetch_add(1, std::memory_order_relaxed);
}

// True when the count reached 0: the caller held the last reference.
inline bool atomicDecrementIsZero(int32_t& count) {
    return std::atomic_ref<int32_t>(count).fetch_sub(1, std::memory_order_acq_rel) == 1;
}

}  // namespace qostl
