#include "exec/threads.h"

#include <atomic>

#include "exec/crashfilter.h"
#include "exec/exceptions.h"
#include "exec/scriptcalls.h"
#include "foundation/clock.h"
#include "foundation/memory.h"
#include "foundation/qomap.h"
#include "foundation/threadpool.h"
#include "vm/cellaccess.h"
#include "vm/context.h"
#include "vm/debuggee.h"
#include "vm/globals.h"
#include "vm/virtualmachine.h"

namespace exec {

namespace {

constexpr int32_t REPORT_STARTED = 1;
constexpr int32_t REPORT_ENDED = 2;

// Thread id -> the thread object of the script thread listed under that id (no
// reference: the thread's this holds the object while it runs). Guarded by the
// RunningThreads lock. Pool workers reuse their ids, so a join compares the
// object as well as the id. Never destroyed: threads may still run at exit.
qostl::qoMap<int32_t, vm::Object*>& scriptThreadObjects() {
    static auto* objects = new qostl::qoMap<int32_t, vm::Object*>();
    return *objects;
}

void reportThread(vm::Context* ctx, int32_t action) {
    vm::VirtualMachine* machine = ctx->machine;
    vm::XDebuggeeClient* agent = machine != nullptr ? machine->debuggerAgent() : nullptr;
    if (agent != nullptr) {
        agent->reportThreads(ctx, nullptr, action, 0);
    }
}

// Set once the end-of-program wait has found no thread listed: from then on only
// the thread running the stop sequence may list a Context, so that no engine
// worker or transfer thread enters a machine that is being torn down. Guarded by
// the RunningThreads lock.
bool listingClosed = false;
int32_t stopSequenceThread = 0;
// Foreign threads between the listing check and their listing, whose new
// Context is being made from the machine; the waits wait for them too.
uint64_t attachingThreads = 0;
// Listed Contexts made for a ThreadAttachScope, and whether the end-of-program
// wait has begun. While it waits and only such attached threads are listed, a
// new foreign attach is refused, so that a steady stream of short attaches
// (engine reports under load) cannot keep the wait from ever seeing none.
uint64_t attachedThreads = 0;
bool exitWaiting = false;

// The threads asleep on the RunningThreads condition, by what they wait for:
// the waits for every thread, and joins, which wait for one script thread.
// A change that no sleeper waits for wakes nobody, so that the short attaches
// of engine workers do not wake a join again and again. Guarded by the
// RunningThreads lock.
uint64_t allThreadsWaiters = 0;
uint64_t joinWaiters = 0;

// Under the RunningThreads lock: wakes the sleepers that a change concerns.
// Every change concerns the waits for every thread; joins only the end of a
// script thread.
void wakeWaitersLocked(bool scriptThreadEnded) {
    if (allThreadsWaiters != 0 || (scriptThreadEnded && joinWaiters != 0)) {
        vm::runtimeGlobals().runningThreadsCondition.wakeAll();
    }
}

// Foreign threads inside a NativeEntryScope. The scope counts itself first and
// then reads the gate; the end-of-program wait closes the gate first and then
// reads the count, so one of the two sees the other.
constexpr uint8_t ENTRY_OPEN = 0;
constexpr uint8_t ENTRY_CHECKED = 1;
std::atomic<uint64_t> nativeEntries{0};
std::atomic<uint8_t> entryGate{ENTRY_OPEN};

// Under the RunningThreads lock: whether the calling foreign thread may attach.
bool attachOpenLocked() {
    vm::RuntimeGlobals& g = vm::runtimeGlobals();
    bool stopThread = static_cast<int32_t>(qostl::currentThreadId()) == stopSequenceThread;
    return stopThread ||
           (!listingClosed && !(exitWaiting && g.runningThreads.count() <= attachedThreads));
}

// Counts the calling thread as attaching; false once the listing is closed to it.
bool beginAttach() {
    vm::RuntimeGlobals& g = vm::runtimeGlobals();
    g.runningThreadsCondition.acquire();
    bool open = attachOpenLocked();
    if (open) {
        ++attachingThreads;
    }
    g.runningThreadsCondition.release();
    return open;
}

void endAttach(bool listed) {
    vm::RuntimeGlobals& g = vm::runtimeGlobals();
    g.runningThreadsCondition.acquire();
    --attachingThreads;
    if (listed) {
        ++attachedThreads;
    }
    wakeWaitersLocked(false);
    g.runningThreadsCondition.release();
}

// Under the RunningThreads lock: lists the Context and takes its execution
// lock, recording the thread object of a script thread with it.
bool listLocked(vm::Context* ctx, vm::Object* scriptObject) {
    vm::RuntimeGlobals& g = vm::runtimeGlobals();
    bool inserted = false;
    // A listed id is refused before its Context's execution lock is touched: the
    // Context may be the listed one, whose lock its own thread holds.
    if (!g.runningThreads.contains(ctx->threadId)) {
        // The RunningThreads lock comes before the Context's execution lock.
        ctx->executionLock.acquire();
        std::atomic_ref<uint8_t>(ctx->executionHeld).store(1, std::memory_order_relaxed);
        inserted = g.runningThreads.insert(ctx->threadId, ctx).node != nullptr;
        if (inserted && scriptObject != nullptr &&
            scriptThreadObjects().insert(ctx->threadId, scriptObject).node == nullptr) {
            // Without its record a join could not tell this thread from a later one.
            g.runningThreads.eraseKey(ctx->threadId);
            inserted = false;
        }
        if (!inserted) {
            std::atomic_ref<uint8_t>(ctx->executionHeld).store(0, std::memory_order_relaxed);
            ctx->executionLock.release();
        }
    }
    return inserted;
}

// Lists the Context, recording the thread object of a script thread with it.
bool registerThread(vm::Context* ctx, vm::Object* scriptObject) {
    vm::RuntimeGlobals& g = vm::runtimeGlobals();
    g.runningThreadsCondition.acquire();
    if (listingClosed && ctx->threadId != stopSequenceThread) {
        g.runningThreadsCondition.release();
        return false;
    }
    bool inserted = listLocked(ctx, scriptObject);
    g.runningThreadsCondition.release();
    if (!inserted) {
        throwIllegalArgument(ctx, "Thread Error:Thread Already Running!");
        return false;
    }
    reportThread(ctx, REPORT_STARTED);
    return true;
}

}  // namespace

bool registerRunningThread(vm::Context* ctx) {
    return registerThread(ctx, nullptr);
}

namespace {

// Threads unlisted that still drop their Context and report their end; guarded
// by the RunningThreads lock. The end-of-program wait waits for them too, so no
// thread touches the machine once teardown has begun.
uint64_t leavingThreads = 0;

// Under the RunningThreads lock: unlists the Context when it is the one listed
// under its id and gives back its execution lock; a thread that is leaving is
// counted until it has done so. Then wakes the sleepers the change concerns.
bool unlistLocked(vm::Context* ctx, bool leaving) {
    vm::RuntimeGlobals& g = vm::runtimeGlobals();
    auto* node = g.runningThreads.findNode(ctx->threadId);
    bool removed = node != nullptr && node->value == ctx;
    bool scriptThread = false;
    if (removed) {
        g.runningThreads.eraseNode(node);
        scriptThread = scriptThreadObjects().eraseKey(ctx->threadId);
        std::atomic_ref<uint8_t>(ctx->executionHeld).store(0, std::memory_order_relaxed);
        ctx->executionLock.release();
        if (leaving) {
            ++leavingThreads;
        }
    }
    wakeWaitersLocked(scriptThread);
    return removed;
}

bool unlist(vm::Context* ctx, bool leaving) {
    vm::RuntimeGlobals& g = vm::runtimeGlobals();
    g.runningThreadsCondition.acquire();
    bool removed = unlistLocked(ctx, leaving);
    g.runningThreadsCondition.release();
    return removed;
}

void endLeaving() {
    vm::RuntimeGlobals& g = vm::runtimeGlobals();
    g.runningThreadsCondition.acquire();
    --leavingThreads;
    wakeWaitersLocked(false);
    g.runningThreadsCondition.release();
}

// Unlists the thread's own Context, reports its end and drops the Context's
// creation reference, all before the end-of-program wait may return.
void leaveRunningThreads(vm::Context* ctx) {
    bool removed = unlist(ctx, true);
    if (removed) {
        reportThread(ctx, REPORT_ENDED);
    }
    vm::releaseRef(ctx);
    if (removed) {
        endLeaving();
    }
}

}  // namespace

void unregisterRunningThread(vm::Context* ctx) {
    if (unlist(ctx, false)) {
        reportThread(ctx, REPORT_ENDED);
    }
}

vm::Context* findThread(int32_t threadId) {
    vm::RuntimeGlobals& g = vm::runtimeGlobals();
    g.runningThreadsCondition.acquire();
    auto* node = g.runningThreads.findNode(threadId);
    vm::Context* ctx = node == nullptr ? nullptr : node->value;
    // A listed Context lives: its thread unlists it before it drops its hold.
    if (ctx != nullptr) {
        vm::addRef(ctx);
    }
    g.runningThreadsCondition.release();
    return ctx;
}

vm::Context* findThreadNoRef(int32_t threadId) {
    vm::RuntimeGlobals& g = vm::runtimeGlobals();
    g.runningThreadsCondition.acquire();
    auto* node = g.runningThreads.findNode(threadId);
    vm::Context* ctx = node == nullptr ? nullptr : node->value;
    g.runningThreadsCondition.release();
    return ctx;
}

vm::Context* getOrCreateThreadContext(vm::VirtualMachine* machine, bool& created) {
    created = false;
    vm::Context* ctx = findThreadNoRef(static_cast<int32_t>(qostl::currentThreadId()));
    if (ctx != nullptr || machine == nullptr) {
        return ctx;
    }
    if (!beginAttach()) {
        return nullptr;
    }
    ctx = machine->newContext();
    if (ctx != nullptr && !registerRunningThread(ctx)) {
        vm::releaseRef(ctx);
        ctx = nullptr;
    }
    endAttach(ctx != nullptr);
    created = ctx != nullptr;
    return ctx;
}

void releaseThreadContext(vm::Context* ctx) {
    if (ctx == nullptr) {
        return;
    }
    vm::RuntimeGlobals& g = vm::runtimeGlobals();
    g.runningThreadsCondition.acquire();
    --attachedThreads;
    g.runningThreadsCondition.release();
    leaveRunningThreads(ctx);
}

namespace {

// The calling thread's keeper, and every keeper (guarded by the RunningThreads
// lock).
thread_local KeptThreadContext* threadKeeper = nullptr;
KeptThreadContext* keepers = nullptr;

enum class KeptAttach { own, listed, refused, other };

}  // namespace

struct KeptContexts {
    // Under the RunningThreads lock.
    static void link(KeptThreadContext* k) {
        k->previous_ = nullptr;
        k->next_ = keepers;
        if (keepers != nullptr) {
            keepers->previous_ = k;
        }
        keepers = k;
    }
    static void unlink(KeptThreadContext* k) {
        if (k->previous_ != nullptr) {
            k->previous_->next_ = k->next_;
        } else {
            keepers = k->next_;
        }
        if (k->next_ != nullptr) {
            k->next_->previous_ = k->previous_;
        }
        k->previous_ = nullptr;
        k->next_ = nullptr;
    }
    // Under the RunningThreads lock: takes a kept Context from its keeper.
    static vm::Context* take(KeptThreadContext* k) {
        vm::Context* ctx = k->context_;
        k->context_ = nullptr;
        k->machine_ = nullptr;
        return ctx;
    }
    static vm::Context* takeAny() {
        for (KeptThreadContext* k = keepers; k != nullptr; k = k->next_) {
            if (k->context_ != nullptr) {
                return take(k);
            }
        }
        return nullptr;
    }

