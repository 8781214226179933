#include "vm/context.h"

#include <new>

#include "foundation/clock.h"
#include "foundation/memory.h"
#include "vm/collector.h"

namespace vm {

Context::Context() : threadId(0), machine(nullptr) {
    setKind(KIND_CONTEXT);
    pendingException.setOwner(this);
}

Context* Context::create(Collector* collector, VirtualMachine* machine) {
    void* block = qostl::qoAlloc(sizeof(Context));
    if (block == nullptr) {
        return nullptr;
    }
    Context* ctx = ::new (block) Context();
    ctx->threadId = static_cast<int32_t>(qostl::currentThreadId());
    ctx->machine = machine;
    if (collector != nullptr) {
        collector->registerObject(ctx);
    } else {
        ctx->directRefs = 1;
    }
    return ctx;
}

void Context::freeToPool(VirtualMachine*) {
    this->~Context();
    qostl::qoFree(this);
}

void Context::clear() {
    pendingException.clear();
}

}  // namespace vm
