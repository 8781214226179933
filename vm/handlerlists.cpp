/*
 * Keeps one list of crash handlers under a spin lock and one list of signal handlers per code
 * under that code's critical section. Each listed object is held by one direct reference: adding
 * counts it, and removal or releaseAll first unlinks the object under the lock, then gives the
 * reference back outside it. A caller that wants to go through the handlers without a lock takes a
 * snapshot, which counts its own reference per object, so a handler removed meanwhile stays alive
 * until the snapshot is released.
 */
#include "vm/handlerlists.h"

#include "vm/gcobject.h"
#include "vm/object.h"

namespace vm {

namespace {

// Must pass before signalLocks_ or signals_ is indexed, since both are reached with code - 1: a
// valid code 3 uses slot 2.
bool validCode(int32_t code) {
    return code >= SIGNAL_CODE_FIRST && code <= SIGNAL_CODE_LAST;
}

// Holds a list's critical section for a scope.
class SectionHold {
public:
    explicit SectionHold(qostl::qoCriticalSection& section) : section_(section) {
        section_.enter();
    }
    ~SectionHold() { section_.leave(); }
    SectionHold(const SectionHold&) = delete;
    SectionHold& operator=(const SectionHold&) = delete;

private:
    qostl::qoCriticalSection& section_;
};

}  // namespace

void HandlerSnapshot::release() {
    // The unsigned index is tested before it drops, so size 3 visits 2, 1, 0 and size 0 skips the
    // loop.
    for (uint64_t i = objects_.size; i-- > 0;) {
        releaseRef(*objects_.at(i));
    }
    objects_.destroy();
}

HandlerLists::~HandlerLists() {
    releaseAll();
}

bool HandlerLists::contains(const qostl::qoList& list, Object* handler) {
    for (auto it = list.begin(); !(it == list.endIterator()); it.postIncrement()) {
        if (it.value() == handler) {
            return true;
        }
    }
    return false;
}

bool HandlerLists::snapshot(const qostl::qoList& list, HandlerSnapshot& out) {
    out.release();
    // Room for the whole list is reserved before the first addRef, so a failure leaves out empty
    // with no reference to undo. An empty list needs no room and succeeds.
    if (list.count != 0 && !out.objects_.reserveMore(list.count)) {
        return false;
    }
    for (auto it = list.begin(); !(it == list.endIterator()); it.postIncrement()) {
        auto* object = static_cast<Object*>(it.value());
        addRef(object);
        out.objects_.pushBack(object);
    }
    return true;
}

bool HandlerLists::addCrashHandler(Object* handler) {
    if (handler == nullptr) {
        return false;
    }
    qostl::qoSpinHold hold(crashLock_);
    // A duplicate and a failed insertion, which pushBack reports with the end iterator, both leave
    // before addRef, so references and entries stay one to one.
    if (contains(crash_, handler) || crash_.pushBack(handler) == crash_.endIterator()) {
        return false;
    }
    addRef(handler);
    return true;
}

bool HandlerLists::addSignalHandler(int32_t code, Object* handler) {
    if (!validCode(code) || handler == nullptr) {
        return false;
    }
    SectionHold hold(signalLocks_[code - 1]);
    qostl::qoList& list = signals_[code - 1];
    if (contains(list, handler) || list.pushBack(handler) == list.endIterator()) {
        return false;
    }
    // Counted while the section is still held; otherwise a removal on another thread could give
    // back a reference not yet counted.
    addRef(handler);
    return true;
}

bool HandlerLists::removeSignalHandler(int32_t code, Object* handler) {
    if (!validCode(code) || handler == nullptr) {
        return false;
    }
    {
        SectionHold hold(signalLocks_[code - 1]);
        qostl::qoList& list = signals_[code - 1];
        auto it = list.begin();
        while (!(it == list.endIterator()) && it.value() != handler) {
            it.postIncrement();
        }
        if (it == list.endIterator()) {
            return false;
        }
        list.erase(it);
    }
    // Released outside the section: the release may destroy the handler.
    releaseRef(handler);
    return true;
}

bool HandlerLists::hasSignalHandler(int32_t code, Object* handler) {
    if (!validCode(code)) {
        return false;
    }
    SectionHold hold(signalLocks_[code - 1]);
    return contains(signals_[code - 1], handler);
}

uint64_t HandlerLists::crashHandlerCount() {
    qostl::qoSpinHold hold(crashLock_);
    return crash_.count;
}

uint64_t HandlerLists::signalHandlerCount(int32_t code) {
    if (!validCode(code)) {
        return 0;
    }
    SectionHold hold(signalLocks_[code - 1]);
    return signals_[code - 1].count;
}

qostl::qoCriticalSection* HandlerLists::signalLock(int32_t code) {
    return validCode(code) ? &signalLocks_[code - 1] : nullptr;
}

bool HandlerLists::snapshotCrashHandlers(HandlerSnapshot& out) {
    qostl::qoSpinHold hold(crashLock_);
    return snapshot(crash_, out);
}

bool HandlerLists::snapshotSignalHandlers(int32_t code, HandlerSnapshot& out) {
    if (!validCode(code)) {
        // Emptied here too, so a rejected code does not leave the handlers of an earlier snapshot
        // in out.
        out.release();
        return false;
    }
    SectionHold hold(signalLocks_[code - 1]);
    return snapshot(signals_[code - 1], out);
}

void HandlerLists::releaseAll() {
    // One object at a time leaves its list under the lock and is released after,
    // so no release runs under a list lock and nothing needs memory.
    for (;;) {
        Object* handler = nullptr;
        {
            qostl::qoSpinHold hold(crashLock_);
            if (crash_.count != 0) {
                handler = static_cast<Object*>(crash_.begin().value());
                crash_.erase(crash_.begin());
            }
        }
        if (handler == nullptr) {
            break;
        }
        // The release can run the handler's finaliser, which is script code, so the next turn
        // starts again from the list's head and keeps no iterator across it.
        releaseRef(handler);
    }
    for (int32_t code = SIGNAL_CODE_FIRST; code <= SIGNAL_CODE_LAST; ++code) {
        for (;;) {
            Object* handler = nullptr;
            {
                SectionHold hold(signalLocks_[code - 1]);
                qostl::qoList& list = signals_[code - 1];
                if (list.count != 0) {
                    handler = static_cast<Object*>(list.begin().value());
                    list.erase(list.begin());
                }
            }
            // Null can only mean an empty list here, because the add methods refuse a null
            // handler.
            if (handler == nullptr) {
                break;
            }
            releaseRef(handler);
        }
    }
}

}  // namespace vm