    // Lists the keeper's Context for a scope, made first when it has none. Own:
    // the thread is listed already; other: the kept Context belongs to another
    // machine, and the scope makes one of its own.
    static KeptAttach attach(KeptThreadContext* k, vm::VirtualMachine* machine, vm::Context*& out) {
        vm::RuntimeGlobals& g = vm::runtimeGlobals();
        out = nullptr;
        g.runningThreadsCondition.acquire();
        auto* node = g.runningThreads.findNode(static_cast<int32_t>(qostl::currentThreadId()));
        if (node != nullptr) {
            out = node->value;
            g.runningThreadsCondition.release();
            return KeptAttach::own;
        }
        if (!attachOpenLocked()) {
            g.runningThreadsCondition.release();
            return KeptAttach::refused;
        }
        if (k->context_ != nullptr && k->machine_ != machine) {
            g.runningThreadsCondition.release();
            return KeptAttach::other;
        }
        vm::Context* ctx = k->context_;
        if (ctx == nullptr) {
            // Made outside the lock, counted as attaching meanwhile.
            ++attachingThreads;
            g.runningThreadsCondition.release();
            ctx = machine->newContext();
            g.runningThreadsCondition.acquire();
            bool listed = ctx != nullptr && listLocked(ctx, nullptr);
            if (listed) {
                --attachingThreads;
                ++attachedThreads;
                k->context_ = ctx;
                k->machine_ = machine;
            }
            wakeWaitersLocked(false);
            g.runningThreadsCondition.release();
            if (!listed) {
                // Dropped before the waits may see this thread gone.
                if (ctx != nullptr) {
                    vm::releaseRef(ctx);
                }
                endAttach(false);
                return KeptAttach::refused;
            }
        } else {
            bool listed = listLocked(ctx, nullptr);
            if (listed) {
                ++attachedThreads;
            }
            g.runningThreadsCondition.release();
            if (!listed) {
                return KeptAttach::refused;
            }
        }
        reportThread(ctx, REPORT_STARTED);
        out = ctx;
        return KeptAttach::listed;
    }

