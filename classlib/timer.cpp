// The /Timer natives and the Timer service they share.

#include "classlib/timer.h"

#include <atomic>
#include <charconv>
#include <new>

#include "classlib/system_support.h"
#include "classlib/vector.h"
#include "exec/exceptions.h"
#include "exec/scriptcalls.h"
#include "exec/threads.h"
#include "foundation/locks.h"
#include "foundation/memory.h"
#include "foundation/qostring.h"
#include "foundation/timer.h"
#include "vm/context.h"
#include "vm/debuggee.h"
#include "vm/value.h"
#include "vm/virtualmachine.h"

namespace classlib {

namespace {

constexpr int64_t TIMER_PEER_FIELD = 0;

// The service and the holds on it: one by the running registration, one by
// each /Timer peer bound to it. The last hold destroys it.
struct SharedTimerService {
    qostl::qoTimerService* service;
    std::atomic<uint64_t> holds;
    // Set when the stop begins: from then on every schedule answers false,
    // also on a /Timer whose task the stop ended.
    std::atomic<bool> stopped;
};

qostl::qoSpinLock serviceLock;
// Under serviceLock: the service new /Timer objects bind to; null before the
// start, after the stop, or when it could not start.
SharedTimerService* currentService = nullptr;

SharedTimerService* holdCurrentService() {
    qostl::qoSpinHold hold(serviceLock);
    SharedTimerService* shared = currentService;
    if (shared != nullptr) {
        shared->holds.fetch_add(1, std::memory_order_relaxed);
    }
    return shared;
}

void dropService(SharedTimerService* shared) {
    if (shared == nullptr || shared->holds.fetch_sub(1, std::memory_order_acq_rel) != 1) {
        return;
    }
    shared->service->destroy();
    qostl::qoFree(shared);
}

std::atomic<TimerTestHook> testHook{nullptr};

void callTestHook(int32_t event, vm::Context* ctx) {
    if (TimerTestHook hook = testHook.load(std::memory_order_acquire)) {
        hook(event, ctx);
    }
}

// The numbers of "Timer %d", never reset.
qostl::qoSpinLock taskIdLock;
uint32_t lastTaskId = 0;

uint32_t nextTimerTaskId() {
    qostl::qoSpinHold hold(taskIdLock);
    return ++lastTaskId;
}

// The peer of a /Timer: its handle on the service and the lock that serialises
// schedule and cancel.
struct TimerPeer {
    qostl::TimerHandle handle;
    qostl::qoSrwLock lock;
    SharedTimerService* shared;
};

// One scheduled task, owned by the service's timer until its final call. Both
// Values hold direct references, so an unreferenced /Timer keeps firing.
struct TimerTaskRecord {
    vm::Value task;
    vm::Value timer;
    vm::VirtualMachine* machine;
    qostl::qoString name;
    uint32_t id;
};

// Set while cancel holds a /Timer's lock: the final call that the cancel makes
// on this thread is left here, and cancel finishes it after letting the lock go.
thread_local TimerTaskRecord** deferredFinal = nullptr;

TimerTaskRecord* newTaskRecord(vm::Context* ctx, vm::Value& task, vm::Value& timer) {
    void* block = qostl::qoAlloc(sizeof(TimerTaskRecord));
    if (block == nullptr) {
        return nullptr;
    }
    auto* record = new (block) TimerTaskRecord();
    record->id = nextTimerTaskId();
    char text[24] = "Timer ";
    auto end = std::to_chars(text + 6, text + sizeof(text), record->id).ptr;
    if (!record->name.assignBytes(text, uint64_t(end - text))) {
        record->~TimerTaskRecord();
        qostl::qoFree(record);
        return nullptr;
    }
    record->task.assign(task);
    record->timer.assign(timer);
    record->machine = ctx->machine;
    return record;
}

// Drops the record's objects and frees it. The caller runs no script code of
// its own meanwhile: finalisers may run here.
void releaseTaskRecord(TimerTaskRecord* record) {
    record->task.clear();
    record->timer.clear();
    record->name.destroy();
    record->~TimerTaskRecord();
    qostl::qoFree(record);
}

// The final call's work: the release and one full collection, attached to the
// machine so that finalisers have a Context.
void finishTask(TimerTaskRecord* record, int32_t event) {
    vm::VirtualMachine* machine = record->machine;
    exec::ThreadAttachScope scope(machine);
    releaseTaskRecord(record);
    callTestHook(event, scope.context());
    if (machine != nullptr) {
        machine->collectGarbage();
    }
}

// One firing: run on the attached worker, under the task's name.
void fireTask(TimerTaskRecord* record) {
    exec::ThreadAttachScope scope(record->machine);
    vm::Context* ctx = scope.context();
    if (ctx == nullptr) {
        return;
    }
    if (ctx->setThreadName(record->name.data, record->name.length)) {
        vm::XDebuggeeClient* agent = ctx->machine->debuggerAgent();
        if (agent != nullptr) {
            agent->reportThreads(ctx, nullptr, 0, 0);
        }
    }
    callTestHook(1, ctx);
    vm::Value result;
    exec::callScriptMethodByIndex(ctx, record->task, 0, 0, &result);
    result.clear();
}

void timerTaskCallback(uint32_t, int32_t event, void* user, qostl::TimerRecord*) {
    auto* record = static_cast<TimerTaskRecord*>(user);
    if (event == 1) {
        fireTask(record);
        return;
    }
    if (event != 0 && event != -1) {
        return;
    }
    if (deferredFinal != nullptr && *deferredFinal == nullptr) {
        *deferredFinal = record;
        return;
    }
    finishTask(record, event);
}

TimerPeer* timerPeer(vm::Value* self) {
    return static_cast<TimerPeer*>(peerOfClass(self, TIMER_CLASS, TIMER_PEER_FIELD));
}

void scheduleTask(vm::Context* ctx, vm::Value* self, vm::Value& taskArg, int32_t delay,
                  int32_t repeats, vm::Value* result) {
    TimerPeer* peer = timerPeer(self);
    vm::Value task;
    task.assign(taskArg);
    if (peer == nullptr || task.typeCode() != vm::TYPE_OBJECT) {
        task.clear();
        exec::throwIllegalArgument(ctx, "task is nilptr");
        return;
    }
    const char* error = nullptr;
    bool scheduled = false;
    bool outOfMemory = false;
    TimerTaskRecord* refused = nullptr;
    peer->lock.acquire();
    if (delay < 0) {
        error = "interval < 0";
    } else if (peer->shared == nullptr || peer->shared->stopped.load(std::memory_order_acquire)) {
        // No service to take it; a handle without one would fall back to the
        // default service.
        scheduled = false;
    } else if (peer->handle.isScheduled()) {
        error = "timertask already scheduled";
    } else if (TimerTaskRecord* record = newTaskRecord(ctx, task, *self)) {
        scheduled = peer->handle.schedule(timerTaskCallback, record, delay, repeats);
        if (!scheduled) {
            refused = record;
        }
    } else {
        outOfMemory = true;
    }
    peer->lock.release();
    if (refused != nullptr) {
        releaseTaskRecord(refused);
    }
    task.clear();
    if (outOfMemory) {
        exec::throwOutOfMemory(ctx);
    } else if (error != nullptr) {
        exec::throwIllegalArgument(ctx, error);
    } else {
        result->setBool(scheduled);
    }
}

}  // namespace

bool startTimerService() {
    {
        qostl::qoSpinHold hold(serviceLock);
        if (currentService != nullptr) {
            return true;
        }
    }
    // The service's threads start outside the spin lock.
    void* block = qostl::qoAlloc(sizeof(SharedTimerService));
    qostl::qoTimerService* service = block != nullptr ? qostl::qoTimerService::create(2) : nullptr;
    if (service == nullptr) {
        qostl::qoFree(block);
        return true;
    }
    auto* shared = new (block) SharedTimerService{service, {1}, {false}};
    {
        qostl::qoSpinHold hold(serviceLock);
        if (currentService == nullptr) {
            currentService = shared;
            return true;
        }
    }
    dropService(shared);
    return true;
}

void stopTimerService() {
    SharedTimerService* shared = nullptr;
    {
        qostl::qoSpinHold hold(serviceLock);
        shared = currentService;
        currentService = nullptr;
    }
    if (shared == nullptr) {
        return;
    }
    shared->stopped.store(true, std::memory_order_release);
    shared->service->stop();
    dropService(shared);
}

void setTimerTestHook(TimerTestHook hook) {
    testHook.store(hook, std::memory_order_release);
}

void timerConstruct(vm::Context*, vm::Value* self, vm::Value*, int32_t, vm::Value* result) {
    if (timerPeer(self) == nullptr) {
        void* block = qostl::qoAlloc(sizeof(TimerPeer));
        TimerPeer* peer = nullptr;
        if (block != nullptr) {
            peer = new (block) TimerPeer();
            peer->lock.init();
            peer->shared = holdCurrentService();
            if (peer->shared != nullptr) {
                peer->handle.service = peer->shared->service;
            }
        }
        setPeerIn(self, TIMER_PEER_FIELD, peer);
    }
    result->assign(*self);
}

void timerSchedule(vm::Context* ctx, vm::Value* self, vm::Value* args, int32_t argc,
                   vm::Value* result) {
    scheduleTask(ctx, self, systemArg(args, argc, 0), intArg(systemArg(args, argc, 1)), 1, result);
}

void timerScheduleRepeat(vm::Context* ctx, vm::Value* self, vm::Value* args, int32_t argc,
                         vm::Value* result) {
    int32_t repeats = intArg(systemArg(args, argc, 2));
    // A count of 0 fires once, as the service's count of 1 does (its own 0
    // would not fire at all).
    scheduleTask(ctx, self, systemArg(args, argc, 0), intArg(systemArg(args, argc, 1)),
                 repeats == 0 ? 1 : repeats, result);
}

void timerCancel(vm::Context*, vm::Value* self, vm::Value*, int32_t, vm::Value*) {
    TimerPeer* peer = timerPeer(self);
    if (peer == nullptr) {
        return;
    }
    TimerTaskRecord* ended = nullptr;
    TimerTaskRecord** outer = deferredFinal;
    peer->lock.acquire();
    deferredFinal = &ended;
    // Acts only on the timer this handle scheduled: once that one has ended,
    // its generation no longer matches and nothing changes.
    peer->handle.cancel();
    deferredFinal = outer;
    peer->lock.release();
    if (ended != nullptr) {
        finishTask(ended, -1);
    }
}

void timerFinalize(vm::Context*, vm::Value* self, vm::Value*, int32_t, vm::Value*) {
    TimerPeer* peer = timerPeer(self);
    if (peer == nullptr) {
        return;
    }
    setPeerIn(self, TIMER_PEER_FIELD, nullptr);
    SharedTimerService* shared = peer->shared;
    peer->~TimerPeer();
    qostl::qoFree(peer);
    dropService(shared);
}

}  // namespace classlib
