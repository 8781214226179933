#include "exec/monitor.h"

#include <atomic>
#include <chrono>
#include <new>

#include "foundation/memory.h"
#include "vm/context.h"
#include "vm/gcobject.h"
#include "vm/object.h"

namespace exec {

namespace {

// A word unique to the calling thread while it lives, never 0.
uintptr_t threadToken() {
    thread_local char mark;
    return reinterpret_cast<uintptr_t>(&mark);
}

constexpr uint32_t NO_LIMIT = 0xFFFFFFFFu;

}  // namespace

MonitorRecord* MonitorRecord::create() {
    void* block = qostl::qoAlloc(sizeof(MonitorRecord));
    return block == nullptr ? nullptr : ::new (block) MonitorRecord();
}

void MonitorRecord::destroy(MonitorRecord* record) {
    if (record == nullptr) {
        return;
    }
    record->~MonitorRecord();
    qostl::qoFree(record);
}

bool MonitorRecord::ownedByCaller() const {
    return owner_.load(std::memory_order_relaxed) == threadToken();
}

bool MonitorRecord::tryEnter() {
    uintptr_t self = threadToken();
    if (owner_.load(std::memory_order_relaxed) == self) {
        ++recursion_;
        return true;
    }
    uintptr_t expected = 0;
    if (owner_.compare_exchange_strong(expected, self, std::memory_order_acquire,
                                       std::memory_order_relaxed)) {
        recursion_ = 1;
        return true;
    }
    return false;
}

void MonitorRecord::enter() {
    if (tryEnter()) {
        return;
    }
    guard_.lockExclusive();
    enterHoldingGuard(threadToken());
    guard_.unlockExclusive();
}

void MonitorRecord::enterHoldingGuard(uintptr_t self) {
    // The count is raised before each try, and an exit frees the word before it
    // reads the count (both sequentially consistent): either the try sees the
    // monitor free or the exit sees the entrant and wakes it under guard_.
    entrants_.fetch_add(1, std::memory_order_seq_cst);
    for (;;) {
        uintptr_t expected = 0;
        if (owner_.compare_exchange_strong(expected, self, std::memory_order_seq_cst,
                                           std::memory_order_relaxed)) {
            break;
        }
        entered_.wait(guard_);
    }
    entrants_.fetch_sub(1, std::memory_order_relaxed);
    recursion_ = 1;
}

bool MonitorRecord::exit() {
    if (owner_.load(std::memory_order_relaxed) != threadToken()) {
        return false;
    }
    if (--recursion_ != 0) {
        return true;
    }
    owner_.store(0, std::memory_order_seq_cst);
    if (entrants_.load(std::memory_order_seq_cst) != 0) {
        guard_.lockExclusive();
        entered_.notify_one();
        guard_.unlockExclusive();
    }
    return true;
}

void MonitorRecord::releaseHoldingGuard() {
    recursion_ = 0;
    owner_.store(0, std::memory_order_seq_cst);
    if (entrants_.load(std::memory_order_seq_cst) != 0) {
        entered_.notify_one();
    }
}

void MonitorRecord::queueWaiter(Waiter* waiter) {
    waiter->next = nullptr;
    if (lastWaiter_ == nullptr) {
        firstWaiter_ = waiter;
    } else {
        lastWaiter_->next = waiter;
    }
    lastWaiter_ = waiter;
}

void MonitorRecord::unqueueWaiter(Waiter* waiter) {
    Waiter* previous = nullptr;
    for (Waiter* w = firstWaiter_; w != nullptr; previous = w, w = w->next) {
        if (w != waiter) {
            continue;
        }
        (previous == nullptr ? firstWaiter_ : previous->next) = w->next;
        if (lastWaiter_ == w) {
            lastWaiter_ = previous;
        }
        return;
    }
}

bool MonitorRecord::waitFor(bool limited, uint32_t millis) {
    uintptr_t self = threadToken();
    // The waiter is queued under guard_ before the monitor is given up, so a
    // notifier (who must own the monitor) finds it; one queued later is not
    // reached by a notify given earlier. All sleepers share one condition, so a
    // thread woken for another's notification checks its own mark and sleeps on.
    guard_.lockExclusive();
    uint32_t levels = recursion_;
    Waiter waiter;
    queueWaiter(&waiter);
    releaseHoldingGuard();
    if (!limited) {
        while (!waiter.notified) {
            notified_.wait(guard_);
        }
    } else {
        auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(millis);
        while (!waiter.notified) {
            if (notified_.wait_until(guard_, deadline) == std::cv_status::timeout) {
                break;
            }
        }
    }
    // A notified waiter was taken out by its notifier; one whose limit ran out
    // leaves by itself, so no later notify is spent on it.
    bool notified = waiter.notified;
    if (!notified) {
        unqueueWaiter(&waiter);
    }
    enterHoldingGuard(self);
    recursion_ = levels;
    guard_.unlockExclusive();
    return notified;
}

void MonitorRecord::wait() {
    waitFor(false, 0);
}

bool MonitorRecord::timedWait(uint32_t millis) {
    return waitFor(millis != NO_LIMIT, millis);
}

void MonitorRecord::notify() {
    guard_.lockExclusive();
    if (Waiter* waiter = firstWaiter_) {
        firstWaiter_ = waiter->next;
        if (firstWaiter_ == nullptr) {
            lastWaiter_ = nullptr;
        }
        waiter->notified = true;
        notified_.notify_all();
    }
    guard_.unlockExclusive();
}

void MonitorRecord::notifyAll() {
    guard_.lockExclusive();
    if (firstWaiter_ != nullptr) {
        for (Waiter* w = firstWaiter_; w != nullptr; w = w->next) {
            w->notified = true;
        }
        firstWaiter_ = nullptr;
        lastWaiter_ = nullptr;
        notified_.notify_all();
    }
    guard_.unlockExclusive();
}

// --- Held locks ---------------------------------------------------------------

namespace {

// For the time of a wait on a script lock: gives up the Context's execution lock
// (when its thread holds it), then sets the blocked flag under the park lock, so
// that a debugger that sees the flag there can read the thread's stack. At the
// end the flag is cleared first and the execution lock taken back, waiting while
// a debugger reads the thread.
class BlockedScope {
public:
    explicit BlockedScope(vm::Context* ctx) : ctx_(ctx) {
        std::atomic_ref<uint8_t> held(ctx_->executionHeld);
        gaveUp_ = held.load(std::memory_order_relaxed) != 0;
        if (gaveUp_) {
            held.store(0, std::memory_order_relaxed);
            ctx_->executionLock.release();
        }
        ctx_->setBlocked(true);
    }
    ~BlockedScope() {
        ctx_->setBlocked(false);
        if (gaveUp_) {
            ctx_->executionLock.acquire();
            std::atomic_ref<uint8_t>(ctx_->executionHeld).store(1, std::memory_order_relaxed);
        }
    }
    BlockedScope(const BlockedScope&) = delete;
    BlockedScope& operator=(const BlockedScope&) = delete;

private:
    vm::Context* ctx_;
    bool gaveUp_ = false;
};

bool takeLock(vm::Context* ctx, vm::Object* object, int32_t kind) {
    if (kind == HELD_MONITOR) {
        MonitorRecord* monitor = object->ensureMonitor();
        if (monitor == nullptr) {
            return false;
        }
        if (!monitor->tryEnter()) {
            BlockedScope blocked(ctx);
            monitor->enter();
        }
        return true;
    }
    qostl::qoSrwLock* lock = object->ensureRwLock();
    if (lock == nullptr) {
        return false;
    }
    if (kind == HELD_READ) {
        if (!lock->lock.tryLockShared()) {
            BlockedScope blocked(ctx);
            lock->lock.lockShared();
        }
    } else {
        if (!lock->lock.tryLockExclusive()) {
            BlockedScope blocked(ctx);
            lock->lock.lockExclusive();
        }
    }
    return true;
}

void releaseOfKind(vm::Object* object, int32_t kind) {
    switch (kind) {
        case HELD_MONITOR:
            if (MonitorRecord* monitor = object->monitorRecord()) {
                monitor->exit();
            }
            break;
        case HELD_READ:
            releaseSharedLock(object->rwLockRecord());
            break;
        case HELD_WRITE:
            releaseExclusiveLock(object->rwLockRecord());
            break;
        default:
            break;
    }
}

MonitorRecord* ownedMonitor(vm::Object* object) {
    MonitorRecord* monitor = object != nullptr ? object->monitorRecord() : nullptr;
    return monitor != nullptr && monitor->ownedByCaller() ? monitor : nullptr;
}

}  // namespace

bool acquireHeldLock(vm::Context* ctx, vm::Object* object, int32_t kind) {
    qostl::qoVector<vm::HeldLock>& stack = ctx->heldLocks;
    // Room first: once the lock is taken its record can always be pushed.
    if (stack.size == stack.capacity) {
        uint64_t more = stack.size + 1;
        if (!stack.reserveMore(more)) {
            return false;
        }
    }
    if (!takeLock(ctx, object, kind)) {
        return false;
    }
    vm::addRef(object);
    stack.pushBack(vm::HeldLock{object, kind});
    return true;
}

void releaseTopHeldLock(vm::Context* ctx, int32_t kind) {
    qostl::qoVector<vm::HeldLock>& stack = ctx->heldLocks;
    if (stack.size == 0 || stack.at(stack.size - 1)->kind != kind) {
        return;
    }
    releaseTopHeldLockAnyKind(ctx);
}

void releaseTopHeldLockAnyKind(vm::Context* ctx) {
    qostl::qoVector<vm::HeldLock>& stack = ctx->heldLocks;
    if (stack.size == 0) {
        return;
    }
    vm::HeldLock held = *stack.at(stack.size - 1);
    stack.popBack();
    held.release();
}

void releaseSharedLock(qostl::qoSrwLock* lock) {
    if (lock != nullptr) {
        lock->lock.unlockShared();
    }
}

void releaseExclusiveLock(qostl::qoSrwLock* lock) {
    if (lock != nullptr) {
        lock->lock.unlockExclusive();
    }
}

void objectWait(vm::Context* ctx, vm::Object* object) {
    if (MonitorRecord* monitor = ownedMonitor(object)) {
        BlockedScope blocked(ctx);
        monitor->wait();
    }
}

bool objectTimedWait(vm::Context* ctx, vm::Object* object, uint32_t millis) {
    MonitorRecord* monitor = ownedMonitor(object);
    if (monitor == nullptr) {
        return false;
    }
    BlockedScope blocked(ctx);
    return monitor->timedWait(millis);
}

void objectNotify(vm::Object* object) {
    if (MonitorRecord* monitor = ownedMonitor(object)) {
        monitor->notify();
    }
}

void objectNotifyAll(vm::Object* object) {
    if (MonitorRecord* monitor = ownedMonitor(object)) {
        monitor->notifyAll();
    }
}

}  // namespace exec

namespace vm {

void HeldLock::release() const {
    if (object == nullptr) {
        return;
    }
    exec::releaseOfKind(object, kind);
    releaseRef(object);
}

}  // namespace vm
