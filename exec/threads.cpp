#include "exec/threads.h"

#include "exec/exceptions.h"
#include "foundation/clock.h"
#include "vm/context.h"
#include "vm/globals.h"
#include "vm/virtualmachine.h"

namespace exec {

bool registerRunningThread(vm::Context* ctx) {
    vm::RuntimeGlobals& g = vm::runtimeGlobals();
    g.runningThreadsCondition.acquire();
    bool inserted = false;
    // A listed id is refused before its Context's execution lock is touched: the
    // Context may be the listed one, whose lock its own thread holds.
    if (!g.runningThreads.contains(ctx->threadId)) {
        // The RunningThreads lock comes before the Context's execution lock.
        ctx->executionLock.acquire();
        inserted = g.runningThreads.insert(ctx->threadId, ctx).node != nullptr;
        if (!inserted) {
            ctx->executionLock.release();
        }
    }
    g.runningThreadsCondition.release();
    if (!inserted) {
        throwIllegalArgument(ctx, "Thread Error:Thread Already Running!");
    }
    return inserted;
}

void unregisterRunningThread(vm::Context* ctx) {
    vm::RuntimeGlobals& g = vm::runtimeGlobals();
    g.runningThreadsCondition.acquire();
    auto* node = g.runningThreads.findNode(ctx->threadId);
    if (node != nullptr && node->value == ctx) {
        g.runningThreads.eraseNode(node);
        ctx->executionLock.release();
    }
    g.runningThreadsCondition.wakeAll();
    g.runningThreadsCondition.release();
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
    ctx = machine->newContext();
    if (ctx == nullptr) {
        return nullptr;
    }
    if (!registerRunningThread(ctx)) {
        vm::releaseRef(ctx);
        return nullptr;
    }
    created = true;
    return ctx;
}

void releaseThreadContext(vm::Context* ctx) {
    if (ctx == nullptr) {
        return;
    }
    unregisterRunningThread(ctx);
    vm::releaseRef(ctx);
}

ThreadAttachScope::ThreadAttachScope(vm::VirtualMachine* machine) : context_(nullptr), created_(0) {
    bool created = false;
    context_ = getOrCreateThreadContext(machine, created);
    created_ = created ? 1 : 0;
}

ThreadAttachScope::~ThreadAttachScope() {
    if (created_ != 0) {
        releaseThreadContext(context_);
    }
}

}  // namespace exec
