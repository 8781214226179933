#pragma once
// Locks that know their holders, for the script lock classes. The holder of a
// lock is an OS thread, known by its thread id (gettid), so a timer firing or an
// attached native thread holds a lock just as a script thread does.
//
// Each call reports what it did instead of waiting for ever or corrupting the
// lock: a misuse (unlocking a lock the thread does not hold, taking again a lock
// that cannot be taken twice, upgrading a read hold) changes nothing and answers
// with the reason.

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>

namespace platform {

enum class LockStatus : uint8_t {
    // The lock was taken or given back.
    DONE,
    // A try found the lock taken by another thread or by the caller.
    BUSY,
    // An unlock by a thread that does not hold the lock in that mode.
    NOT_HELD,
    // An exclusive take by the thread that holds the lock exclusively already.
    HELD_BY_CALLER,
    // An exclusive take by a thread that holds the lock for reading.
    UPGRADE,
    // A shared take by the thread that holds the lock for writing.
    WRITER_READS,
    // A new reader's record could not be had.
    NO_MEMORY,
};

// The calling thread's OS id (gettid), read once per thread and kept in a
// thread-local word that needs no initialiser, so that a lock call reads it
// with one load.
uint32_t lockingThreadIdSlow();
inline uint32_t lockingThreadId() {
    static thread_local uint32_t id = 0;
    if (id == 0) [[unlikely]] {
        id = lockingThreadIdSlow();
    }
    return id;
}

// An exclusive lock with its holder and, when recursive, the holder's count.
// One word holds the holder's thread id and a bit that says threads sleep on the
// lock, so that taking and giving back a free lock are one atomic operation
// each; threads that find it taken sleep on a condition.
class HolderLock {
public:
    explicit HolderLock(bool recursive) : recursive_(recursive) {}
    HolderLock(const HolderLock&) = delete;
    HolderLock& operator=(const HolderLock&) = delete;

    // Waits until the lock is free. A recursive lock counts a take by its
    // holder; a plain one answers HELD_BY_CALLER then.
    LockStatus lock() {
        uint32_t self = lockingThreadId();
        uint32_t seen = 0;
        if (word_.compare_exchange_strong(seen, self, std::memory_order_acquire,
                                          std::memory_order_relaxed)) [[likely]] {
            return LockStatus::DONE;
        }
        return lockTaken(self);
    }
    // DONE or BUSY; never waits. A plain lock's holder gets BUSY.
    LockStatus tryLock();
    // DONE, or NOT_HELD for a thread that does not hold the lock.
    LockStatus unlock() {
        // Only the holder writes its own id, so the comparison is exact.
        if ((word_.load(std::memory_order_relaxed) & ~SLEEPERS) != lockingThreadId()) {
            return LockStatus::NOT_HELD;
        }
        if (depth_ != 0) {
            --depth_;
            return LockStatus::DONE;
        }
        if (word_.exchange(0, std::memory_order_release) & SLEEPERS) {
            wakeOne();
        }
        return LockStatus::DONE;
    }

    // The holding thread's id, 0 when free.
    uint32_t holder() const { return word_.load(std::memory_order_relaxed) & ~SLEEPERS; }

private:
    // Thread ids stay below 2^22, so the top bit is free.
    static constexpr uint32_t SLEEPERS = 0x80000000u;

    // lock() when the lock was found taken.
    LockStatus lockTaken(uint32_t self);
    void wakeOne();

    bool recursive_;
    std::atomic<uint32_t> word_{0};
    // Takes beyond the first, touched only by the holder.
    uint64_t depth_ = 0;
    // Under the mutex: threads that sleep on the lock or are about to.
    uint32_t sleepers_ = 0;
    std::mutex mutex_;
    std::condition_variable wake_;
};

// A reader/writer lock that knows its writer and each reader's count. Readers
// share it; a writer excludes everyone. A thread that reads already may read
// again at once, even past a writer that waits; a new reader waits behind
// waiting writers, so readers cannot keep a writer out for ever. Not
// recursive for writers, and a read hold cannot be upgraded.
class ReadWriteHolderLock {
public:
    ReadWriteHolderLock() = default;
    ~ReadWriteHolderLock();
    ReadWriteHolderLock(const ReadWriteHolderLock&) = delete;
    ReadWriteHolderLock& operator=(const ReadWriteHolderLock&) = delete;

    LockStatus lockRead();
    LockStatus tryLockRead();
    LockStatus unlockRead();
    LockStatus lockWrite();
    LockStatus tryLockWrite();
    LockStatus unlockWrite();

    // The writing thread's id, 0 when none; the number of reading threads; the
    // number of threads waiting to write.
    uint32_t writer();
    uint32_t readerThreads();
    uint32_t writersWaiting();

private:
    struct Reader {
        uint32_t thread;
        uint64_t count;
    };

    // Under the mutex: the caller's reader record, or null.
    Reader* findReader(uint32_t thread);
    // Under the mutex: a new record for the thread, or null without memory.
    Reader* addReader(uint32_t thread);
    void removeReader(Reader* reader);

    std::mutex mutex_;
    std::condition_variable readersWake_;
    std::condition_variable writersWake_;
    uint32_t writer_ = 0;
    uint32_t writersWaiting_ = 0;
    uint32_t readersWaiting_ = 0;
    // The reading threads, each once: a few inline, more in a block from malloc.
    static constexpr uint32_t INLINE_READERS = 4;
    Reader inline_[INLINE_READERS] = {};
    Reader* readers_ = inline_;
    uint32_t capacity_ = INLINE_READERS;
    uint32_t readerCount_ = 0;
};

}  // namespace platform
