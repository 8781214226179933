#pragma once
// The cell lock: the first eight bytes of every Value, also used alone wherever a
// reader/writer spin lock without a cell is needed (the Collector's edge lock).
//
//   +0 i32 count   0 free, n > 0 readers, -1 one writer
//   +4 u16 guard   0 free, 1 taken; guards changes of the count
//   +6 u16         unused, always 0
//
// All-zero bytes are a free lock. Readers queue on the guard: a reader holds it
// while it waits for a writer to leave, so readers arrive one after another; a
// writer waits outside the guard until no reader is left. The lock is not
// re-entrant for writers: a thread that holds the lock must not take it for writing.

#include <atomic>
#include <cstddef>
#include <cstdint>

namespace vm {

// One pause of a busy wait: tells the processor a spin loop runs.
inline void spinPause() {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#endif
}

struct ValueReadLock {
    int32_t count;
    uint16_t guard;
    uint16_t unused;

    static constexpr int32_t WRITER = -1;

    void lockShared() {
        takeGuard();
        std::atomic_ref<int32_t> c(count);
        while (c.load(std::memory_order_acquire) == WRITER) {
            spinPause();
        }
        c.fetch_add(1, std::memory_order_acquire);
        std::atomic_ref<uint16_t>(guard).store(0, std::memory_order_release);
    }

    void unlockShared() { std::atomic_ref<int32_t>(count).fetch_sub(1, std::memory_order_release); }

    void lockExclusive() {
        std::atomic_ref<int32_t> c(count);
        for (;;) {
            takeGuard();
            bool taken = false;
            if (c.load(std::memory_order_acquire) == 0) {
                c.store(WRITER, std::memory_order_relaxed);
                taken = true;
            }
            std::atomic_ref<uint16_t>(guard).store(0, std::memory_order_release);
            if (taken) {
                return;
            }
            // Wait outside the guard so that leaving readers are not held up.
            while (c.load(std::memory_order_relaxed) != 0) {
                spinPause();
            }
        }
    }

    void unlockExclusive() { std::atomic_ref<int32_t>(count).store(0, std::memory_order_release); }

    // Count and guard 0; only for a lock nobody holds.
    void clear() {
        std::atomic_ref<int32_t>(count).store(0, std::memory_order_relaxed);
        std::atomic_ref<uint16_t>(guard).store(0, std::memory_order_relaxed);
    }

    // The count as it is now; for tests and assertions.
    int32_t holders() const {
        return std::atomic_ref<int32_t>(const_cast<int32_t&>(count))
            .load(std::memory_order_relaxed);
    }

private:
    void takeGuard() {
        std::atomic_ref<uint16_t> g(guard);
        for (;;) {
            uint16_t expected = 0;
            if (g.compare_exchange_weak(expected, 1, std::memory_order_acquire,
                                        std::memory_order_relaxed)) {
                return;
            }
            while (g.load(std::memory_order_relaxed) != 0) {
                spinPause();
            }
        }
    }
};

static_assert(sizeof(ValueReadLock) == 8);
static_assert(offsetof(ValueReadLock, count) == 0);
static_assert(offsetof(ValueReadLock, guard) == 4);

// Holds a ValueReadLock for reading or writing for a scope.
class SharedHold {
public:
    explicit SharedHold(ValueReadLock& lock) : lock_(lock) { lock_.lockShared(); }
    ~SharedHold() { lock_.unlockShared(); }
    SharedHold(const SharedHold&) = delete;
    SharedHold& operator=(const SharedHold&) = delete;

private:
    ValueReadLock& lock_;
};

class ExclusiveHold {
public:
    explicit ExclusiveHold(ValueReadLock& lock) : lock_(lock) { lock_.lockExclusive(); }
    ~ExclusiveHold() { lock_.unlockExclusive(); }
    ExclusiveHold(const ExclusiveHold&) = delete;
    ExclusiveHold& operator=(const ExclusiveHold&) = delete;

private:
    ValueReadLock& lock_;
};

}  // namespace vm
