/*
 * Builds a reader/writer lock from atomic operations on one word, entering the kernel only to
 * sleep or wake. A blocking lock call loads the word, tries to change it when the holders allow,
 * and otherwise hands the value it saw to sleepWhile and starts over. Unlocking clears the waiters
 * bit before waking, so threads that must wait again set it again. Acquire on locking pairs with
 * release on unlocking, which makes a writer's changes visible to the next holder.
 */
#include "platform/sync.h"

#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <climits>

namespace platform {

namespace {

long futex(uint32_t* word, int op, uint32_t value) {
    return syscall(SYS_futex, word, op | FUTEX_PRIVATE_FLAG, value, nullptr, nullptr, 0);
}

}  // namespace

void SrwLock::sleepWhile(uint32_t seen) {
    std::atomic_ref<uint32_t> word(word_);
    // Announce the sleeper first, so the releasing thread knows to wake it.
    if (!(seen & WAITERS)) {
        // A failed exchange means the word changed since it was read, so the caller must look
        // again instead of sleeping.
        if (!word.compare_exchange_strong(seen, seen | WAITERS, std::memory_order_relaxed)) {
            return;
        }
        seen |= WAITERS;
    }
    // The kernel sleeps only if the word still equals seen, so an unlock just before this call is
    // not missed.
    futex(&word_, FUTEX_WAIT, seen);
}

void SrwLock::wakeAll() { futex(&word_, FUTEX_WAKE, INT_MAX); }

bool SrwLock::tryLockExclusive() {
    std::atomic_ref<uint32_t> word(word_);
    uint32_t seen = word.load(std::memory_order_relaxed);
    while ((seen & (WRITER | READERS)) == 0) {
        if (word.compare_exchange_weak(seen, seen | WRITER, std::memory_order_acquire,
                                       std::memory_order_relaxed)) {
            return true;
        }
    }
    return false;
}

void SrwLock::lockExclusive() {
    std::atomic_ref<uint32_t> word(word_);
    for (;;) {
        uint32_t seen = word.load(std::memory_order_relaxed);
        if ((seen & (WRITER | READERS)) == 0) {
            if (word.compare_exchange_weak(seen, seen | WRITER, std::memory_order_acquire,
                                           std::memory_order_relaxed)) {
                return;
            }
            continue;
        }
        sleepWhile(seen);
    }
}

void SrwLock::unlockExclusive() {
    std::atomic_ref<uint32_t> word(word_);
    // No reader is counted while WRITER is set, so storing 0 drops only the two flag bits.
    if (word.exchange(0, std::memory_order_release) & WAITERS) {
        wakeAll();
    }
}

bool SrwLock::tryLockShared() {
    std::atomic_ref<uint32_t> word(word_);
    uint32_t seen = word.load(std::memory_order_relaxed);
    while ((seen & WRITER) == 0) {
        if (word.compare_exchange_weak(seen, seen + 1, std::memory_order_acquire,
                                       std::memory_order_relaxed)) {
            return true;
        }
    }
    return false;
}

void SrwLock::lockShared() {
    std::atomic_ref<uint32_t> word(word_);
    for (;;) {
        uint32_t seen = word.load(std::memory_order_relaxed);
        if ((seen & WRITER) == 0) {
            if (word.compare_exchange_weak(seen, seen + 1, std::memory_order_acquire,
                                           std::memory_order_relaxed)) {
                return;
            }
            continue;
        }
        sleepWhile(seen);
    }
}

void SrwLock::unlockShared() {
    std::atomic_ref<uint32_t> word(word_);
    // With two readers and a sleeping writer the word is 0x40000002; the first release leaves
    // 0x40000001 and wakes nobody, the second finds a count of 1 and wakes.
    uint32_t before = word.fetch_sub(1, std::memory_order_release);
    // The last reader out wakes the sleepers (writers waiting for the count to drain).
    if ((before & READERS) == 1 && (before & WAITERS)) {
        if (word.fetch_and(~WAITERS, std::memory_order_relaxed) & WAITERS) {
            wakeAll();
        }
    }
}

}  // namespace platform
