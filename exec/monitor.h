#pragma once
// Monitors and held locks.
//
// MonitorRecord is the re-entrant lock with a condition behind an object's
// monitor. Its owner is a word that names the owning thread, taken by one
// compare-and-swap when free, so an uncontended entry and exit touch nothing
// else. Threads that find it owned sleep on a condition under a small internal
// lock. A wait gives up every level of recursion, sleeps until notified, then
// takes the monitor back and restores the level.
//
// The acquire and release operations below are what the synchronisation
// instructions and the unwinding of an exception use; each lock a thread takes is
// recorded as a HeldLock on its Context before it is taken.

#include <atomic>
#include <cstdint>

#include "foundation/locks.h"
#include "platform/sync.h"

namespace vm {
class Context;
class Object;
}  // namespace vm

namespace exec {

struct MonitorRecord {
    // A record from qoAlloc; null when no memory could be had.
    static MonitorRecord* create();
    static void destroy(MonitorRecord* record);

    // Takes the monitor without sleeping: true when the caller owns it now.
    bool tryEnter();
    // Takes the monitor, sleeping while another thread owns it.
    void enter();
    // Gives up one level; false (nothing changed) when the caller does not own it.
    bool exit();
    bool ownedByCaller() const;

    // The caller owns the monitor. Gives up every level, sleeps until notified
    // and takes the monitor back at the same level.
    void wait();
    // The same with a time limit; true when notified before it ran out. The
    // limit 0xFFFFFFFF means no limit.
    bool timedWait(uint32_t millis);
    // Wake the longest-waiting thread, or all, of those waiting at the call (a
    // wait begun later is not woken by it); the caller owns the monitor.
    void notify();
    void notifyAll();

private:
    // 0 when free, else the owning thread's token.
    std::atomic<uintptr_t> owner_{0};
    // Levels of recursion; read and written by the owner only.
    uint32_t recursion_ = 0;
    // Threads sleeping (or about to) for the monitor to be free.
    std::atomic<uint32_t> entrants_{0};
    // A thread in a wait, on its own stack. It is queued before the monitor is
    // given up, and leaves the queue when a notify marks it or its limit runs
    // out; so a notify reaches only threads that were waiting when it was given.
    struct Waiter {
        Waiter* next = nullptr;
        bool notified = false;
    };
    // Under guard_: the waiters not yet notified, oldest first.
    Waiter* firstWaiter_ = nullptr;
    Waiter* lastWaiter_ = nullptr;
    platform::SrwLock guard_;
    platform::Condition entered_;
    platform::Condition notified_;

    // With guard_ held: takes the monitor, sleeping while it is owned.
    void enterHoldingGuard(uintptr_t self);
    // Frees the monitor (every level) and wakes one entrant; guard_ is held.
    void releaseHoldingGuard();
    // With guard_ held: queues a waiter last, or takes an unmarked one out.
    void queueWaiter(Waiter* waiter);
    void unqueueWaiter(Waiter* waiter);
    // The shared body of wait and timedWait.
    bool waitFor(bool limited, uint32_t millis);
};

// Lock kinds of a HeldLock: they are the release opcodes.
constexpr int32_t HELD_MONITOR = 27;
constexpr int32_t HELD_READ = 28;
constexpr int32_t HELD_WRITE = 29;

// Takes the object's lock of the kind (made first when absent) and records it on
// the Context's held-lock stack, which grows before the lock is taken. The
// blocked flag is set only while the thread may sleep. False with nothing taken
// when the stack or the lock could not be had (no memory); the caller raises.
bool acquireHeldLock(vm::Context* ctx, vm::Object* object, int32_t kind);

// Releases the innermost held lock when it is of the kind, and pops it; nothing
// when the stack is empty or its top is of another kind.
void releaseTopHeldLock(vm::Context* ctx, int32_t kind);

// Releases the innermost held lock whatever its kind, and pops it (the
// unwinding of an exception).
void releaseTopHeldLockAnyKind(vm::Context* ctx);

// The raw reader/writer-lock releases.
void releaseSharedLock(qostl::qoSrwLock* lock);
void releaseExclusiveLock(qostl::qoSrwLock* lock);

// Wait and notify on the object's monitor; nothing (timed wait false) when the
// object has no monitor or the calling thread does not own it.
void objectWait(vm::Context* ctx, vm::Object* object);
bool objectTimedWait(vm::Context* ctx, vm::Object* object, uint32_t millis);
void objectNotify(vm::Object* object);
void objectNotifyAll(vm::Object* object);

}  // namespace exec