    // Unlists the keeper's Context at the end of a scope. A Context that the
    // scope left inside a run or a try block is not kept but dropped.
    static void detach(KeptThreadContext* k, vm::Context* ctx) {
        vm::RuntimeGlobals& g = vm::runtimeGlobals();
        if (ctx->exceptionPending != 0 || ctx->pendingException.typeCode() != vm::TYPE_NULL) {
            // The next scope starts without an exception, as on a new Context.
            ctx->pendingException.clear();
            ctx->exceptionPending = 0;
        }
        if (ctx->nestingDepth != 0 || ctx->currentTryFrame != nullptr) {
            g.runningThreadsCondition.acquire();
            if (k != nullptr && k->context_ == ctx) {
                take(k);
            }
            g.runningThreadsCondition.release();
            releaseThreadContext(ctx);
            return;
        }
        vm::XDebuggeeClient* agent =
            ctx->machine != nullptr ? ctx->machine->debuggerAgent() : nullptr;
        bool report = agent != nullptr && agent->isConnected();
        g.runningThreadsCondition.acquire();
        --attachedThreads;
        // A thread that reports its end is counted as leaving until it has, so
        // the Context lives through the report.
        bool removed = unlistLocked(ctx, report);
        g.runningThreadsCondition.release();
        if (removed && report) {
            reportThread(ctx, REPORT_ENDED);
            endLeaving();
        }
    }
};

KeptThreadContext::KeptThreadContext() {
    if (threadKeeper != nullptr) {
        return;
    }
    active_ = true;
    threadKeeper = this;
    vm::RuntimeGlobals& g = vm::runtimeGlobals();
    g.runningThreadsCondition.acquire();
    KeptContexts::link(this);
    g.runningThreadsCondition.release();
}

KeptThreadContext::~KeptThreadContext() {
    if (!active_) {
        return;
    }
    threadKeeper = nullptr;
    vm::RuntimeGlobals& g = vm::runtimeGlobals();
    g.runningThreadsCondition.acquire();
    KeptContexts::unlink(this);
    vm::Context* ctx = KeptContexts::take(this);
    if (ctx != nullptr) {
        ++leavingThreads;
    }
    g.runningThreadsCondition.release();
    if (ctx != nullptr) {
        vm::releaseRef(ctx);
        endLeaving();
    }
}

ThreadAttachScope::ThreadAttachScope(vm::VirtualMachine* machine)
    : context_(nullptr), created_(ATTACH_OWN) {
    KeptThreadContext* keeper = threadKeeper;
    if (keeper != nullptr && machine != nullptr) {
        KeptAttach outcome = KeptContexts::attach(keeper, machine, context_);
        if (outcome == KeptAttach::listed) {
            created_ = ATTACH_KEPT;
        }
        if (outcome != KeptAttach::other) {
            return;
        }
    }
    bool created = false;
    context_ = getOrCreateThreadContext(machine, created);
    created_ = created ? ATTACH_MADE : ATTACH_OWN;
}

ThreadAttachScope::~ThreadAttachScope() {
    if (created_ == ATTACH_MADE) {
        releaseThreadContext(context_);
    } else if (created_ == ATTACH_KEPT) {
        KeptContexts::detach(threadKeeper, context_);
    }
}

NativeEntryScope::NativeEntryScope() : entered_(false) {
    nativeEntries.fetch_add(1);
    if (entryGate.load() == ENTRY_OPEN) {
        entered_ = true;
        return;
    }
    leave();
    // The end-of-program wait has begun: the thread enters as it could attach,
    // or as a thread with a listed Context.
    vm::RuntimeGlobals& g = vm::runtimeGlobals();
    g.runningThreadsCondition.acquire();
    entered_ = attachOpenLocked() ||
               g.runningThreads.contains(static_cast<int32_t>(qostl::currentThreadId()));
    if (entered_) {
        nativeEntries.fetch_add(1);
    }
    g.runningThreadsCondition.release();
}

NativeEntryScope::~NativeEntryScope() {
    if (entered_) {
        leave();
    }
}

void NativeEntryScope::leave() {
    if (nativeEntries.fetch_sub(1) == 1 && entryGate.load() != ENTRY_OPEN) {
        vm::RuntimeGlobals& g = vm::runtimeGlobals();
        g.runningThreadsCondition.acquire();
        wakeWaitersLocked(false);
        g.runningThreadsCondition.release();
    }
}

ThreadParams* newThreadParams(vm::Context* ctx, vm::Value& threadObject) {
    void* block = qostl::qoAlloc(sizeof(ThreadParams));
    if (block == nullptr) {
        return nullptr;
    }
    auto* params = new (block) ThreadParams();
    params->startingContext = ctx;
    vm::addRef(ctx);
    params->threadObject.assignConverted(threadObject);
    return params;
}

void freeThreadParams(ThreadParams* params) {
    if (params == nullptr) {
        return;
    }
    if (params->startingContext != nullptr) {
        vm::releaseRef(params->startingContext);
        params->startingContext = nullptr;
    }
    params->threadObject.clear();
    params->~ThreadParams();
    qostl::qoFree(params);
}

namespace {

// The pool job of one script thread. Its lock is held by the starter until the
// new Context carries its id and is listed, so the worker runs no script code
// before that.
class ScriptThreadJob final : public qostl::qoIThreadContext {
public:
    static ScriptThreadJob* create(ThreadParams* params) {
        void* block = qostl::qoAlloc(sizeof(ScriptThreadJob));
        return block == nullptr ? nullptr : new (block) ScriptThreadJob(params);
    }

