#include "exec/threads.h"

#include "foundation/clock.h"
#include "vm/context.h"
#include "vm/globals.h"

namespace exec {

bool registerRunningThread(vm::Context* ctx) {
    vm::RuntimeGlobals& g = vm::runtimeGlobals();
    g.runningThreadsCondition.acquire();
    bool inserted = false;
    if (!g.runningThreads.contains(ctx->threadId)) {
        inserted = g.runningThreads.insert(ctx->threadId, ctx).node != nullptr;
    }
    g.runningThreadsCondition.release();
    return inserted;
}

void unregisterRunningThread(vm::Context* ctx) {
    vm::RuntimeGlobals& g = vm::runtimeGlobals();
    g.runningThreadsCondition.acquire();
    auto* node = g.runningThreads.findNode(ctx->threadId);
    if (node != nullptr && node->value == ctx) {
        g.runningThreads.eraseNode(node);
    }
    g.runningThreadsCondition.wakeAll();
    g.runningThreadsCondition.release();
}

vm::Context* findThreadNoRef(int32_t threadId) {
    vm::RuntimeGlobals& g = vm::runtimeGlobals();
    g.runningThreadsCondition.acquire();
    auto* node = g.runningThreads.findNode(threadId);
    vm::Context* ctx = node == nullptr ? nullptr : node->value;
    g.runningThreadsCondition.release();
    return ctx;
}

ThreadAttachScope::ThreadAttachScope(vm::VirtualMachine*)
    : context_(findThreadNoRef(static_cast<int32_t>(qostl::currentThreadId()))), created_(0) {}

ThreadAttachScope::~ThreadAttachScope() = default;

}  // namespace exec
