// /Thread: start runs the object's run method on a script thread of its own;
// join waits for the thread that the object's latest start began. setName,
// sleep and getId act on the calling thread, whatever object they are called on.

#include <cstdint>

#include "classlib/string_support.h"
#include "classlib/system_support.h"
#include "exec/exceptions.h"
#include "exec/threads.h"
#include "foundation/clock.h"
#include "platform/fs.h"
#include "vm/context.h"
#include "vm/debuggee.h"
#include "vm/value.h"
#include "vm/virtualmachine.h"

namespace classlib {

namespace {

// A sleep of all 32 bits set has no end.
constexpr uint32_t SLEEP_FOREVER = 0xffffffffu;

}  // namespace

void threadSetName(vm::Context* ctx, vm::Value*, vm::Value* args, int32_t argc, vm::Value*) {
    if (ctx == nullptr) {
        return;
    }
    StringArg name(&systemArg(args, argc, 0));
    if (!name.present()) {
        exec::throwIllegalArgument(ctx, "name is nilptr");
        return;
    }
    // The name is a C text: it ends at its first zero byte.
    if (!ctx->setThreadName(name.data(), name.cLength())) {
        exec::throwOutOfMemory(ctx);
        return;
    }
    vm::VirtualMachine* machine = ctx->machine;
    vm::XDebuggeeClient* agent = machine != nullptr ? machine->debuggerAgent() : nullptr;
    if (agent != nullptr) {
        agent->reportThreads(ctx, nullptr, 0, 0);
    }
}

void threadId(vm::Context*, vm::Value* self, vm::Value*, int32_t, vm::Value* result) {
    int64_t id = 0;
    if (self != nullptr && self->typeCode() == vm::TYPE_OBJECT) {
        if (vm::Value* cell = self->fieldCell(0, 0)) {
            cell->getLong(id);
        }
    }
    result->setLong(id);
}

void threadSleep(vm::Context* ctx, vm::Value*, vm::Value* args, int32_t argc, vm::Value*) {
    int64_t millis = longArg(systemArg(args, argc, 0));
    if (millis < -1) {
        exec::throwIllegalArgument(ctx, "time < 0");
        return;
    }
    uint32_t low = static_cast<uint32_t>(millis);
    if (low == SLEEP_FOREVER) {
        platform::sleepForever();
    }
    qostl::sleepMillis(low);
}

void threadGetId(vm::Context* ctx, vm::Value*, vm::Value*, int32_t, vm::Value* result) {
    result->setLong(ctx != nullptr ? static_cast<int64_t>(ctx->threadId) : 0);
}

void threadStart(vm::Context* ctx, vm::Value* self, vm::Value*, int32_t, vm::Value*) {
    if (ctx == nullptr || self == nullptr) {
        return;
    }
    exec::ThreadParams* params = exec::newThreadParams(ctx, *self);
    if (params == nullptr) {
        exec::throwOutOfMemory(ctx);
        return;
    }
    exec::ThreadManager::startThread(params);
}

void threadJoin(vm::Context* ctx, vm::Value* self, vm::Value*, int32_t, vm::Value*) {
    if (ctx == nullptr || self == nullptr) {
        return;
    }
    exec::joinThread(ctx, *self);
}

}  // namespace classlib