    void run() override {
        handOver.acquire();
        ThreadParams* p = params;
        params = nullptr;
        handOver.release();
        if (p != nullptr) {
            runScriptThread(p);
        }
    }
    void release() override { destroy(); }
    // Discarded unrun: the listed Context goes as a thread that ended would.
    void cancel() override {
        handOver.acquire();
        ThreadParams* p = params;
        params = nullptr;
        handOver.release();
        if (p != nullptr) {
            vm::Context* ctx = p->newContext;
            freeThreadParams(p);
            if (ctx != nullptr) {
                leaveRunningThreads(ctx);
            }
        }
        destroy();
    }
    void destroy() {
        this->~ScriptThreadJob();
        qostl::qoFree(this);
    }

    qostl::qoSrwLock handOver;
    ThreadParams* params;

private:
    explicit ScriptThreadJob(ThreadParams* p) : params(p) {}
    ~ScriptThreadJob() = default;
};

// The starter's failure: no thread runs; the record and the new Context go.
bool refuseStart(ThreadParams* params, vm::Context* starting) {
    vm::Context* made = params->newContext;
    params->newContext = nullptr;
    freeThreadParams(params);
    if (made != nullptr) {
        vm::releaseRef(made);
    }
    throwNullPointer(starting);
    return false;
}

}  // namespace

bool ThreadManager::startThread(ThreadParams* params) {
    vm::Context* starting = params->startingContext;
    vm::VirtualMachine* machine = starting->machine;
    params->newContext = machine != nullptr ? machine->newContext() : nullptr;
    vm::Context* ctx = params->newContext;
    if (ctx == nullptr) {
        return refuseStart(params, starting);
    }
    vm::HeldObject held(params->threadObject);
    vm::Object* object = held.get();
    ScriptThreadJob* job = object != nullptr ? ScriptThreadJob::create(params) : nullptr;
    if (job == nullptr || !qostl::qoGlobalPool::ensure()) {
        if (job != nullptr) {
            job->destroy();
        }
        return refuseStart(params, starting);
    }
    job->handOver.acquire();
    uint64_t workerId = qostl::qoGlobalPool::dispatch(job, true);
    if (workerId == 0) {
        // No worker took it: the job is still ours.
        job->handOver.release();
        job->destroy();
        return refuseStart(params, starting);
    }
    ctx->threadId = static_cast<int32_t>(workerId);
    vm::Value id;
    id.setLong(static_cast<int64_t>(workerId));
    params->threadObject.setField(0, 0, &id);
    if (!registerThread(ctx, object)) {
        // The worker's id is listed still (its last thread unlists itself before
        // the worker goes idle, so this does not happen): nothing runs.
        job->params = nullptr;
        job->handOver.release();
        return refuseStart(params, starting);
    }
    job->handOver.release();
    return true;
}

namespace {

// The run method from its first instruction, at the bottom of the thread's run.
int32_t runThreadCode(vm::Context* ctx) {
    return runNestedCall(ctx, ctx->codeBase, 0, nullptr);
}

}  // namespace

void runScriptThread(ThreadParams* params) {
    vm::Context* ctx = params->newContext;
    vm::releaseRef(params->startingContext);
    params->startingContext = nullptr;
    const auto* code = static_cast<const uint8_t*>(params->threadObject.methodCell(0, 0));
    bool entered = code != nullptr && ctx->pushThis(params->threadObject);
    freeThreadParams(params);
    if (entered) {
        ctx->setCode(code, 0);
        ctx->pc = 0;
        // A native fault of the thread's run is reported from its recovery point.
        runWithCrashRecovery(ctx, &runThreadCode);
        ctx->popThis();
    }
    leaveRunningThreads(ctx);
}

void joinThread(vm::Context* ctx, vm::Value& threadObject) {
    vm::HeldObject held(threadObject);
    vm::Object* object = held.get();
    if (object == nullptr) {
        return;
    }
    vm::Value* member = threadObject.fieldCell(0, 0);
    int64_t memberId = 0;
    if (member == nullptr || !member->getLong(memberId) || memberId == 0) {
        return;
    }
    auto id = static_cast<int32_t>(static_cast<uint32_t>(static_cast<uint64_t>(memberId)));
    vm::RuntimeGlobals& g = vm::runtimeGlobals();
    qostl::qoMap<int32_t, vm::Object*>& objects = scriptThreadObjects();
    g.runningThreadsCondition.acquire();
    bool self = false;
    for (;;) {
        auto* listed = g.runningThreads.findNode(id);
        auto* record = objects.findNode(id);
        // A later thread on the same worker runs another object, or this one
        // again after a later start, which is then the one to wait for.
        if (listed == nullptr || record == nullptr || record->value != object) {
            break;
        }
        if (listed->value == ctx) {
            self = true;
            break;
        }
        ++joinWaiters;
        g.runningThreadsCondition.wait();
        --joinWaiters;
    }
    g.runningThreadsCondition.release();
    if (self) {
        throwIllegalArgument(ctx, "Thread Error:A Thread Cannot Join Itself!");
    }
}

void waitAllThreads() {
    vm::RuntimeGlobals& g = vm::runtimeGlobals();
    g.runningThreadsCondition.acquire();
    while (!g.runningThreads.empty() || leavingThreads != 0 || attachingThreads != 0) {
        ++allThreadsWaiters;
        g.runningThreadsCondition.wait();
        --allThreadsWaiters;
    }
    g.runningThreadsCondition.release();
}

void waitAllThreadsForExit() {
    vm::RuntimeGlobals& g = vm::runtimeGlobals();
    g.runningThreadsCondition.acquire();
    exitWaiting = true;
    // From here a NativeEntryScope is checked under the lock, as an attach is.
    entryGate.store(ENTRY_CHECKED);
    while (!g.runningThreads.empty() || leavingThreads != 0 || attachingThreads != 0 ||
           nativeEntries.load() != 0) {
        ++allThreadsWaiters;
        g.runningThreadsCondition.wait();
        --allThreadsWaiters;
    }
    listingClosed = true;
    stopSequenceThread = static_cast<int32_t>(qostl::currentThreadId());
    g.runningThreadsCondition.release();
    // No foreign thread attaches any more: the kept Contexts go before teardown.
    for (;;) {
        g.runningThreadsCondition.acquire();
        vm::Context* kept = KeptContexts::takeAny();
        g.runningThreadsCondition.release();
        if (kept == nullptr) {
            break;
        }
        vm::releaseRef(kept);
    }
}

void reopenThreadListing() {
    vm::RuntimeGlobals& g = vm::runtimeGlobals();
    g.runningThreadsCondition.acquire();
    listingClosed = false;
    exitWaiting = false;
    stopSequenceThread = 0;
    entryGate.store(ENTRY_OPEN);
    g.runningThreadsCondition.release();
}

uint64_t runningThreadCount() {
    vm::RuntimeGlobals& g = vm::runtimeGlobals();
    g.runningThreadsCondition.acquire();
    uint64_t count = g.runningThreads.count();
    g.runningThreadsCondition.release();
    return count;
}

}  // namespace exec
