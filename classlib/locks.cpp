// The lock classes' natives. Waiting natives block the OS thread and keep its
// Context's execution lock, as a native call does; they are not monitor waits.

#include "classlib/locks.h"

#include <new>

#include "classlib/vector.h"
#include "exec/exceptions.h"
#include "foundation/memory.h"
#include "platform/holderlock.h"
#include "vm/value.h"

namespace classlib {

namespace {

using platform::HolderLock;
using platform::LockStatus;
using platform::ReadWriteHolderLock;

// The peer of this, or null with /OutOfMemoryException raised.
template <typename Peer>
Peer* lockPeer(vm::Context* ctx, vm::Value* self, uint32_t classNumber) {
    // The constructor stores a null peer without raising when memory runs out, so that failure
    // surfaces here, at the first use of the lock. An object that was never constructed or is
    // already finalised ends in the same error.
    auto* peer = static_cast<Peer*>(peerOfClass(self, classNumber, LOCK_PEER_FIELD));
    if (peer == nullptr) {
        exec::throwOutOfMemory(ctx);
    }
    return peer;
}

// Raises the error a status stands for; the text names the mode of the call.
void raiseStatus(vm::Context* ctx, LockStatus status, const char* notHeld,
                 const char* heldByCaller) {
    // There is no default case, so a status without a case of its own would return silently; a new
    // one needs an entry here. The two text parameters serve only NOT_HELD and HELD_BY_CALLER,
    // while the read/write statuses below use fixed texts.
    switch (status) {
        case LockStatus::DONE:
        case LockStatus::BUSY:
            return;
        case LockStatus::NOT_HELD:
            exec::throwIllegalArgument(ctx, notHeld);
            return;
        case LockStatus::HELD_BY_CALLER:
            exec::throwIllegalArgument(ctx, heldByCaller);
            return;
        case LockStatus::UPGRADE:
            exec::throwIllegalArgument(ctx, READ_LOCK_UPGRADE);
            return;
        case LockStatus::WRITER_READS:
            exec::throwIllegalArgument(ctx, WRITE_LOCK_HELD_BY_CALLER);
            return;
        case LockStatus::NO_MEMORY:
            exec::throwOutOfMemory(ctx);
            return;
    }
}

// A try's answer: true when taken; the Part's false for every other outcome,
// except a reader record that could not be had, which raises.
void tryResult(vm::Context* ctx, LockStatus status, vm::Value* result) {
    // On this path the result is not written. Statuses that raiseStatus turns into errors, such as
    // HELD_BY_CALLER or UPGRADE, give false here just as BUSY does.
    if (status == LockStatus::NO_MEMORY) {
        exec::throwOutOfMemory(ctx);
        return;
    }
    result->setBool(status == LockStatus::DONE);
}

// A constructor: a new peer in member "object" (0 when none could be had);
// the result is this. A second call keeps the lock it has.
template <typename Peer, typename... Args>
void constructLock(vm::Value* self, uint32_t classNumber, vm::Value* result, Args... args) {
    // The class number is part of the lookup, and Peer must be the type that lockPeer and
    // finalizeLock use for the same class, since both cast the stored pointer without a check.
    if (peerOfClass(self, classNumber, LOCK_PEER_FIELD) == nullptr) {
        void* block = qostl::qoAlloc(sizeof(Peer));
        // A failed allocation stores null and raises nothing; the constructor still returns this,
        // and lockPeer reports the lack of memory later.
        Peer* peer = block != nullptr ? new (block) Peer(args...) : nullptr;
        setPeerIn(self, LOCK_PEER_FIELD, peer);
    }
    result->assign(*self);
}

// Frees the peer. A lock that some thread still holds goes with it: nobody can
// wait on it, since a waiting thread's call holds the object.
template <typename Peer>
void finalizeLock(vm::Value* self, uint32_t classNumber) {
    auto* peer = static_cast<Peer*>(peerOfClass(self, classNumber, LOCK_PEER_FIELD));
    if (peer == nullptr) {
        return;
    }
    // Cleared before the peer is destroyed, so a second finalisation finds null and returns.
    setPeerIn(self, LOCK_PEER_FIELD, nullptr);
    // The peer was built by placement new in a qoAlloc block, so its destructor is called by hand
    // and the block returned with qoFree.
    peer->~Peer();
    qostl::qoFree(peer);
}

}  // namespace

// /ReentrantLock

void reentrantLockConstruct(vm::Context*, vm::Value* self, vm::Value*, int32_t, vm::Value* result) {
    // The flag is the only difference in construction from /UnreentrantLock, which passes false to
    // the same HolderLock type.
    constructLock<HolderLock>(self, REENTRANT_LOCK_CLASS, result, true);
}

void reentrantLockLock(vm::Context* ctx, vm::Value* self, vm::Value*, int32_t, vm::Value*) {
    // When the peer is null, lockPeer has already raised, so the native just returns. The other
    // natives of the three lock classes that use lockPeer follow the same pattern.
    if (auto* peer = lockPeer<HolderLock>(ctx, self, REENTRANT_LOCK_CLASS)) {
        // The call may block inside lock(); its status is turned into an exception, or into
        // nothing when the lock was taken.
        raiseStatus(ctx, peer->lock(), LOCK_NOT_HELD, LOCK_HELD_BY_CALLER);
    }
}

void reentrantLockUnlock(vm::Context* ctx, vm::Value* self, vm::Value*, int32_t, vm::Value*) {
    if (auto* peer = lockPeer<HolderLock>(ctx, self, REENTRANT_LOCK_CLASS)) {
        raiseStatus(ctx, peer->unlock(), LOCK_NOT_HELD, LOCK_HELD_BY_CALLER);
    }
}

void reentrantLockTrylock(vm::Context* ctx, vm::Value* self, vm::Value*, int32_t,
                          vm::Value* result) {
    if (auto* peer = lockPeer<HolderLock>(ctx, self, REENTRANT_LOCK_CLASS)) {
        // Goes through tryResult and not raiseStatus, so a lock that cannot be taken is an answer
        // of false and not an exception.
        tryResult(ctx, peer->tryLock(), result);
    }
}

void reentrantLockFinalize(vm::Context*, vm::Value* self, vm::Value*, int32_t, vm::Value*) {
    finalizeLock<HolderLock>(self, REENTRANT_LOCK_CLASS);
}

// /UnreentrantLock

void unreentrantLockConstruct(vm::Context*, vm::Value* self, vm::Value*, int32_t,
                              vm::Value* result) {
    // Same peer type as /ReentrantLock, built with the flag false. The natives below differ from
    // the reentrant ones only in the class number they look the peer up with.
    constructLock<HolderLock>(self, UNREENTRANT_LOCK_CLASS, result, false);
}

void unreentrantLockLock(vm::Context* ctx, vm::Value* self, vm::Value*, int32_t, vm::Value*) {
    if (auto* peer = lockPeer<HolderLock>(ctx, self, UNREENTRANT_LOCK_CLASS)) {
        raiseStatus(ctx, peer->lock(), LOCK_NOT_HELD, LOCK_HELD_BY_CALLER);
    }
}

void unreentrantLockUnlock(vm::Context* ctx, vm::Value* self, vm::Value*, int32_t, vm::Value*) {
    if (auto* peer = lockPeer<HolderLock>(ctx, self, UNREENTRANT_LOCK_CLASS)) {
        // Unlocking without holding the lock comes back as NOT_HELD and raises with the
        // LOCK_NOT_HELD text.
        raiseStatus(ctx, peer->unlock(), LOCK_NOT_HELD, LOCK_HELD_BY_CALLER);
    }
}

void unreentrantLockTrylock(vm::Context* ctx, vm::Value* self, vm::Value*, int32_t,
                            vm::Value* result) {
    if (auto* peer = lockPeer<HolderLock>(ctx, self, UNREENTRANT_LOCK_CLASS)) {
        tryResult(ctx, peer->tryLock(), result);
    }
}

void unreentrantLockFinalize(vm::Context*, vm::Value* self, vm::Value*, int32_t, vm::Value*) {
    finalizeLock<HolderLock>(self, UNREENTRANT_LOCK_CLASS);
}

// /ReadWriteLock

void readWriteLockConstruct(vm::Context*, vm::Value* self, vm::Value*, int32_t, vm::Value* result) {
    // No further arguments, so the peer is built with its default constructor.
    constructLock<ReadWriteHolderLock>(self, READ_WRITE_LOCK_CLASS, result);
}

void readWriteLockLockRead(vm::Context* ctx, vm::Value* self, vm::Value*, int32_t, vm::Value*) {
    if (auto* peer = lockPeer<ReadWriteHolderLock>(ctx, self, READ_WRITE_LOCK_CLASS)) {
        // The read and write natives pass different texts for NOT_HELD, but both pass the write
        // lock's text for HELD_BY_CALLER.
        raiseStatus(ctx, peer->lockRead(), READ_LOCK_NOT_HELD, WRITE_LOCK_HELD_BY_CALLER);
    }
}

void readWriteLockUnlockRead(vm::Context* ctx, vm::Value* self, vm::Value*, int32_t, vm::Value*) {
    if (auto* peer = lockPeer<ReadWriteHolderLock>(ctx, self, READ_WRITE_LOCK_CLASS)) {
        // Read and write holds are given back by separate natives, so a script must pair each lock
        // call with the unlock of the same mode.
        raiseStatus(ctx, peer->unlockRead(), READ_LOCK_NOT_HELD, WRITE_LOCK_HELD_BY_CALLER);
    }
}

void readWriteLockTrylockRead(vm::Context* ctx, vm::Value* self, vm::Value*, int32_t,
                              vm::Value* result) {
    if (auto* peer = lockPeer<ReadWriteHolderLock>(ctx, self, READ_WRITE_LOCK_CLASS)) {
        // NO_MEMORY matters most here: a reader record that could not be had raises, so a script
        // can tell it from a lock that is merely taken.
        tryResult(ctx, peer->tryLockRead(), result);
    }
}

void readWriteLockLockWrite(vm::Context* ctx, vm::Value* self, vm::Value*, int32_t, vm::Value*) {
    if (auto* peer = lockPeer<ReadWriteHolderLock>(ctx, self, READ_WRITE_LOCK_CLASS)) {
        // An UPGRADE status raises with READ_LOCK_UPGRADE whatever texts are passed here.
        raiseStatus(ctx, peer->lockWrite(), WRITE_LOCK_NOT_HELD, WRITE_LOCK_HELD_BY_CALLER);
    }
}

void readWriteLockUnlockWrite(vm::Context* ctx, vm::Value* self, vm::Value*, int32_t, vm::Value*) {
    if (auto* peer = lockPeer<ReadWriteHolderLock>(ctx, self, READ_WRITE_LOCK_CLASS)) {
        raiseStatus(ctx, peer->unlockWrite(), WRITE_LOCK_NOT_HELD, WRITE_LOCK_HELD_BY_CALLER);
    }
}

void readWriteLockTrylockWrite(vm::Context* ctx, vm::Value* self, vm::Value*, int32_t,
                               vm::Value* result) {
    if (auto* peer = lockPeer<ReadWriteHolderLock>(ctx, self, READ_WRITE_LOCK_CLASS)) {
        // A refused upgrade gives plain false here, where lockWrite raises. A script that retries
        // in a loop gets no hint that the cause is its own read lock.
        tryResult(ctx, peer->tryLockWrite(), result);
    }
}

void readWriteLockFinalize(vm::Context*, vm::Value* self, vm::Value*, int32_t, vm::Value*) {
    // The template argument must match the type built in the constructor, since it selects the
    // destructor that runs on the block.
    finalizeLock<ReadWriteHolderLock>(self, READ_WRITE_LOCK_CLASS);
}

}  // namespace classlib
