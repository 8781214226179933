#include "platform/holderlock.h"

#include <cstdlib>
#include <cstring>

#include "platform/clock.h"

namespace platform {

uint32_t lockingThreadIdSlow() {
    return currentThreadId();
}

LockStatus HolderLock::lockTaken(uint32_t self) {
    if ((word_.load(std::memory_order_relaxed) & ~SLEEPERS) == self) {
        if (!recursive_) {
            return LockStatus::HELD_BY_CALLER;
        }
        ++depth_;
        return LockStatus::DONE;
    }
    // A sleeper sets the bit under the mutex before it waits, and unlock takes
    // the mutex to wake one when it finds the bit: either the bit's setting
    // fails because the lock came free, or the wake comes after the wait began.
    std::unique_lock<std::mutex> hold(mutex_);
    ++sleepers_;
    for (;;) {
        uint32_t seen = word_.load(std::memory_order_relaxed);
        if ((seen & ~SLEEPERS) == 0) {
            // Others still sleeping keep the bit, so the next unlock wakes one.
            uint32_t mine = self | (sleepers_ > 1 ? SLEEPERS : 0);
            if (word_.compare_exchange_weak(seen, mine, std::memory_order_acquire,
                                            std::memory_order_relaxed)) {
                break;
            }
            continue;
        }
        if ((seen & SLEEPERS) == 0 &&
            !word_.compare_exchange_weak(seen, seen | SLEEPERS, std::memory_order_relaxed)) {
            continue;
        }
        wake_.wait(hold);
    }
    --sleepers_;
    return LockStatus::DONE;
}

void HolderLock::wakeOne() {
    std::lock_guard<std::mutex> hold(mutex_);
    wake_.notify_one();
}

LockStatus HolderLock::tryLock() {
    uint32_t self = lockingThreadId();
    uint32_t seen = 0;
    if (word_.compare_exchange_strong(seen, self, std::memory_order_acquire,
                                      std::memory_order_relaxed)) {
        return LockStatus::DONE;
    }
    if ((seen & ~SLEEPERS) == self && recursive_) {
        ++depth_;
        return LockStatus::DONE;
    }
    return LockStatus::BUSY;
}

ReadWriteHolderLock::~ReadWriteHolderLock() {
    if (readers_ != inline_) {
        std::free(readers_);
    }
}

ReadWriteHolderLock::Reader* ReadWriteHolderLock::findReader(uint32_t thread) {
    for (uint32_t i = 0; i < readerCount_; ++i) {
        if (readers_[i].thread == thread) {
            return &readers_[i];
        }
    }
    return nullptr;
}

ReadWriteHolderLock::Reader* ReadWriteHolderLock::addReader(uint32_t thread) {
    if (readerCount_ == capacity_) {
        uint64_t grown = uint64_t(capacity_) * 2;
        if (grown > 0xffffffffu) {
            return nullptr;
        }
        auto* block = static_cast<Reader*>(std::malloc(grown * sizeof(Reader)));
        if (block == nullptr) {
            return nullptr;
        }
        std::memcpy(block, readers_, readerCount_ * sizeof(Reader));
        if (readers_ != inline_) {
            std::free(readers_);
        }
        readers_ = block;
        capacity_ = uint32_t(grown);
    }
    Reader* reader = &readers_[readerCount_++];
    reader->thread = thread;
    reader->count = 1;
    return reader;
}

void ReadWriteHolderLock::removeReader(Reader* reader) {
    *reader = readers_[--readerCount_];
}

LockStatus ReadWriteHolderLock::lockRead() {
    uint32_t self = lockingThreadId();
    std::unique_lock<std::mutex> hold(mutex_);
    if (writer_ == self) {
        return LockStatus::WRITER_READS;
    }
    if (Reader* reader = findReader(self)) {
        // A nested read never waits: a writer queued behind this thread's first
        // read would otherwise wait for it while it waits for the writer.
        ++reader->count;
        return LockStatus::DONE;
    }
    ++readersWaiting_;
    while (writer_ != 0 || writersWaiting_ != 0) {
        readersWake_.wait(hold);
    }
    --readersWaiting_;
    return addReader(self) != nullptr ? LockStatus::DONE : LockStatus::NO_MEMORY;
}

LockStatus ReadWriteHolderLock::tryLockRead() {
    uint32_t self = lockingThreadId();
    std::lock_guard<std::mutex> hold(mutex_);
    if (writer_ == self) {
        return LockStatus::BUSY;
    }
    if (Reader* reader = findReader(self)) {
        ++reader->count;
        return LockStatus::DONE;
    }
    if (writer_ != 0 || writersWaiting_ != 0) {
        return LockStatus::BUSY;
    }
    return addReader(self) != nullptr ? LockStatus::DONE : LockStatus::NO_MEMORY;
}

LockStatus ReadWriteHolderLock::unlockRead() {
    uint32_t self = lockingThreadId();
    std::lock_guard<std::mutex> hold(mutex_);
    Reader* reader = findReader(self);
    if (reader == nullptr) {
        return LockStatus::NOT_HELD;
    }
    if (--reader->count == 0) {
        removeReader(reader);
        if (readerCount_ == 0 && writersWaiting_ != 0) {
            writersWake_.notify_one();
        }
    }
    return LockStatus::DONE;
}

LockStatus ReadWriteHolderLock::lockWrite() {
    uint32_t self = lockingThreadId();
    std::unique_lock<std::mutex> hold(mutex_);
    if (writer_ == self) {
        return LockStatus::HELD_BY_CALLER;
    }
    if (findReader(self) != nullptr) {
        return LockStatus::UPGRADE;
    }
    ++writersWaiting_;
    while (writer_ != 0 || readerCount_ != 0) {
        writersWake_.wait(hold);
    }
    --writersWaiting_;
    writer_ = self;
    return LockStatus::DONE;
}

LockStatus ReadWriteHolderLock::tryLockWrite() {
    std::lock_guard<std::mutex> hold(mutex_);
    if (writer_ != 0 || readerCount_ != 0) {
        return LockStatus::BUSY;
    }
    writer_ = lockingThreadId();
    return LockStatus::DONE;
}

LockStatus ReadWriteHolderLock::unlockWrite() {
    std::lock_guard<std::mutex> hold(mutex_);
    if (writer_ != lockingThreadId()) {
        return LockStatus::NOT_HELD;
    }
    writer_ = 0;
    // Every change of state is made under the mutex, so one woken writer is
    // enough: if another takes the lock first, its unlock wakes the next.
    // Readers wait behind waiting writers, so they are woken once none waits.
    if (writersWaiting_ != 0) {
        writersWake_.notify_one();
    } else if (readersWaiting_ != 0) {
        readersWake_.notify_all();
    }
    return LockStatus::DONE;
}

uint32_t ReadWriteHolderLock::writer() {
    std::lock_guard<std::mutex> hold(mutex_);
    return writer_;
}

uint32_t ReadWriteHolderLock::writersWaiting() {
    std::lock_guard<std::mutex> hold(mutex_);
    return writersWaiting_;
}

uint32_t ReadWriteHolderLock::readerThreads() {
    std::lock_guard<std::mutex> hold(mutex_);
    return readerCount_;
}

}  // namespace platform
