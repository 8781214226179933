/*
 * Turns caught OS signals into calls on a machine's handler lists. The first handler added for a
 * code catches its signals and makes sure that one dispatcher thread runs; that thread reads
 * events and passes each to dispatchSignalEvent. Removing the last handler releases the signals
 * again. Adding and removing take the list's lock first and the dispatcher's lock inside it.
 * stopSignalDispatch sets a flag that nothing here clears, then wakes and joins the thread.
 */
#include "exec/signals.h"

#include <atomic>

#include "exec/crashfilter.h"
#include "exec/threads.h"
#include "foundation/locks.h"
#include "platform/signals.h"
#include "platform/thread.h"
#include "vm/handlerlists.h"
#include "vm/value.h"
#include "vm/virtualmachine.h"

namespace exec {

namespace {

// The lock guards started, thread and each change of the caught signals. The machine and stopped
// are atomic because the dispatcher thread reads them without the lock.
struct Dispatcher {
    qostl::qoCriticalSection lock;
    std::atomic<vm::VirtualMachine*> machine{nullptr};
    std::atomic<bool> stopped{false};
    bool started = false;
    platform::Thread thread;
};

Dispatcher& dispatcher() {
    static Dispatcher d;
    return d;
}

void dispatchLoop(void*) {
    prepareThreadForCrashes();
    Dispatcher& d = dispatcher();
    for (;;) {
        int32_t osSignal = platform::readSignalEvent();
        // stopSignalDispatch sets stopped before it wakes the reader, so the event that ends the
        // wait finds the flag set and is not dispatched.
        if (osSignal <= 0 || d.stopped.load(std::memory_order_acquire)) {
            return;
        }
        dispatchSignalEvent(d.machine.load(std::memory_order_acquire), osSignal);
    }
}

// Starts the dispatcher once; the lock is held.
bool startDispatcher(vm::VirtualMachine* machine) {
    Dispatcher& d = dispatcher();
    // Stored ahead of the started test, so a catch for another machine redirects a thread that
    // already runs.
    d.machine.store(machine, std::memory_order_release);
    if (d.started) {
        return true;
    }
    uint32_t id = 0;
    if (!platform::startThread(&dispatchLoop, nullptr, &d.thread, &id)) {
        return false;
    }
    // Set only after success, so the next catch tries again after a failed start.
    d.started = true;
    return true;
}

}  // namespace

bool installConsoleHandler(vm::VirtualMachine* machine, int32_t code, bool add) {
    Dispatcher& d = dispatcher();
    d.lock.enter();
    bool done;
    if (!add) {
        done = platform::releaseSignals(code);
    } else if (d.stopped.load(std::memory_order_acquire) || machine == nullptr) {
        done = false;
    } else {
        // Catching first makes the pipe the dispatcher reads.
        done = platform::catchSignals(code);
        // Without a thread to read them the caught signals would go unanswered, so the catch is
        // undone.
        if (done && !startDispatcher(machine)) {
            platform::releaseSignals(code);
            done = false;
        }
    }
    d.lock.leave();
    return done;
}

namespace {

// Whether a handler list may change: a machine, a known code and an object handler.
bool handlerCallFits(vm::VirtualMachine* machine, int32_t code, vm::Value& handler) {
    return machine != nullptr && code >= vm::SIGNAL_CODE_FIRST && code <= vm::SIGNAL_CODE_LAST &&
           handler.typeCode() == vm::TYPE_OBJECT;
}

}  // namespace

bool addSignalHandler(vm::VirtualMachine* machine, int32_t code, vm::Value& handler) {
    if (!handlerCallFits(machine, code, handler)) {
        return false;
    }
    vm::HandlerLists& lists = machine->handlers();
    qostl::qoCriticalSection* lock = lists.signalLock(code);
    lock->enter();
    bool added = false;
    if (!lists.hasSignalHandler(code, handler.objectPayload())) {
        // Only the step from no handler to one touches the OS signals: a second handler finds a
        // count of 1 and is just listed.
        bool first = lists.signalHandlerCount(code) == 0;
        if (!first || installConsoleHandler(machine, code, true)) {
            added = lists.addSignalHandler(code, handler.objectPayload());
            if (!added && first) {
                installConsoleHandler(machine, code, false);
            }
        }
    }
    lock->leave();
    return added;
}

bool removeSignalHandler(vm::VirtualMachine* machine, int32_t code, vm::Value& handler) {
    if (!handlerCallFits(machine, code, handler)) {
        return false;
    }
    vm::HandlerLists& lists = machine->handlers();
    qostl::qoCriticalSection* lock = lists.signalLock(code);
    lock->enter();
    bool removed = false;
    if (lists.hasSignalHandler(code, handler.objectPayload())) {
        bool last = lists.signalHandlerCount(code) == 1;
        if (!last || installConsoleHandler(machine, code, false)) {
            removed = lists.removeSignalHandler(code, handler.objectPayload());
        }
    }
    lock->leave();
    return removed;
}

void dispatchSignalEvent(vm::VirtualMachine* machine, int32_t osSignal) {
    int32_t code = platform::signalCodeOf(osSignal);
    bool handled = false;
    if (code != 0 && machine != nullptr) {
        // The scope ends before the default action below, which may end the process, so the thread
        // is detached by then. A refused attach gives a null Context and leaves the event
        // unhandled.
        ThreadAttachScope scope(machine);
        if (scope.context() != nullptr) {
            handled = machine->dispatchSystemSignal(scope.context(), code) != 0;
        }
    }
    if (!handled) {
        platform::takeDefaultAction(osSignal);
    }
}

void stopSignalDispatch() {
    Dispatcher& d = dispatcher();
    d.lock.enter();
    d.stopped.store(true, std::memory_order_release);
    for (int32_t code = vm::SIGNAL_CODE_FIRST; code <= vm::SIGNAL_CODE_LAST; ++code) {
        if (platform::signalsCaught(code)) {
            platform::releaseSignals(code);
        }
    }
    bool started = d.started;
    d.started = false;
    // Left before the join: a handler still running on the dispatcher thread may need this lock to
    // change a list, and the join would then wait for ever.
    d.lock.leave();
    if (started) {
        platform::wakeSignalReader();
        platform::joinThread(d.thread);
    }
}

}  // namespace exec
