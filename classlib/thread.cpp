// /Thread: start runs the object's run method on a script thread of its own;
// join waits for the thread that the object's latest start began.

#include <cstdint>

#include "exec/exceptions.h"
#include "exec/threads.h"
#include "vm/context.h"
#include "vm/value.h"

namespace classlib {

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
