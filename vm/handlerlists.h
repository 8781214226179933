#pragma once
// The machine's crash-handler list (/ICrashHandler objects) and its five
// signal-handler lists (/ISystemSignalHandler objects, one per signal code 1 to
// 5, each under its own critical section). Every listed object holds one direct
// reference of the list.
//
// Handlers are never called while a list's lock is held: the caller takes a
// snapshot (the objects with a reference each, taken under the lock), calls the
// handlers from it and releases it. A handler may therefore add or remove
// handlers, of its own list too, and a release that destroys a handler runs no
// finaliser under a list lock.

#include <cstdint>

#include "foundation/locks.h"
#include "foundation/qolist.h"
#include "foundation/qovector.h"

namespace vm {

class Object;

constexpr int32_t SIGNAL_CODE_FIRST = 1;
constexpr int32_t SIGNAL_CODE_LAST = 5;

// The objects of a list at one moment, each held by a direct reference that the
// snapshot gives back when it is destroyed.
class HandlerSnapshot {
public:
    HandlerSnapshot() = default;
    ~HandlerSnapshot() { release(); }
    HandlerSnapshot(const HandlerSnapshot&) = delete;
    HandlerSnapshot& operator=(const HandlerSnapshot&) = delete;

    uint64_t size() const { return objects_.size; }
    Object* at(uint64_t i) const { return *objects_.at(i); }
    void release();

private:
    friend class HandlerLists;
    qostl::qoVector<Object*> objects_;
};

class HandlerLists {
public:
    HandlerLists() = default;
    ~HandlerLists();
    HandlerLists(const HandlerLists&) = delete;
    HandlerLists& operator=(const HandlerLists&) = delete;

    // Appends the object with a direct reference; false when it is listed already
    // or no memory could be had.
    bool addCrashHandler(Object* handler);
    bool addSignalHandler(int32_t code, Object* handler);
    // Removes the object and drops the list's reference; false when not listed.
    bool removeSignalHandler(int32_t code, Object* handler);
    bool hasSignalHandler(int32_t code, Object* handler);
    uint64_t crashHandlerCount();
    uint64_t signalHandlerCount(int32_t code);

    // The critical section of list code, for callers that combine several steps
    // (the console routine is installed with the first handler of a list). It is
    // re-entrant; null for a code outside 1 to 5.
    qostl::qoCriticalSection* signalLock(int32_t code);

    // False when no memory could be had for the snapshot (it is then empty).
    bool snapshotCrashHandlers(HandlerSnapshot& out);
    bool snapshotSignalHandlers(int32_t code, HandlerSnapshot& out);

    // Drops every list's references and empties the lists (at teardown).
    void releaseAll();

private:
    static bool contains(const qostl::qoList& list, Object* handler);
    static bool snapshot(const qostl::qoList& list, HandlerSnapshot& out);

    qostl::qoList crash_;
    qostl::qoSpinLock crashLock_;
    qostl::qoList signals_[SIGNAL_CODE_LAST];
    qostl::qoCriticalSection signalLocks_[SIGNAL_CODE_LAST];
};

}  // namespace vm
